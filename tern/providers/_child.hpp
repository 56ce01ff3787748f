// What the headless providers share about running one turn of an agent program as a child
// process: the child handle and the launcher that starts it (replaceable per provider module),
// the registry of live children with its exit hook, the loop that reads the child's JSON event
// lines, the display and transcript announcements of a turn, the wait until a usage limit's
// reset time on a wall clock, and the session base that holds a turn's skeleton once.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/temp_file.hpp"
#include "tern/config.hpp"
#include "tern/display.hpp"
#include "tern/logger.hpp"
#include "tern/models.hpp"
#include "tern/provider.hpp"

// The records every provider module names, brought into each with one using-directive (qualified
// names such as `keelson::Turn` find them through it too).
namespace quillmere::tern::providers::record_names {
using ::quillmere::support::Json;
using ::quillmere::tern::models::ContentBlock;
using ::quillmere::tern::models::InteractiveResult;
using ::quillmere::tern::models::MCPServer;
using ::quillmere::tern::models::ModelTier;
using ::quillmere::tern::models::TextBlock;
using ::quillmere::tern::models::ThinkingBlock;
using ::quillmere::tern::models::ToolGroup;
using ::quillmere::tern::models::ToolUse;
using ::quillmere::tern::models::Trajectory;
using ::quillmere::tern::models::Turn;
using ::quillmere::tern::models::UsageStats;
}  // namespace quillmere::tern::providers::record_names

