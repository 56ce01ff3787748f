// The provider and live session that drive the `claude` program. A session runs each turn as a
// new `claude -p --output-format stream-json` child: the message goes to its standard input, and
// the JSON events it prints become content blocks, tool uses with their results, and usage, while
// the live display and the transcript follow along. A turn that failed before any work was done
// is run again; a usage-limit answer is recognised and reported with the minutes to wait.
//
// Children are started through a replaceable launcher (get_launcher / set_launcher), looked up
// anew at every launch, so that another module can amend `claude` command lines for every
// session of the process. Every running child sits in a module registry until its turn ends; an
// exit hook kills what is still running when the host exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/regex.hpp"
#include "support/temp_file.hpp"
#include "tern/display.hpp"
#include "tern/health.hpp"
#include "tern/logger.hpp"
#include "tern/models.hpp"
#include "tern/provider.hpp"
#include "tern/providers/_child.hpp"

namespace quillmere::tern::providers::keelson {

// The agent library's records under their short names (also as `keelson::Turn` and so on).
using namespace record_names;

// ---- Process launcher and child registry -----------------------------------------------------

// get_launcher, set_launcher, _register_process, _unregister_process, _active_processes,
// _cleanup_processes: see tern/providers/_child.hpp.
QM_CHILD_MODULE_DECLARATIONS();

// ---- Constants -------------------------------------------------------------------------------

// A failed turn is attempted at most FAILED_TURN_RETRIES + 1 times.
inline constexpr int FAILED_TURN_RETRIES = 2;

namespace detail {

inline constexpr const char* AGENT_NAME = "keelson";
// Beginnings (lower case) of the program's own failure messages.
inline constexpr std::string_view FAILURE_TEXT_PREFIXES[] = {"request timed out", "api error:"};
// The wait when a limit is recognised but its reset time cannot be read.
inline constexpr int DEFAULT_WAIT_MINUTES = 60;
// Added to every computed wait.
inline constexpr int RESET_MARGIN_MINUTES = _child::RESET_MARGIN_MINUTES;
// "resets 3pm (UTC)", "resets 3:30pm (US/Eastern)": hour, minutes, am/pm, zone label.
extern const support::Regex& LIMIT_RESET_RE;
// "out of usage", "out of extra usage", as whole words.
extern const support::Regex& USAGE_EXHAUSTED_RE;
// Tool groups to the program's own tool names, in the order every list built from it follows.
extern const provider::ToolGroupMap& TOOL_GROUP_MAP;

// The MCP configuration document for `servers`: {"mcpServers": {name: entry}} on one line, with
// Python's default separators and ASCII escapes. Sessions write it to a private file
// "tern_mcp_*.json" in the run's temporary folder.
std::string mcp_config_text(const std::vector<MCPServer>& servers);

}  // namespace detail

// ---- Usage limits ----------------------------------------------------------------------------

// Minutes to wait when `text` is a usage-limit message ("limit" or "out of (extra) usage", and
// "resets"), else none. The reset time is read on the named zone's wall clock at `now`; an
// unreadable or impossible time, or a zone label that is unknown or not a plain zone key, gives
// the default wait of 60 minutes.
std::optional<int> detect_usage_limit(std::string_view text,
                                      std::chrono::system_clock::time_point now);
std::optional<int> detect_usage_limit(std::string_view text);
// Whole minutes from `now` until the first "resets H[:MM]am|pm (ZONE)" of `text`, plus 5; none
// when there is no such time or it cannot be read.
std::optional<int> _parse_reset_minutes(std::string_view text,
                                        std::chrono::system_clock::time_point now);
std::optional<int> _parse_reset_minutes(std::string_view text);

// ---- Failed turns ----------------------------------------------------------------------------

// What the attempt's result events said, as the failure test reads it.
struct AttemptStatus {
    bool is_error = false;     // `is_error` of the last result event
    std::string subtype = "";  // `subtype` of the last result event
    // Whether a result event came at all: a program that ends without one (a crash, a kill)
    // did not complete its turn.
    bool result_seen = true;
};

// Whether the turn's whole output is one of the program's failure messages.
bool _failure_text(const Turn& turn);
// Whether the program reported the turn as failed (or never finished it).
bool _turn_failed(const Turn& turn, const AttemptStatus& status);

// ---- Session ---------------------------------------------------------------------------------

// The session's own options beyond the common ones (whose `reasoning` is the effort level).
struct KeelsonSessionOptions {
    std::optional<std::vector<std::string>> disallowed_tools = std::nullopt;
};

// One conversation with `claude` in print mode; every send runs one turn as a new child, the
// first naming the conversation by the session id, the later ones resuming it. One caller at a
// time.
class KeelsonSession : public _child::HeadlessSession {
public:
    using ToolBlocks = std::unordered_map<std::string, std::shared_ptr<ToolUse>>;
    using UsageAndDuration = std::pair<UsageStats, std::int64_t>;

