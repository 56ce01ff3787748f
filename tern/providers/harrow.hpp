// The provider and live session that drive the `harrow` program. A session runs each turn as a
// new `harrow run --format json` child with the prompt as its last argument; the JSON events it
// prints become content blocks, tool uses and step usage (priced with the price tables when the
// program reports no cost), while the live display and the transcript follow along. Later turns
// continue the program's own session (--session). The session's MCP servers and disabled tools
// reach the program through a private temporary configuration file named in HARROW_CONFIG, which
// is set in the child's environment only.
//
// Children are started through a replaceable launcher (get_launcher / set_launcher); every running
// child sits in a module registry until its turn ends, and an exit hook kills what is still
// running when the host exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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

namespace quillmere::tern::providers::harrow {

// The agent library's records under their short names (also as `harrow::Turn` and so on).
using namespace record_names;

// ---- Process launcher and child registry -----------------------------------------------------

// get_launcher, set_launcher, _register_process, _unregister_process, _active_processes,
// _cleanup_processes: see tern/providers/_child.hpp.
QM_CHILD_MODULE_DECLARATIONS();

// ---- Constants -------------------------------------------------------------------------------

namespace detail {

inline constexpr const char* AGENT_NAME = "harrow";
// The program's published configuration schema, and its web site (reserved example names).
inline constexpr const char* SCHEMA_URL = "https://harrow.example/config.json";
inline constexpr const char* SITE_URL = "https://harrow.example";
// The wait when a usage-limit text gives no retry-after value.
inline constexpr int DEFAULT_WAIT_MINUTES = 60;
// retry[\s-]*after[:\s]+(\d+), applied to lower-cased text; group 1: seconds.
extern const support::Regex& RETRY_AFTER_RE;
// Install places tried when the program is not on the search path: ~/.harrow/bin/harrow (the
// home folder as it was when the module loaded), /usr/local/bin/harrow, /opt/homebrew/bin/harrow.
extern const std::vector<std::string>& HARROW_FALLBACKS;
// The program's tool names per tool group, in the order every list built from it follows.
extern const provider::ToolGroupMap& TOOL_GROUP_MAP;

// The configuration document: {"$schema", "mcp" (with servers), "tools" (with disabled tools)} on
// one line, with Python's default separators and ASCII escapes. Runs write it to a private file
// "tern_harrow_*.json" in the run's temporary folder.
std::string config_text(const std::vector<MCPServer>& servers,
                        const std::vector<std::string>& disabled_tools);

// int(value) of a token count: null, false, 0 and "" count 0; a float is cut toward zero; a
// text of decimal digits (blanks and a sign around them allowed) is parsed. ValueError for
// another text or a count beyond 64 bits, TypeError for a list or mapping.
std::int64_t count_value(const Json& value);
// float(value) of a cost: null, false and "" count 0.0; a number or a number's text as it is.
double cost_value(const Json& value);

}  // namespace detail

// ---- Program lookup --------------------------------------------------------------------------

// The program's full path: "harrow" on the search path, else the first of `fallbacks` that is a
// regular file this process may execute; none when found nowhere. Consulted anew on every call.
std::optional<std::string> _resolve_harrow_path(
    const std::vector<std::string>& fallbacks = detail::HARROW_FALLBACKS);
// _resolve_harrow_path(), or the bare name "harrow" (which then fails to start).
std::string _find_harrow_binary(
    const std::vector<std::string>& fallbacks = detail::HARROW_FALLBACKS);

// ---- Usage limits ----------------------------------------------------------------------------

// Minutes to wait when `text` reports a usage limit ("usage limit" or "usagelimit" in any case):
// the retry-after seconds // 60 + 1 (at least 1), or 60 without such a value (or with one too
// large to compute with); none otherwise.
std::optional<int> detect_harrow_usage_limit(std::string_view text);

// ---- Session ---------------------------------------------------------------------------------

// The session's own options beyond the common ones (whose `reasoning` is the program's variant).
struct HarrowSessionOptions {
    std::optional<std::vector<std::string>> disabled_tools = std::nullopt;
};

// One conversation with `harrow`; every send runs one turn as a new child, continuing the
// program's session once it named one. One caller at a time.
class HarrowSession : public _child::HeadlessSession {
public:
    using ToolBlocks = std::unordered_map<std::string, std::shared_ptr<ToolUse>>;