namespace quillmere::tern::providers::_child {

using models::ContentBlock;
using support::Json;

// ---- Process launcher ------------------------------------------------------------------------

// A running child as a turn uses it. Implementations must let kill() be called from another
// thread (an exit hook) while the turn's thread reads.
class ChildHandle {
public:
    virtual ~ChildHandle() = default;
    // The next line of standard output without its "\n"; false once the child closed it.
    virtual bool read_line(std::string& line) = 0;
    // Everything the child wrote on standard error; called after standard output has ended and
    // waits for the error stream's end. The stream is drained concurrently from the launch on,
    // so a child can never stall on a full error pipe.
    virtual std::string stderr_text() = 0;
    // Waits for the child: its exit status, or minus the signal number that ended it.
    virtual int wait() = 0;
    // Stops the child's process group (the tools it started go too), staged: SIGTERM, a short
    // grace period, then SIGKILL; nothing once the child has been reaped (its pid may belong to
    // another process by then). Never raises.
    virtual void kill() = 0;
};

struct LaunchOptions {
    // Written to the child's standard input, which is then closed. Fed concurrently with the
    // reading of the child's output, so a message larger than a pipe never deadlocks the turn.
    // None: standard input is the null device.
    std::optional<std::string> input = std::string();
    // The child's working directory; none: the host's.
    std::optional<std::string> cwd = std::nullopt;
    // Variables set over the host's environment in the child only; the host's own environment
    // is never changed.
    std::map<std::string, std::string> env = {};
};

// Starts `cmd` (cmd[0] looked up on PATH) with standard output and error piped. A missing
// program raises support::FileNotFoundError; other failures to start raise support::OSError.
// A replacement may amend the command line and must otherwise behave the same; it typically
// wraps the launcher it replaces.
using Launcher = std::function<std::shared_ptr<ChildHandle>(const std::vector<std::string>& cmd,
                                                            const LaunchOptions& options)>;

// The default launcher: a support::ChildProcess.
std::shared_ptr<ChildHandle> spawn_child(const std::vector<std::string>& cmd,
                                         const LaunchOptions& options);

// One provider module's launcher: read at every launch, so that a replacement installed at any
// time reaches the next turn of every session.
class LauncherSlot {
public:
    Launcher get() const;
    // Installs `launcher` (none: the default) and returns the one it replaces.
    Launcher set(Launcher launcher);

private:
    mutable std::mutex lock_;
    Launcher launcher_ = spawn_child;
};

// ---- Child registry --------------------------------------------------------------------------

// One provider module's live children. The module keeps one for the whole process, never
// destroyed, and registers an exit hook that calls kill_all().
class ChildRegistry {
public:
    void add(const std::shared_ptr<ChildHandle>& child);
    // A child that is not there is no error.
    void remove(const std::shared_ptr<ChildHandle>& child);
    std::vector<std::shared_ptr<ChildHandle>> snapshot() const;
    // Kills every child of a copy taken under the lock, outside it, ignoring failures; only
    // children not yet reaped get a signal (ChildHandle::kill). The set is not cleared.
    void kill_all() const;

private:
    mutable std::mutex lock_;  // plain, never held while a child is killed
    std::set<std::shared_ptr<ChildHandle>> active_;
};

// One provider module's launcher and live children. A module makes one on first use and never
// destroys it, so that its exit hook (registered here, once) always finds the registry, whatever
// order statics go in; a turn on another thread may still launch while the host exits.
struct ChildModule {
    explicit ChildModule(void (*exit_hook)());
    LauncherSlot launcher;
    ChildRegistry registry;
};

// Keeps a child in a registry for a scope.
class Registered {
public:
    Registered(ChildRegistry& registry, std::shared_ptr<ChildHandle> child);
    ~Registered();
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    ChildRegistry& registry_;
    std::shared_ptr<ChildHandle> child_;
};

// ---- One provider module's functions ---------------------------------------------------------

// Every provider module has its own launcher and registry of live children, reached through the
// same functions in its own namespace. In the module's header, in its namespace:
//   get_launcher()         the launcher in force (read at every launch)
//   set_launcher(l)        installs a launcher for every later launch of every session (none: the
//                          default); returns the one it replaces
//   _register_process(c)   adds a child to the registry (under the registry's lock)
//   _unregister_process(c) removes a child; one that is not there is no error
//   _active_processes()    a copy of the registry's contents
//   _cleanup_processes()   the exit hook (registered once when the module loads): kills every
//                          registered child not reaped yet, outside the lock, waiting for none
#define QM_CHILD_MODULE_DECLARATIONS()                                  \
    using _child::ChildHandle;                                          \
    using _child::Launcher;                                             \
    using _child::LaunchOptions;                                        \
    using _child::spawn_child;                                          \
    Launcher get_launcher();                                            \
    Launcher set_launcher(Launcher launcher);                           \
    void _register_process(const std::shared_ptr<ChildHandle>& proc);   \
    void _unregister_process(const std::shared_ptr<ChildHandle>& proc); \
    std::vector<std::shared_ptr<ChildHandle>> _active_processes();      \
    void _cleanup_processes()

// In the module's source, in its namespace: the definitions, on the module's ChildModule as
// `module` (an expression) gives it.
#define QM_CHILD_MODULE_DEFINITIONS(module)                              \
    Launcher get_launcher() {                                            \
        return (module).launcher.get();                                  \
    }                                                                    \
    Launcher set_launcher(Launcher launcher) {                           \
        return (module).launcher.set(std::move(launcher));               \
    }                                                                    \
    void _register_process(const std::shared_ptr<ChildHandle>& proc) {   \
        (module).registry.add(proc);                                     \
    }                                                                    \
    void _unregister_process(const std::shared_ptr<ChildHandle>& proc) { \
        (module).registry.remove(proc);                                  \
    }                                                                    \
    std::vector<std::shared_ptr<ChildHandle>> _active_processes() {      \
        return (module).registry.snapshot();                             \
    }                                                                    \
    void _cleanup_processes() {                                          \
        (module).registry.kill_all();                                    \
    }                                                                    \
    static_assert(true)

// ---- The line loop ---------------------------------------------------------------------------

// How much of a turn's raw output is kept for error texts: its last mebibyte.
inline constexpr std::size_t RAW_OUTPUT_TAIL_BYTES = std::size_t{1} << 20;

struct LineLoopResult {
    // The lines read, joined with "\n": the last RAW_OUTPUT_TAIL_BYTES of them, starting at a
    // whole character. A long turn's output runs to hundreds of megabytes.
    std::string raw_output;
    std::size_t line_count = 0;  // lines read, blank ones included
};

// Reads the child's standard output to its end, as Python's text mode splits it ("\n", "\r\n"
// and a lone "\r"). Every line goes into the raw output; a line that is blank once stripped, or
// is not valid JSON, is skipped; a line nested too deeply to read (support::JSONDepthError) is
// not a stray line but an event whose tool call or result would be lost, so it fails the turn;
// every other one is decoded and handed to `on_event` (the event is dropped after it, so the
// handler may move the texts it keeps out of it), after
// which `step_callback` (when set) gets the turn's `blocks` if there are any: the live list by
// reference, since a copy per event would make a long turn quadratic. With `require_utf8` a
// line that is not valid UTF-8 raises support::UnicodeDecodeError (the text-mode read fails).
// Errors of the callbacks propagate; the caller kills the child.
LineLoopResult read_event_lines(ChildHandle& child,
                                const std::function<void(Json& event)>& on_event,
                                const std::vector<ContentBlock>& blocks,
                                const provider::StepCallback& step_callback,
                                bool require_utf8 = false);

// ---- Event figures ---------------------------------------------------------------------------

// A token count or duration of an event, as the program gives it; null reads as 0, any other
// value that is not a number raises support::TypeError. A number beyond 64 bits is held at the
// nearest limit (a NaN at 0) with a warning to `log`, never wrapped around.
std::int64_t usage_count(const Json& value, const char* key, const support::Logger& log,
                         std::string_view program);

// ---- Announcements ---------------------------------------------------------------------------

// The start of a turn: on a first turn the metadata, then the message, to the display (may be
// null) and the transcript.
void announce_send(display::Display* display, const logger::AgentLoggerPtr& transcript,
                   const logger::Metadata& metadata, bool first_turn, const std::string& message);
// A text, thinking or tool-call block, as it joins the turn.
void announce_block(display::Display* display, const logger::AgentLoggerPtr& transcript,
                    const ContentBlock& block);
// A tool use's final result.
void announce_tool_result(display::Display* display, const logger::AgentLoggerPtr& transcript,
                          const models::ToolUse& tool);
// The end of a turn.
void announce_turn_end(display::Display* display, const logger::AgentLoggerPtr& transcript,
                       const models::Turn& turn);

// ---- Usage-limit waits -----------------------------------------------------------------------

// Added to every computed wait.
inline constexpr int RESET_MARGIN_MINUTES = 5;

using WallClock = date::local_time<std::chrono::microseconds>;

// The first time hour:minute (a valid clock time) on the wall clock strictly after `now`: today,
// or tomorrow when today's is not later.
WallClock next_wall_clock_time(WallClock now, int hour, int minute);
// Whole minutes from `now` to `reset` (fraction dropped) plus RESET_MARGIN_MINUTES, at least 1
// (and at most INT_MAX).
// Both are wall-clock times of one zone, so a daylight-saving change between them is not counted.
int wall_clock_wait(WallClock now, WallClock reset);

// ---- The headless session ------------------------------------------------------------------

// What every headless session shares: the common fields filled from CommonSessionOptions, the
// run of one child per turn, the record of a finished turn, the trajectory and end(). A provider
// keeps only its command line, its events and its completion rule. One caller at a time.
class HeadlessSession : public provider::ProviderSession {
public:
    HeadlessSession(const HeadlessSession&) = delete;
    HeadlessSession& operator=(const HeadlessSession&) = delete;

