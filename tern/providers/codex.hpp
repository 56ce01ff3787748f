// The provider and live session that drive the `codex` program. A session runs each turn as a
// new `codex exec --json` child (`codex exec resume THREAD` after the first turn): the prompt goes
// to its standard input, and the JSON events it prints become content blocks, tool uses with
// their results, and usage priced with the price tables, while the live display and the
// transcript follow along. A usage-limit message is recognised and reported with the minutes to
// wait until the reset time it names, read on the host's local wall clock.
//
// The session's MCP flags come from one replaceable step shared by all sessions
// (CodexSession::set_mcp_config_args), looked up anew at every turn, so that another module can
// add flags for every session of the process. Children are started through a replaceable
// launcher (get_launcher / set_launcher); every running child sits in a module registry until its
// turn ends, and an exit hook kills what is still running when the host exits.
#pragma once

#include <date/tz.h>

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
#include <vector>

#include "support/json.hpp"
#include "support/regex.hpp"
#include "tern/display.hpp"
#include "tern/health.hpp"
#include "tern/logger.hpp"
#include "tern/models.hpp"
#include "tern/provider.hpp"
#include "tern/providers/_child.hpp"

namespace quillmere::tern::providers::codex {

// The agent library's records under their short names (also as `codex::Turn` and so on).
using namespace record_names;

// ---- Process launcher and child registry -----------------------------------------------------

// get_launcher, set_launcher, _register_process, _unregister_process, _active_processes,
// _cleanup_processes: see tern/providers/_child.hpp.
QM_CHILD_MODULE_DECLARATIONS();

// ---- Constants -------------------------------------------------------------------------------

namespace detail {

inline constexpr const char* AGENT_NAME = "codex";
// The program's own reconnect progress ("Reconnecting... 2/5 (...)"), at the start of a message.
extern const support::Regex& TRANSIENT_STREAM_ERROR_RE;
// "try again at 3:47 PM", or with a date, "try again at Dec 18th, 2026 1:37 AM": groups 1-3 the
// month name, day and year (absent without a date), 4 the hour, 5 the minute (two digits), 6 the
// AM/PM marker; any case.
extern const support::Regex& CODEX_LIMIT_RE;
// The wait when a usage-limit text carries no reset time that can be read.
inline constexpr int DEFAULT_WAIT_MINUTES = 60;
// The sandbox value that means no sandbox, as none does.
inline constexpr const char* NO_SANDBOX = "danger-full-access";

// A TOML basic string of `text`: between double quotes, with backslash, double quote and the
// control characters U+0000-U+001F and U+007F escaped; every other character as it is.
std::string toml_string(std::string_view text);

}  // namespace detail

// ---- Configuration overrides -----------------------------------------------------------------

// "-c" and "key=value" per entry of the mapping, in order, the value as JSON (", " and ": "
// separators, non-ASCII escaped), which the program reads as TOML. TypeError when `extra` is
// neither null nor a mapping.
std::vector<std::string> _build_extra_config_args(const Json& extra);
// Per server, in order: "-c" mcp_servers.NAME.url="URL" for a remote server, else
// mcp_servers.NAME.command="COMMAND" and, with arguments, mcp_servers.NAME.args=[...]; then
// mcp_servers.NAME.required=true, so a server that cannot be reached fails the turn at once
// instead of a turn that runs without its tools. Quoted values are TOML strings; the name is
// written as it is; a server's environment is never passed.
std::vector<std::string> _build_mcp_config_args(const std::vector<MCPServer>& mcp_servers);

// ---- Usage limits ----------------------------------------------------------------------------

// Whole minutes from `now` until the first reset time of `text` on the wall clock of `zone`,
// plus 5, at least 1; none when the text names no reset time. A time without a date is the next
// such time (today, or tomorrow when today's is not later); a time with a date is that moment.
// A time or date that does not exist ("13:05 PM", "3:60 PM", "Feb 30th"), or a zone that cannot
// be read, gives none too. `zone` null: the host's local zone.
std::optional<int> _parse_codex_reset_minutes(std::string_view text,
                                              std::chrono::system_clock::time_point now,
                                              const date::time_zone* zone = nullptr);
std::optional<int> _parse_codex_reset_minutes(std::string_view text);
// Minutes to wait when `text` reports a usage limit (contains "usage limit" in any case): the
// reset minutes, or DEFAULT_WAIT_MINUTES when they cannot be read; none otherwise.
std::optional<int> detect_codex_usage_limit(std::string_view text,
                                            std::chrono::system_clock::time_point now,
                                            const date::time_zone* zone = nullptr);
std::optional<int> detect_codex_usage_limit(std::string_view text);

// ---- Session ---------------------------------------------------------------------------------

// The session's own options beyond the common ones (whose `reasoning` is the reasoning effort).
struct CodexSessionOptions {
    // None or "danger-full-access": no sandbox; else the program's sandbox mode.
    std::optional<std::string> sandbox = std::nullopt;
    // Configuration overrides: dotted key -> value, in order (null: none).
    Json extra_config = nullptr;
};

// The program's usage figures as it reports them: totals over its whole thread, cached input
// included in the input.
struct ThreadUsage {
    std::int64_t input_tokens = 0;
    std::int64_t cached_input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_write_input_tokens = 0;
};

// One conversation with `codex`; every send runs one turn as a new child, the first starting a
// thread, the later ones resuming it. One caller at a time.
class CodexSession : public _child::HeadlessSession {
public:
    using ToolBlocks = std::unordered_map<std::string, std::shared_ptr<ToolUse>>;
    // The step that gives a session's MCP flags.
    using McpConfigArgs = std::function<std::vector<std::string>(const CodexSession& session)>;