    explicit HarrowSession(std::vector<MCPServer> mcp_servers,
                           provider::CommonSessionOptions options = {},
                           HarrowSessionOptions own = {});

    // One turn. It is complete once its last step finished (a step_finish after the last
    // step_start) or a usage-limit text came, and is then returned whatever the exit status;
    // otherwise RuntimeError ("harrow CLI exited with code N: " + standard error, or "... code 0
    // before completing the turn: ..."). A turn that fails leaves a new session new.
    Turn send(const std::string& message) override;
    // detect_harrow_usage_limit of the turn's result text.
    std::optional<int> detect_usage_limit(const Turn& turn) override;
    // The program's own session id; none until an event named one or a resume set it.
    std::optional<std::string> resume_key() const override { return _harrow_session_id; }
    // Its metadata holds the program's session id under "harrow_session_id" once known.
    Trajectory trajectory() const override;

    // The configuration file's path, written once; none without servers and disabled tools.
    std::optional<std::string> _ensure_config();
    // The turn's command line, the prompt last.
    std::vector<std::string> _command_line(const std::string& prompt) const;

    // Event handling of one turn. `display` may be null. Returns the usage of a step_finish;
    // raises RuntimeError "harrow error: ..." for an error event that is no usage limit.
    // The event is the handler's: the texts kept are moved out of it.
    std::optional<UsageStats> _process_event(Json event, std::vector<ContentBlock>& blocks,
                                             ToolBlocks& tool_blocks, display::Display* display);

    // Fields beyond the common ones of ProviderSession.
    std::optional<std::string> _harrow_session_id;
    std::vector<std::string> _disabled_tools;
    std::optional<support::TempFile> _config_path;
    // Whether the running turn is complete: its last step finished, or a usage-limit text came.
    bool _step_finished = false;
    bool _limit_recorded = false;

protected:
    std::optional<support::TempFile>* config_file() override { return &_config_path; }
};

// ---- Provider --------------------------------------------------------------------------------

class HarrowProvider : public _child::HeadlessProvider<HarrowSession, HarrowSessionOptions> {
public:
    // A trajectory keeps the program's session in its metadata's "harrow_session_id"; a resumed
    // session keeps its own id and continues that program session.
    HarrowProvider() : HeadlessProvider("harrow_session_id") {}

    std::string name() const override { return detail::AGENT_NAME; }
    std::string binary_name() const override { return "harrow"; }
    std::set<std::string> EXTRA_SESSION_OPTIONS() const override { return {"disabled_tools"}; }

    // _resolve_harrow_path().
    std::optional<std::string> find_binary() const override;
    health::AuthSignal check_auth() const override;
    // {} for ToolGroup::ALL; else {"disabled_tools": the program's tools of every group not
    // granted} ({} when none is left out). ValueError for the empty set.
    Json resolve_tool_restrictions(ToolGroup tools) const override;
    // {"disabled_tools": every tool name of the map}.
    Json _limit_probe_kwargs() const override;

    // Runs `harrow run --interactive` on the user's terminal through the pseudo-terminal driver,
    // with its own configuration file in HARROW_CONFIG, removed when the run ends (also when it
    // fails before the program starts).
    InteractiveResult start_interactive(const std::string& initial_prompt,
                                        const std::vector<MCPServer>& mcp_servers,
                                        std::size_t capture_bytes,
                                        const provider::SessionOptions& options) const override;

protected:
    // "disabled_tools".
    HarrowSessionOptions own_options(const provider::SessionOptions& options) const override;
    // Continues the program's session `resume_key`.
    void resumed(HarrowSession& session, const std::string& resume_key,
                 const Trajectory* trajectory) const override;
};

// Registers HarrowProvider with the agent library under "harrow" (idempotent).
void register_provider();

}  // namespace quillmere::tern::providers::harrow