    // The trajectory, after removing the session's configuration file when one is there; a
    // failure to remove it is ignored (the trajectory matters more, and the file sits in the
    // run's private folder, which goes when the host ends). The session stays usable: a later
    // turn that needs a file writes a new one.
    models::Trajectory end() override;

    // Makes the session a resumed one: its first send continues the conversation, and the
    // stored turns, usage and duration (when there is a trajectory) are its own.
    void _resume_from(const models::Trajectory* trajectory);

protected:
    // `children`: the provider module's launcher and registry. A new random session id when the
    // options give none or an empty one.
    HeadlessSession(ChildModule& children, std::vector<models::MCPServer> mcp_servers,
                    provider::CommonSessionOptions options);

    // The start of a turn, announced as `agent` (metadata on a first turn only).
    void announce_send(const std::string& agent, const std::string& message,
                       display::Display* display);
    // The prompt of a program without a system-prompt flag: on a first turn the system prompt,
    // a blank line and the message; otherwise the message.
    std::string prompt_with_system_prompt(const std::string& message) const;

    struct ChildRun {
        int returncode = 0;
        std::string stderr_text;
        std::size_t line_count = 0;  // output lines read, blank ones included
    };
    // Runs one child to its end through the module's launcher in force: registered while it
    // runs, its events to `on_event` (see read_event_lines), its raw output kept as
    // `_last_raw_output`. A missing program raises RuntimeError `not_found`. Any error stops the
    // child (and the tools it started) and propagates. Whether the turn is complete is the
    // caller's rule.
    ChildRun run_child(const std::vector<std::string>& cmd, const LaunchOptions& options,
                       const std::string& not_found,
                       const std::function<void(Json& event)>& on_event,
                       const std::vector<ContentBlock>& blocks, bool require_utf8 = false);
    // A finished turn: the session has sent, the end is announced (as failed when
    // failed_turn_reason gives a reason, never with a mark of success), the turn joins `_turns`
    // and its usage and duration the totals (the duration held at the 64-bit limit). Returns it.
    models::Turn record_turn(const std::string& message, std::vector<ContentBlock> blocks,
                             const models::UsageStats& usage, std::int64_t duration_ms,
                             display::Display* display);
    // The record of the conversation so far, under `agent`, with `metadata`.
    models::Trajectory make_trajectory(const std::string& agent,
                                       Json metadata = Json::object()) const;