    explicit KeelsonSession(std::vector<MCPServer> mcp_servers,
                            provider::CommonSessionOptions options = {},
                            KeelsonSessionOptions own = {});

    // The agent name of announcements and trajectories.
    virtual std::string agent_name() const { return detail::AGENT_NAME; }

    // One turn, run again (resuming the conversation) while it fails without having done any
    // work: at most FAILED_TURN_RETRIES more times, then RuntimeError. A usage-limit answer and
    // a failed turn that already ran tools are returned as they are.
    Turn send(const std::string& message) override;
    // detect_usage_limit of the turn's result text.
    std::optional<int> detect_usage_limit(const Turn& turn) override;
    // Its metadata is empty: the session id is the resume key.
    Trajectory trajectory() const override;

    // One attempt: launch, read the events to the end of output, record the turn.
    Turn _send_once(const std::string& message);
    // The attempt's command line (writes the MCP configuration file on first need).
    std::vector<std::string> _command_line();
    // The path of the MCP configuration file, written once; none without MCP servers.
    std::optional<std::string> _ensure_mcp_config();
    // A short reason for the failure of the last attempt, for logs.
    std::string _failure_reason(const Turn& turn) const;

    // Event handling of one attempt. `display` may be null.
    void _emit_send_preamble(const std::string& message, display::Display* display);
    // The event is the handler's: the texts kept are moved out of it.
    std::optional<UsageAndDuration> _process_event(Json event, std::vector<ContentBlock>& blocks,
                                                   ToolBlocks& tool_blocks,
                                                   display::Display* display);
    void _emit_blocks(std::vector<ContentBlock> new_blocks, std::vector<ContentBlock>& blocks,
                      ToolBlocks& tool_blocks, display::Display* display);
    void _pair_tool_results(Json& event, ToolBlocks& tool_blocks, display::Display* display);
    static std::vector<ContentBlock> _parse_assistant_blocks(const Json& event);
    static UsageStats _parse_usage(const Json& event);

    // Fields beyond the common ones of ProviderSession.
    std::optional<std::vector<std::string>> _disallowed_tools;
    std::optional<support::TempFile> _mcp_config_path;
    bool _last_is_error = false;
    std::string _last_subtype;
    // Whether the last attempt saw a result event, and its exit status.
    bool _last_result_seen = false;
    int _last_returncode = 0;
    // The last attempt's standard error, for the program's own words when the turn failed.
    std::string _last_stderr;

protected:
    std::optional<support::TempFile>* config_file() override { return &_mcp_config_path; }
    std::optional<std::string> failed_turn_reason(const Turn& turn) const override;
};

// ---- Provider --------------------------------------------------------------------------------

class KeelsonProvider : public _child::HeadlessProvider<KeelsonSession, KeelsonSessionOptions> {
public:
    // The program resumes a conversation by its own id: a trajectory's session id is the resume
    // key, and a resumed session takes the key as its id. Its first send resumes.
    KeelsonProvider() : HeadlessProvider(std::nullopt) {}

    std::string name() const override { return detail::AGENT_NAME; }
    std::string binary_name() const override { return "claude"; }
    std::set<std::string> EXTRA_SESSION_OPTIONS() const override { return {"disallowed_tools"}; }

    health::AuthSignal check_auth() const override;
    // {} for ToolGroup::ALL; else {"disallowed_tools": the program's tools of every group not
    // granted} ({} when none is left out). ValueError for the empty set.
    Json resolve_tool_restrictions(ToolGroup tools) const override;
    // {"disallowed_tools": every tool name of the map}.
    Json _limit_probe_kwargs() const override;

    // Runs `claude`'s own interface on the user's terminal through the pseudo-terminal driver;
    // the MCP configuration file lives until the program has ended.
    InteractiveResult start_interactive(const std::string& initial_prompt,
                                        const std::vector<MCPServer>& mcp_servers,
                                        std::size_t capture_bytes,
                                        const provider::SessionOptions& options) const override;

protected:
    // "disallowed_tools".
    KeelsonSessionOptions own_options(const provider::SessionOptions& options) const override;
};

// Registers KeelsonProvider with the agent library under "keelson" (idempotent).
void register_provider();

}  // namespace quillmere::tern::providers::keelson