    // TypeError when `own.extra_config` is neither null nor a mapping.
    explicit CodexSession(std::vector<MCPServer> mcp_servers,
                          provider::CommonSessionOptions options = {},
                          CodexSessionOptions own = {});

    // The MCP step in force for every session: by default _build_mcp_config_args of the
    // session's servers.
    static McpConfigArgs get_mcp_config_args();
    // Installs a step for the next turn of every session, those already made included (none:
    // the default); returns the step it replaces, so a replacement can wrap it.
    static McpConfigArgs set_mcp_config_args(McpConfigArgs step);

    // One turn. It is complete once the program reported `turn.completed` or a usage-limit
    // message, and is then returned whatever the exit status; otherwise RuntimeError ("codex CLI
    // exited with code N: detail", or "... code 0 before completing the turn: detail"). A turn
    // that fails leaves a new session new. The program reports no turn duration: every turn
    // records 0 ms, so the session's total duration never grows.
    Turn send(const std::string& message) override;
    // detect_codex_usage_limit of the turn's result text.
    std::optional<int> detect_usage_limit(const Turn& turn) override;
    // The program's thread id; none until it reported one or a resume set it.
    std::optional<std::string> resume_key() const override { return _thread_id; }
    // Its metadata holds the thread id under "thread_id" once known. end() only takes it: a
    // session owns no file, and no child outlives its turn.
    Trajectory trajectory() const override;

    // The flags of the MCP step in force, for this session.
    std::vector<std::string> _mcp_config_args() const;
    std::vector<std::string> _extra_config_args() const;
    // The turn's command line (the prompt goes to standard input).
    std::vector<std::string> _command_line() const;

    // Event handling of one turn. `display` may be null. Returns the usage of `turn.completed`;
    // raises RuntimeError "Codex turn failed: ..." for a failed turn.
    // The event is the handler's: the texts kept are moved out of it.
    std::optional<UsageStats> _process_event(Json event, std::vector<ContentBlock>& blocks,
                                             ToolBlocks& tool_blocks, display::Display* display);
    // The usage of one `turn.completed`: the figures less those of the thread's previous
    // completed turn (a figure below the previous one is taken as it is), cached input apart
    // from the rest, priced for "codex" and the session's model.
    UsageStats _parse_usage(const Json& event);

    // Fields beyond the common ones of ProviderSession.
    std::optional<std::string> _sandbox;
    Json _extra_config = Json::object();
    std::optional<std::string> _thread_id;
    // The thread's figures at its last completed turn before this one (zero for a new thread),
    // and those of the latest `turn.completed` of the running turn.
    ThreadUsage _thread_usage;
    std::optional<ThreadUsage> _turn_thread_usage;
    // Whether the running turn is complete: `turn.completed` came, or a usage-limit text.
    bool _turn_completed = false;
    bool _limit_recorded = false;

private:
    // `own_item`: the event's own item (none when it has none), from which texts are moved.
    void _update_tool(const std::string& item_type, const Json& item, Json* own_item,
                      ToolUse& tool) const;
    void _handle_failure(const std::string& type, const Json& event,
                         std::vector<ContentBlock>& blocks, display::Display* display);
};

// ---- Provider --------------------------------------------------------------------------------

class CodexProvider : public _child::HeadlessProvider<CodexSession, CodexSessionOptions> {
public:
    // A trajectory keeps the thread in its metadata's "thread_id"; a resumed session keeps its
    // own id and resumes that thread.
    CodexProvider() : HeadlessProvider("thread_id") {}

    std::string name() const override { return detail::AGENT_NAME; }
    std::string binary_name() const override { return "codex"; }
    std::set<std::string> EXTRA_SESSION_OPTIONS() const override {
        return {"sandbox", "extra_config"};
    }

    health::AuthSignal check_auth() const override;
    // {} for ToolGroup::ALL; else {"sandbox": "danger-full-access" with EXEC, "workspace-write"
    // with WRITER, else "read-only"}, warning about the groups a sandbox cannot tell apart.
    // ValueError for the empty set.
    Json resolve_tool_restrictions(ToolGroup tools) const override;
    // {"sandbox": "read-only"}.
    Json _limit_probe_kwargs() const override;

    // Runs `codex`'s own interface on the user's terminal through the pseudo-terminal driver;
    // the prompt follows "--", so it is never read as a flag or a subcommand.
    InteractiveResult start_interactive(const std::string& initial_prompt,
                                        const std::vector<MCPServer>& mcp_servers,
                                        std::size_t capture_bytes,
                                        const provider::SessionOptions& options) const override;

protected:
    // "sandbox" and "extra_config".
    CodexSessionOptions own_options(const provider::SessionOptions& options) const override;
    // The thread `resume_key`, its usage standing where the stored turns left it.
    void resumed(CodexSession& session, const std::string& resume_key,
                 const Trajectory* trajectory) const override;
};

// Registers CodexProvider with the agent library under "codex" (idempotent).
void register_provider();

}  // namespace quillmere::tern::providers::codex