    // The configuration file in `file`: written once from `text()` when `needed`, none when not.
    static std::optional<std::string> ensure_config_file(std::optional<support::TempFile>& file,
                                                         bool needed, std::string_view prefix,
                                                         const std::function<std::string()>& text);
    // The session's configuration file for end(); none when the provider keeps none.
    virtual std::optional<support::TempFile>* config_file() { return nullptr; }
    // Why a turn that the program ended failed by the provider's own rule; none for a turn that
    // stands.
    virtual std::optional<std::string> failed_turn_reason(const models::Turn&) const {
        return std::nullopt;
    }

private:
    ChildModule& children_;
};

// ---- The headless provider -----------------------------------------------------------------

// Where a stored trajectory keeps what resumes the program's conversation: its metadata's
// `metadata_key` (none when that is null or missing), or with no key the trajectory's own session
// id (none when empty).
std::optional<std::string> resume_key_of(const models::Trajectory& trajectory,
                                         const std::optional<std::string>& metadata_key);

// How every headless provider makes its sessions: the common options from the caller's, the
// provider's own through own_options(), and on resume the stored conversation. A provider names
// its Session (constructed from the servers, the common options and its OwnOptions) and says
// only what differs: its own options, where a trajectory keeps the resume key, and what a
// resumed session takes from that key (resumed()).
template <class Session, class OwnOptions>
class HeadlessProvider : public provider::Provider {
public:
    // The model configured for `tier` under the provider's name.
    std::optional<std::string> resolve_model(models::ModelTier tier) const final {
        return config::get_model(name(), tier);
    }
    std::unique_ptr<provider::ProviderSession> start_session(
        const std::vector<models::MCPServer>& mcp_servers,
        const provider::SessionOptions& options) const final {
        return std::make_unique<Session>(mcp_servers, _start_options(options),
                                         own_options(options));
    }
    std::optional<std::string> resume_key_from_trajectory(
        const models::Trajectory& trajectory) const final {
        return resume_key_of(trajectory, resume_metadata_key_);
    }
    // Model from the options, else the trajectory's; system prompt and reasoning from the
    // trajectory only. The session keeps `session_id`, except for a program that resumes by the
    // session's own id: that session takes `resume_key` as its id.
    std::unique_ptr<provider::ProviderSession> resume_session(
        const std::vector<models::MCPServer>& mcp_servers, const std::string& session_id,
        const std::string& resume_key, const models::Trajectory* trajectory,
        const provider::SessionOptions& options) const final {
        auto session = std::make_unique<Session>(
            mcp_servers,
            _resume_options(options, resume_metadata_key_ ? session_id : resume_key, trajectory),
            own_options(options));
        session->_resume_from(trajectory);
        resumed(*session, resume_key, trajectory);
        return session;
    }

protected:
    // `resume_metadata_key`: see resume_key_of.
    explicit HeadlessProvider(std::optional<std::string> resume_metadata_key)
        : resume_metadata_key_(std::move(resume_metadata_key)) {}

    virtual OwnOptions own_options(const provider::SessionOptions& options) const = 0;
    // A resumed session, its stored conversation already restored, continuing the program's
    // conversation `resume_key`.
    virtual void resumed(Session& /*session*/, const std::string& /*resume_key*/,
                         const models::Trajectory* /*trajectory*/) const {}

private:
    std::optional<std::string> resume_metadata_key_;
};

}  // namespace quillmere::tern::providers::_child
