// The provider contract of the agent library: a Provider drives one agent program (`claude`,
// `codex`, `harrow`) and starts, resumes and runs sessions of it; a ProviderSession is one live
// conversation, one turn per send. Providers register themselves under their key so the agent can
// pick one by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "tern/health.hpp"
#include "tern/logger.hpp"
#include "tern/models.hpp"

namespace quillmere::tern::provider {

using models::ContentBlock;
using models::InteractiveResult;
using models::MCPServer;
using models::ModelTier;
using models::ToolGroup;
using models::Trajectory;
using models::Turn;
using models::UsageStats;
using support::Json;

// The agent program failed in a way only it can explain: it is missing, it refused to start, or
// it ended a turn with an error. The text is the library's own; `program_message` holds the
// program's last words (its result text, or the last lines of its standard error), empty when it
// said nothing, and `started` is false when it never printed its first event.
class ProgramError : public support::RuntimeError {
public:
    ProgramError(const std::string& message, std::string program_message, bool started)
        : support::RuntimeError(message),
          program_message_(std::move(program_message)),
          started_(started) {}
    const std::string& program_message() const { return program_message_; }
    bool started() const { return started_; }

private:
    std::string program_message_;
    bool started_;
};

// The last `count` lines of a program's output that are not blank, each stripped, joined by
// line ends.
std::string last_lines(const std::string& text, std::size_t count = 5);
// Whether an option is set: present and not an empty text or list.
inline bool is_set(const std::optional<std::string>& option) {
    return option && !option->empty();
}
inline bool is_set(const std::optional<std::vector<std::string>>& option) {
    return option && !option->empty();
}

// The options every provider's sessions take, as a session is built from them.
struct CommonSessionOptions {
    std::optional<std::string> model = std::nullopt;
    std::optional<std::string> system_prompt = std::nullopt;
    // None or empty: a new random id.
    std::optional<std::string> session_id = std::nullopt;
    // The program's effort, reasoning effort or variant.
    std::optional<std::string> reasoning = std::nullopt;
    std::optional<std::string> cwd = std::nullopt;  // none: the host's folder
};

// A program's own tool names per tool group, in the order every list built from it follows.
using ToolGroupMap = std::vector<std::pair<ToolGroup, std::vector<std::string>>>;

// The common session options every provider reads, plus the provider-specific ones by name.
// An option counts as set only when it is a non-empty text or list (providers test that).
struct SessionOptions {
    std::optional<std::string> model = std::nullopt;
    std::optional<std::string> system_prompt = std::nullopt;
    std::optional<std::string> session_id = std::nullopt;
    std::optional<std::string> reasoning = std::nullopt;
    std::optional<std::string> cwd = std::nullopt;
    // Provider-specific options ("disallowed_tools", "sandbox", ...) in the order given.
    Json extra = Json::object();

    inline static const std::set<std::string> COMMON_OPTIONS = {"model", "system_prompt",
                                                                "session_id", "reasoning", "cwd"};

    // Sets an option by name: a common name fills its field (null: none; a text; anything else
    // raises TypeError), every other name goes to `extra`.
    void set(const std::string& name, Json value);
    // Every entry of a mapping, in order, through set(); TypeError when it is not an object.
    void update(const Json& mapping);
    static SessionOptions from_json(const Json& mapping);

    // Whether a provider-specific option is present (null counts as absent).
    bool has(const std::string& name) const;
    // A provider-specific option, null when absent.
    Json get(const std::string& name) const;
    // A provider-specific text option; none when absent or null; TypeError for a non-text.
    std::optional<std::string> get_text(const std::string& name) const;
    // A provider-specific list-of-texts option; none when absent or null; TypeError otherwise.
    std::optional<std::vector<std::string>> get_text_list(const std::string& name) const;

    // Names of the options given: the common ones that are not none, then `extra`'s keys.
    std::vector<std::string> names() const;
    // The options as a mapping: the common ones that are not none, then `extra`.
    Json to_json() const;
};

// Called after each event of a turn with a new list of the turn's blocks so far.
using StepCallback = std::function<void(const std::vector<ContentBlock>& blocks)>;

// One live conversation with an agent program. Sessions keep the common fields below under the
// same names for every provider; the base itself never starts anything.
class ProviderSession {
public:
    virtual ~ProviderSession() = default;

    // Runs one turn and returns it (blocks until the program has ended the turn).
    virtual Turn send(const std::string& message) = 0;
    // Minutes to wait when the turn is a usage-limit message, else none.
    virtual std::optional<int> detect_usage_limit(const Turn& turn) = 0;

    virtual void set_step_callback(StepCallback callback) { _step_callback = std::move(callback); }
    virtual void set_logger(logger::AgentLoggerPtr agent_logger) {
        _logger = std::move(agent_logger);
    }

    virtual std::string session_id() const { return _session_id; }
    // The id under which the program resumes the conversation (none when not known yet).
    virtual std::optional<std::string> resume_key() const { return _session_id; }
    virtual std::string last_raw_output() const { return _last_raw_output; }
    // A new record of the conversation so far.
    virtual Trajectory trajectory() const = 0;
    // Ends the session: removes its temporary files and returns the trajectory.
    virtual Trajectory end() = 0;

