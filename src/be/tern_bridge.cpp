/*
 * Runs tern agents for one configured provider: single completions, update agents and module
 * agents. The constructor installs the provider hooks once per process, resolves the provider and
 * insists that its command-line program is on PATH, so the run methods can assume all that. The
 * public agent methods start a thread and hand over to their _sync twins, which give the agent a
 * TernArmory over a QuillmereDeps record. When that armory delegates, it calls
 * _run_module_agent_sync on this same bridge from inside the parent's run, sharing one outline.
 * Runs also share last_usage_, which a lock guards.
 */
#include "src/be/tern_bridge.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "src/be/cluster_modules.hpp"
#include "src/be/page_atlas.hpp"
#include "src/be/prompt_template.hpp"
#include "src/be/tern_armory.hpp"
#include "src/be/utils.hpp"
#include "src/utils.hpp"
#include "support/errors.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "tern/agent.hpp"
#include "tern/providers/codex.hpp"
#include "tern/providers/keelson.hpp"

namespace quillmere::be::tern_bridge {

namespace codex = tern::providers::codex;
namespace keelson = tern::providers::keelson;
using agent_tools::deps::QuillmereDeps;

namespace {

// Each flag is set by the exchange() in its patch function, so a second call returns at once
// instead of wrapping the hook around itself.
std::atomic<bool> codex_patch_applied{false};
std::atomic<bool> claude_allowed_patch_applied{false};

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& table,
                                  const std::string& key) {
    for (const auto& [configured, value] : table) {
        if (configured == key) {
            return value;
        }
    }
    return std::nullopt;
}

std::string describe(const std::exception& error) {
    return error.what();
}

// The directory an agent program runs in must exist; a missing one fails the run.
void require_directory(const std::string& directory) {
    // ENOTDIR tells a path that exists but is not a directory from one that is absent (ENOENT).
    if (!support::is_dir(directory)) {
        support::raise_os_error(support::exists(directory) ? ENOTDIR : ENOENT, directory);
    }
}

}  // namespace

namespace detail {
bool CODEX_PATCH_APPLIED() {
    return codex_patch_applied;
}
bool CLAUDE_ALLOWED_PATCH_APPLIED() {
    return claude_allowed_patch_applied;
}
}  // namespace detail

const support::Logger& logger() {
    return support::get_logger("quillmere.src.be.tern_bridge");
}

// Runs once per process however many bridges are built; threads arriving during the first call
// wait until the hooks are in place.
void ensure_loaded() {
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        keelson::register_provider();
        codex::register_provider();
        _patch_codex_tool_timeout();
        _patch_claude_allowed_tools();
    });
}

// An absent provider and an unknown one end in the same ValueError, which lists the configured
// names in sorted order.
std::string _resolve_tern_provider(const std::optional<std::string>& provider) {
    if (provider) {
        if (auto key = lookup(detail::TERN_PROVIDER_MAP, *provider)) {
            return *key;
        }
    }
    std::vector<std::string> expected;
    for (const auto& [configured, key] : detail::TERN_PROVIDER_MAP) {
        expected.push_back(configured);
    }
    std::sort(expected.begin(), expected.end());
    throw support::ValueError("Unsupported tern provider " + support::py_repr(provider) +
                              ". Expected one of: " + support::py_repr(expected));
}

ToolGroup _agent_tool_group_for_provider(const std::string& provider) {
    if (provider == "codex") {
        return detail::AGENT_TOOL_GROUP | ToolGroup::EXEC;
    }
    return detail::AGENT_TOOL_GROUP;
}

// Adds an allow list for the MCP servers named in the command's config file. The command comes
// back as it was if its program is not claude, it has no --mcp-config, it already has an allow
// list or the file names no server. Every step sits in the try, so a missing or malformed file
// costs only a warning and the launch goes ahead.
std::vector<std::string> _with_allowed_tools(const std::vector<std::string>& cmd) {
    try {
        if (cmd.empty() || support::path_name(cmd.front()) != "claude") {
            return cmd;
        }
        auto config_flag = std::find(cmd.begin(), cmd.end(), "--mcp-config");
        if (config_flag == cmd.end()) {
            return cmd;
        }
        for (const std::string& argument : cmd) {
            if (argument == "--allowedTools" || argument == "--allowed-tools") {
                return cmd;
            }
        }
        if (config_flag + 1 == cmd.end()) {
            throw support::ValueError("--mcp-config has no file");
        }
        const Json document = support::load_file(*(config_flag + 1));
        if (!document.is_object()) {
            throw support::AttributeError("'" + support::py_type_name(document) +
                                          "' object has no attribute 'get'");
        }
        const Json servers = document.value("mcpServers", Json::object());
        if (!servers.is_object()) {
            throw support::AttributeError("'" + support::py_type_name(servers) +
                                          "' object has no attribute 'keys'");
        }
        std::vector<std::string> names;
        std::string allow_list;
        // Servers "a" and "b" give "mcp__a,mcp__b": one argument, with the comma added before
        // every name but the first.
        for (const auto& [name, entry] : servers.items()) {
            names.push_back(name);
            allow_list += (allow_list.empty() ? "mcp__" : ",mcp__") + name;
        }
        if (names.empty()) {
            return cmd;
        }
        logger().info("Injected --allowedTools for MCP servers: %s", support::py_repr(names));
        std::vector<std::string> rewritten = cmd;
        rewritten.push_back("--allowedTools");
        rewritten.push_back(allow_list);
        return rewritten;
    } catch (const std::exception& error) {
        logger().warning("claude allowedTools patch skipped: %s", describe(error));
        return cmd;
    }
}

