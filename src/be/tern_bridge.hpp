// The language-model backend of subscription mode: plain completions, module documentation runs
// and update-agent runs, each through the agent library and the user's own `claude` or `codex`
// program. Documentation and update agents get the tool server `TernArmory`.
//
// Loading (`ensure_loaded`, once per process, called by the constructor) registers the providers
// and adjusts how their headless sessions start their programs: every `claude` command line that
// names an MCP configuration gets an allow-list of its servers, every `codex` turn a tool time-out
// override per MCP server. The process working directory is never changed: a run hands its
// directory to the agent program.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/be/agent_tools/deps.hpp"
#include "src/be/backend.hpp"
#include "src/config.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "tern/models.hpp"
#include "tern/providers/codex.hpp"

namespace quillmere::be::tern_bridge {

using backend::AgentReply;
using backend::ModuleTree;
using dependency_analyzer::models::core::ComponentGraph;
using support::Json;
using tern::models::ToolGroup;

namespace detail {
// Configured provider -> the agent library's provider key, in this order.
inline const std::vector<std::pair<std::string, std::string>> TERN_PROVIDER_MAP = {
    {"claude-code", "keelson"}, {"codex", "codex"}};
// Configured provider -> the program that must be on the search path.
inline const std::vector<std::pair<std::string, std::string>> CLI_BINARY = {
    {"claude-code", "claude"}, {"codex", "codex"}};
inline constexpr ToolGroup AGENT_TOOL_GROUP = ToolGroup::READER | ToolGroup::PARALLEL;
inline constexpr int CODEX_TOOL_TIMEOUT_SEC = 86400;
// Whether each adjustment is in place.
bool CODEX_PATCH_APPLIED();
bool CLAUDE_ALLOWED_PATCH_APPLIED();
}  // namespace detail

// The logger named "quillmere.src.be.tern_bridge".
const support::Logger& logger();

// Registers the providers and applies both adjustments, once per process.
void ensure_loaded();

// The provider key of a configured provider; ValueError "Unsupported tern provider ..." for any
// other value.
std::string _resolve_tern_provider(const std::optional<std::string>& provider);
// Reader and parallel groups, plus exec for "codex".
ToolGroup _agent_tool_group_for_provider(const std::string& provider);

// A `claude` command line that names an MCP configuration and carries no allow-list yet, with
// "--allowedTools" and "mcp__<server>" for every server of that file appended; any other command
// line unchanged. Never raises: a failure logs "claude allowedTools patch skipped: %s".
std::vector<std::string> _with_allowed_tools(const std::vector<std::string>& cmd);
// Installs a `claude` launcher that passes every command line through `_with_allowed_tools`
// before the launcher it replaces.
void _patch_claude_allowed_tools();
// The replaced step's flags, then "-c" and "mcp_servers.<name>.tool_timeout_sec=86400" for every
// MCP server of the session, in order.
std::vector<std::string> _patched(
    const tern::providers::codex::CodexSession& session,
    const tern::providers::codex::CodexSession::McpConfigArgs& replaced);
// Wraps the Codex session's MCP-flags step with one "-c mcp_servers.<name>.tool_timeout_sec=86400"
// per server.
void _patch_codex_tool_timeout();

// The arguments of one module documentation run.
struct ModuleRun {
    std::string module_name = "";
    std::shared_ptr<const ComponentGraph> components = nullptr;
    std::vector<std::string> core_component_ids = {};
    std::vector<std::string> module_path = {};  // empty: the whole repository
    std::string working_dir = "";               // the docs folder
    int start_depth = 1;
    // The parent's tree object for a sub-module run; null: read the tree document.
    ModuleTree unit_outline = nullptr;
};

// What the host program reports of each module run that reached the agent (sub-module runs
// included): the module, whether it completed, its usage mapping and {"turns", "tool_calls"}, or
// the error text with what the agent program itself last said (its result text or the end of
// its standard error) and whether it got as far as its first event; and the run's seconds.
struct RunReport {
    std::string module_name;
    std::vector<std::string> module_path;
    bool completed = false;
    Json usage = Json::object();
    Json meta = Json::object();
    std::string error = "";
    std::string program_message = "";
    bool program_started = true;
    double seconds = 0.0;
};

class TernBridge : public backend::LLMBackend {
public:
    // ValueError for an unsupported provider, RuntimeError when its program is not on PATH.
    explicit TernBridge(config::Config config);

    std::string complete(const std::string& prompt,
                         const std::optional<std::string>& model = std::nullopt,
                         const std::optional<std::string>& system_prompt = std::nullopt) override;

    std::future<AgentReply> run_update_agent(
        const std::string& system_prompt, const std::string& user_prompt,
        std::shared_ptr<agent_tools::deps::QuillmereDeps> deps) override;
    AgentReply _run_update_agent_sync(const std::string& system_prompt,
                                      const std::string& user_prompt,
                                      std::shared_ptr<agent_tools::deps::QuillmereDeps> deps);

    std::future<ModuleTree> run_module_agent(const std::string& module_name,
                                             std::shared_ptr<const ComponentGraph> components,
                                             const std::vector<std::string>& core_component_ids,
                                             const std::vector<std::string>& module_path,
                                             const std::string& working_dir) override;
    ModuleTree _run_module_agent_sync(const ModuleRun& run);

    // The usage mapping of the most recent completion or run to reach its end; empty before.
    Json last_usage() const;

    // How long a delegation waits between progress reports to its agent.
    std::chrono::milliseconds heartbeat_interval{10000};
    // Called as every module run starts its agent and at its end (on the run's thread), sub-module
    // runs included; the start gets the module's name and path.
    std::function<void(const std::string&, const std::vector<std::string>&)> on_module_start;
    std::function<void(const RunReport&)> on_module_run;

    const config::Config& _config() const { return config_; }
    const std::string& _tern_provider() const { return tern_provider_; }
    const std::optional<std::string>& _model() const { return model_; }
    const std::string& _repo_root() const { return repo_root_; }

private:
    void set_last_usage(Json usage);

    config::Config config_;
    std::string tern_provider_;
    std::optional<std::string> model_;
    std::string repo_root_;
    mutable std::mutex usage_lock_;
    Json last_usage_ = Json::object();
};

}  // namespace quillmere::be::tern_bridge