    // Brings a stored conversation back: its turns (as copies of the list), its usage and its
    // duration replace the session's. Model, prompt and ids are the provider's resume business.
    void _restore_from_trajectory(const Trajectory& trajectory);

    // The common fields (readable by the agent and by tests).
    std::string _session_id;
    std::optional<std::string> _model;
    std::vector<MCPServer> _mcp_servers;
    std::optional<std::string> _system_prompt;
    std::optional<std::string> _reasoning;
    std::optional<std::string> _cwd;
    std::string _created_at;
    bool _has_sent = false;
    std::vector<Turn> _turns;
    UsageStats _total_usage;
    std::int64_t _total_duration_ms = 0;
    std::string _last_raw_output;
    StepCallback _step_callback;
    logger::AgentLoggerPtr _logger;
};

class Provider {
public:
    virtual ~Provider() = default;

    // The provider key: also the agent of its trajectories and the first key of the price tables.
    virtual std::string name() const = 0;
    // The program's executable name.
    virtual std::string binary_name() const = 0;
    // Session options read beyond the common ones.
    virtual std::set<std::string> EXTRA_SESSION_OPTIONS() const { return {}; }

    virtual health::AuthSignal check_auth() const = 0;
    virtual std::optional<std::string> resolve_model(ModelTier tier) const = 0;
    // Tool groups to session options (a mapping); the empty set raises ValueError.
    virtual Json resolve_tool_restrictions(ToolGroup tools) const = 0;
    // Session options of a usage-limit probe (a turn without the program's own tools).
    virtual Json _limit_probe_kwargs() const = 0;

    virtual std::unique_ptr<ProviderSession> start_session(
        const std::vector<MCPServer>& mcp_servers, const SessionOptions& options) const = 0;
    virtual std::optional<std::string> resume_key_from_trajectory(
        const Trajectory& trajectory) const = 0;
    // `trajectory` may be null.
    virtual std::unique_ptr<ProviderSession> resume_session(
        const std::vector<MCPServer>& mcp_servers, const std::string& session_id,
        const std::string& resume_key, const Trajectory* trajectory,
        const SessionOptions& options) const = 0;
    // Runs the program's own interface on the user's terminal.
    virtual InteractiveResult start_interactive(const std::string& initial_prompt,
                                                const std::vector<MCPServer>& mcp_servers,
                                                std::size_t capture_bytes,
                                                const SessionOptions& options) const = 0;

    // The program's full path on the search path, or none.
    virtual std::optional<std::string> find_binary() const;

    // Warns (named logger "quillmere.tern.provider") about every option that is neither common
    // nor in EXTRA_SESSION_OPTIONS, and returns their names; never refuses.
    std::vector<std::string> warn_unknown_options(const SessionOptions& options) const;
    // None or empty: none (the child inherits the host's folder). Otherwise the absolute form of
    // the path ("~" expanded); ValueError "Working directory does not exist: <path>" when it is
    // not a folder, so a run never starts somewhere unintended.
    std::optional<std::string> resolve_cwd(const std::optional<std::string>& cwd) const;

protected:
    // What every resolve_tool_restrictions does first: {} for ToolGroup::ALL, ValueError for the
    // empty set; none otherwise, and the provider maps the groups.
    static std::optional<Json> _common_tool_restrictions(ToolGroup tools);
    // A deny list: {key: the program's tools of every group not granted}, or {} when none is left
    // out.
    static Json _deny_list(ToolGroup tools, const ToolGroupMap& map, const std::string& key);
    // {key: every tool name of the map}.
    static Json _deny_all(const ToolGroupMap& map, const std::string& key);

    // The common options of a new session: those given, the folder resolved; warns about unknown
    // options first.
    CommonSessionOptions _start_options(const SessionOptions& options) const;
    // Those of a resumed session: the model from the options, else the trajectory's; the system
    // prompt and reasoning from the trajectory only (none without one or when empty); the id
    // given; the folder resolved. Warns about unknown options first.
    CommonSessionOptions _resume_options(const SessionOptions& options,
                                         const std::string& session_id,
                                         const Trajectory* trajectory) const;
};

// Providers by key. A provider module registers its factory once (its `register_provider`
// function, called by whoever loads it); a static library does not run registrations of modules
// nothing refers to, so registration is an explicit call.
using ProviderFactory = std::function<std::unique_ptr<Provider>()>;

// Registers (or replaces) the factory of a key.
void register_provider(const std::string& key, ProviderFactory factory);
// Removes a key (tests); no error when absent.
void unregister_provider(const std::string& key);
// A new provider for `key` (the key as given, else its canonical form). ValueError
// "Unknown provider 'key'. Registered providers: 'a', 'b'" when none is registered.
std::unique_ptr<Provider> get_provider(const std::string& key);
// Registered keys, sorted.
std::vector<std::string> provider_keys();

}  // namespace quillmere::tern::provider