void _patch_claude_allowed_tools() {
    if (claude_allowed_patch_applied.exchange(true)) {
        return;
    }
    // The current launcher is copied into the new one, which rewrites the command and passes the
    // options through. Asking for it inside the lambda would find the lambda itself and recurse.
    keelson::Launcher replaced = keelson::get_launcher();
    keelson::set_launcher(
        [replaced](const std::vector<std::string>& cmd, const keelson::LaunchOptions& options) {
            return replaced(_with_allowed_tools(cmd), options);
        });
}

// Appends two words per server, for example "-c" and
// "mcp_servers.quillmere_tools.tool_timeout_sec=" followed by CODEX_TOOL_TIMEOUT_SEC. The limit
// has to be long enough for a delegation, whose tool call stays open until its sub-modules are
// finished.
std::vector<std::string> _patched(const codex::CodexSession& session,
                                  const codex::CodexSession::McpConfigArgs& replaced) {
    std::vector<std::string> flags = replaced(session);
    for (const auto& server : session._mcp_servers) {
        flags.push_back("-c");
        flags.push_back("mcp_servers." + server.name +
                        ".tool_timeout_sec=" + std::to_string(detail::CODEX_TOOL_TIMEOUT_SEC));
    }
    return flags;
}

void _patch_codex_tool_timeout() {
    if (codex_patch_applied.exchange(true)) {
        return;
    }
    codex::CodexSession::McpConfigArgs replaced = codex::CodexSession::get_mcp_config_args();
    codex::CodexSession::set_mcp_config_args(
        [replaced](const codex::CodexSession& session) { return _patched(session, replaced); });
}

// Throws if the provider is unknown or its program is not found. The repo path is made absolute
// here, so a later change of directory does not affect repo_root_.
TernBridge::TernBridge(config::Config config) : config_(std::move(config)) {
    ensure_loaded();
    tern_provider_ = _resolve_tern_provider(config_.provider);
    if (!config_.main_model.empty()) {
        model_ = config_.main_model;
    }
    repo_root_ = support::abspath(config_.repo_path);
    // The optional is dereferenced directly, so each provider in TERN_PROVIDER_MAP needs an entry
    // in CLI_BINARY as well; an unknown provider has already thrown above.
    const std::string program = *lookup(detail::CLI_BINARY, config_.provider);
    if (!support::which(program)) {
        throw support::RuntimeError("Subscription mode requires the '" + program +
                                    "' CLI on PATH. Install it and run '" + program +
                                    " login', then try again.");
    }
    // The final 0 leaves a value already set in the environment as it is, and the log shows the
    // values in force. The variables hold for the whole process and are inherited by programs it
    // starts afterwards.
    if (tern_provider_ == "keelson") {
        ::setenv("MCP_TOOL_TIMEOUT", "86400000", 0);
        ::setenv("MCP_TIMEOUT", "60000", 0);
        logger().info("claude-code MCP timeouts: MCP_TOOL_TIMEOUT=%s MCP_TIMEOUT=%s",
                      std::string(::getenv("MCP_TOOL_TIMEOUT")),
                      std::string(::getenv("MCP_TIMEOUT")));
    }
}

// Returns a copy made under the lock. Each finished call replaces the value rather than adding to
// it, so with runs in parallel it is that of the last one to store.
Json TernBridge::last_usage() const {
    std::lock_guard guard(usage_lock_);
    return last_usage_;
}

void TernBridge::set_last_usage(Json usage) {
    std::lock_guard guard(usage_lock_);
    last_usage_ = std::move(usage);
}

// A single call with no tool servers. A missing or empty `model` falls back to model_, and a
// trajectory without a result gives an empty text.
std::string TernBridge::complete(const std::string& prompt, const std::optional<std::string>& model,
                                 const std::optional<std::string>& system_prompt) {
    tern::Agent agent({
        .provider = tern_provider_,
        .model = model && !model->empty() ? model : model_,
        .tools = ToolGroup::READER,
        .system_prompt = system_prompt,
    });
    const tern::models::Trajectory trajectory = agent.completion(prompt);
    set_last_usage(backend::usage_to_dict(trajectory.total_usage()));
    return trajectory.result().value_or("");
}

// The arguments are copied into the task, but the bridge is held by pointer and must outlive the
// run. A future from std::async waits for its task when destroyed, so dropping it blocks the
// caller.
std::future<AgentReply> TernBridge::run_update_agent(const std::string& system_prompt,
                                                     const std::string& user_prompt,
                                                     std::shared_ptr<QuillmereDeps> deps) {
    utils::set_main_loop(nullptr);
    return std::async(std::launch::async, [this, system_prompt, user_prompt, deps] {
        return _run_update_agent_sync(system_prompt, user_prompt, deps);
    });
}

AgentReply TernBridge::_run_update_agent_sync(const std::string& system_prompt,
                                              const std::string& user_prompt,
                                              std::shared_ptr<QuillmereDeps> deps) {
    // The false makes the armory answer delegation calls with a refusal, so an update agent has to
    // edit the pages itself.
    auto armory = std::make_shared<tern_armory::TernArmory>(deps, this, false);
    // Codex starts in the docs folder, other providers in the repo root; module runs follow the
    // same rule.
    const std::string run_dir = tern_provider_ == "codex" ? deps->absolute_docs_path : repo_root_;
    tern::Agent agent({
        .provider = tern_provider_,
        .model = model_,
        .tools = _agent_tool_group_for_provider(tern_provider_),
        .system_prompt = system_prompt,
        .tool_servers = {armory},
        .cwd = run_dir,
    });
    const auto started = std::chrono::steady_clock::now();
    tern::models::Trajectory trajectory;
    try {
        require_directory(run_dir);
        trajectory = agent.completion(user_prompt);
    } catch (const std::exception& error) {
        logger().error("Update agent for %s failed via tern: %s", deps->current_module_name,
                       describe(error));
        throw;
    }
    Json usage = backend::usage_to_dict(trajectory.total_usage());
    set_last_usage(usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return AgentReply{
        .text = trajectory.result().value_or(""),
        .usage = std::move(usage),
        .seconds = seconds,
        .meta =
            Json{{"turns", trajectory.num_turns()}, {"tool_calls", trajectory.total_tool_calls()}},
    };
}

std::future<ModuleTree> TernBridge::run_module_agent(
    const std::string& module_name, std::shared_ptr<const ComponentGraph> components,
    const std::vector<std::string>& core_component_ids, const std::vector<std::string>& module_path,
    const std::string& working_dir) {
    utils::set_main_loop(nullptr);
    // No unit_outline is passed, so this run loads the outline from its file; a delegated run is
    // given its parent's instead.
    return std::async(std::launch::async, [=, this] {
        return _run_module_agent_sync({.module_name = module_name,
                                       .components = components,
                                       .core_component_ids = core_component_ids,
                                       .module_path = module_path,
                                       .working_dir = working_dir});
    });
}

// Returns the outline, which delegations change in place during the run. If the page already
// exists, no agent starts, no callback is called and nothing is saved, so a job can be repeated
// without redoing finished pages.
ModuleTree TernBridge::_run_module_agent_sync(const ModuleRun& run) {
    const config::Config& config = config_;
    const std::string tree_path = support::join(run.working_dir, config::UNIT_OUTLINE_FILENAME);
    ModuleTree tree =
        run.unit_outline
            ? run.unit_outline
            : std::make_shared<Json>(quillmere::utils::file_manager::load_json(tree_path));

    // For an empty path an existing overview page ends the run; otherwise the check for the
    // module's own page below still applies.
    if (run.module_path.empty()) {
        const std::string overview = support::join(run.working_dir, config::OVERVIEW_FILENAME);
        if (support::exists(overview)) {
            logger().info("✓ Overview docs already exists at %s", overview);
            return tree;
        }
    }
    std::optional<std::string> page;
    if (!run.module_path.empty()) {
        page = page_atlas::find_doc(run.working_dir, run.module_name, tree.get());
    }
    if (!page) {
        page = support::join(run.working_dir, run.module_name + ".md");
    }
    if (support::exists(*page)) {
        logger().info("✓ Module docs already exists at %s", *page);
        return tree;
    }

    const std::string custom_instructions = config.get_prompt_addition();
    static const ComponentGraph no_components;
    const ComponentGraph& components = run.components ? *run.components : no_components;
    const auto core_code =
        cluster_modules::format_potential_core_components(run.core_component_ids, components)
            .second;
    const long long num_tokens = utils::count_tokens(core_code);
    const bool complex = utils::is_complex_module(components, run.core_component_ids);
    // All three must hold. With a max_depth of 2, a run at depth 1 may delegate and one at depth 2
    // may not, which bounds the recursion; a token count equal to the limit is enough.
    const bool can_delegate = complex && run.start_depth < config.max_depth &&
                              num_tokens >= config.max_token_per_leaf_module;
    auto truth = [](bool value) { return value ? std::string("True") : std::string("False"); };
    logger().info(
        "Module " + run.module_name + " can delegate: " + truth(can_delegate) +
        " - is_complex_module: " + truth(complex) + " - start_depth: " +
        std::to_string(run.start_depth) + " - num_tokens: " + std::to_string(num_tokens) +
        " - max_depth: " + std::to_string(config.max_depth) +
        " - max_token_per_leaf_module: " + std::to_string(config.max_token_per_leaf_module));

    const std::string layout = page_atlas::config_layout(config);
    // The prompt and the armory below take the same can_delegate and must keep doing so, or the
    // instructions and the tool's answers would disagree.
    const std::string system_prompt =
        can_delegate ? prompt_template::format_system_prompt(run.module_name, custom_instructions,
                                                             run.module_path, layout)
                     : prompt_template::format_leaf_system_prompt(
                           run.module_name, custom_instructions, run.module_path, layout);

    // Each run gets a record of its own: path and name are copies, so a nested run does not
    // disturb its parent's, while the outline is shared. TernArmory dereferences the components
    // pointer, hence the empty graph when none was given.
    auto deps = std::make_shared<QuillmereDeps>(QuillmereDeps{
        .absolute_docs_path = run.working_dir,
        .absolute_repo_path = repo_root_,
        .registry = std::make_shared<agent_tools::str_replace_editor::Registry>(),
        .components = run.components ? run.components : std::make_shared<const ComponentGraph>(),
        .path_to_current_module = run.module_path,
        .current_module_name = run.module_name,
        .unit_outline = tree,
        .max_depth = config.max_depth,
        .current_depth = run.start_depth,
        .config = config,
        .custom_instructions = custom_instructions,
    });
    auto armory = std::make_shared<tern_armory::TernArmory>(deps, this, can_delegate);
    armory->heartbeat_interval = heartbeat_interval;
    const std::string run_dir = tern_provider_ == "codex" ? run.working_dir : repo_root_;
    tern::Agent agent({
        .provider = tern_provider_,
        .model = model_,
        .tools = _agent_tool_group_for_provider(tern_provider_),
        .system_prompt = system_prompt,
        .tool_servers = {armory},
        .cwd = run_dir,
    });
    const std::string user_prompt = prompt_template::format_user_prompt({
        .module_name = run.module_name,
        .core_component_ids = run.core_component_ids,
        .components = &components,
        .unit_outline = tree.get(),
        .module_path = run.module_path,
        .layout = layout,
    });

    // Called before the try, so an exception from this callback ends the run without a call to
    // on_module_run.
    if (on_module_start) {
        on_module_start(run.module_name, run.module_path);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    try {
        require_directory(run_dir);
        const tern::models::Trajectory trajectory = agent.completion(user_prompt);
        logger().info("Module %s completed via tern (turns=%d, tool_calls=%d)", run.module_name,
                      trajectory.num_turns(), trajectory.total_tool_calls());
        Json usage = backend::usage_to_dict(trajectory.total_usage());
        set_last_usage(usage);
        // A failed save counts as a failed run although the agent finished. Sub-modules run while
        // completion() is waiting, so their saves come before this one, which writes the whole
        // shared tree again.
        quillmere::utils::file_manager::save_json(*tree, tree_path);
        if (on_module_run) {
            on_module_run({.module_name = run.module_name,
                           .module_path = run.module_path,
                           .completed = true,
                           .usage = std::move(usage),
                           .meta = Json{{"turns", trajectory.num_turns()},
                                        {"tool_calls", trajectory.total_tool_calls()}},
                           .seconds = seconds()});
        }
        return tree;
    } catch (const std::exception& error) {
        logger().error("Error processing module %s via tern: %s", run.module_name, describe(error));
        if (on_module_run) {
            // Only a ProgramError tells whether the program started and what it said; for other
            // exceptions the report carries an empty message and `true`.
            const auto* program = dynamic_cast<const tern::provider::ProgramError*>(&error);
            on_module_run({.module_name = run.module_name,
                           .module_path = run.module_path,
                           .error = describe(error),
                           .program_message = program ? program->program_message() : "",
                           .program_started = program ? program->started() : true,
                           .seconds = seconds()});
        }
        // Keeps the exception's type, so a delegating parent or the holder of the future gets the
        // original error.
        throw;
    }
}

}  // namespace quillmere::be::tern_bridge
