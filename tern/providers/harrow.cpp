#include "tern/providers/harrow.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/misc.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "tern/_pty.hpp"
#include "tern/config.hpp"
#include "tern/pricing.hpp"

namespace quillmere::tern::providers::harrow {

namespace {

using support::json_get;
using support::py_str;

_child::ChildModule& children() {
    static auto* module = new _child::ChildModule(_cleanup_processes);
    return *module;
}

// The exit hook is in place as soon as the module is part of the program.
[[maybe_unused]] const bool exit_hook_registered = (children(), true);

bool is_set(const std::optional<std::string>& option) {
    return option && !option->empty();
}

// The member, or `fallback` when it is missing or, for "also when empty" fields, false.
const Json& get_or_empty(const Json& mapping, const char* key, const Json& fallback) {
    const Json& value = json_get(mapping, key, fallback);
    return support::py_truth(value) ? value : fallback;
}

// A text field; a missing or empty one reads as "".
std::string text_of(const Json& mapping, const char* key) {
    const Json& value = json_get(mapping, key, support::JSON_EMPTY_TEXT);
    return support::py_truth(value) ? py_str(value) : std::string();
}

// Deletes a file when it is there, ignoring a failure.
void remove_quietly(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        ::unlink(path.c_str());
    }
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> all_tool_names() {
    std::vector<std::string> names;
    for (const auto& [group, tools] : detail::TOOL_GROUP_MAP) {
        names.insert(names.end(), tools.begin(), tools.end());
    }
    return names;
}

}  // namespace

// ---- Process launcher and child registry -----------------------------------------------------

QM_CHILD_MODULE_DEFINITIONS(children());

// ---- Constants -------------------------------------------------------------------------------

namespace detail {

const support::Regex& RETRY_AFTER_RE = [] {
    const std::string space(support::PY_SPACE);
    static const support::Regex pattern("retry(?:" + space + "|-)*after(?::|" + space + ")+(\\d+)");
    return std::cref(pattern);
}();

const std::vector<std::string>& HARROW_FALLBACKS = [] {
    // As expanduser("~") finds it: $HOME, else the user's entry in the password database.
    std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    if (home.empty()) {
        if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
            home = entry->pw_dir;
        }
    }
    static const std::vector<std::string> places = {
        support::join({home.empty() ? "/" : home, ".harrow", "bin", "harrow"}),
        "/usr/local/bin/harrow",
        "/opt/homebrew/bin/harrow",
    };
    return std::cref(places);
}();

const std::vector<std::pair<ToolGroup, std::vector<std::string>>>& TOOL_GROUP_MAP = [] {
    static const std::vector<std::pair<ToolGroup, std::vector<std::string>>> map = {
        {ToolGroup::READER, {"read", "glob", "grep"}},
        {ToolGroup::WRITER, {"edit", "write"}},
        {ToolGroup::EXEC, {"bash"}},
        {ToolGroup::WEB, {"webfetch", "websearch"}},
        {ToolGroup::PARALLEL, {"task"}},
        {ToolGroup::INTERACTION, {}},
    };
    return std::cref(map);
}();

std::string config_text(const std::vector<MCPServer>& servers,
                        const std::vector<std::string>& disabled_tools) {
    Json document = Json::object();
    document["$schema"] = SCHEMA_URL;
    if (!servers.empty()) {
        Json mcp = Json::object();
        for (const MCPServer& server : servers) {
            Json entry = Json::object();
            if (!server.url.empty()) {
                entry["type"] = "remote";
                entry["url"] = server.url;
            } else {
                Json command = Json::array({server.command});
                for (const std::string& argument : server.args) {
                    command.push_back(argument);
                }
                entry["type"] = "local";
                entry["command"] = std::move(command);
                if (!server.env.empty()) {
                    entry["environment"] = server.env;
                }
            }
            // A repeated name keeps its first place and takes the later value, as a dict does.
            mcp[server.name] = std::move(entry);
        }
        document["mcp"] = std::move(mcp);
    }
    if (!disabled_tools.empty()) {
        Json tools = Json::object();
        for (const std::string& tool : disabled_tools) {
            tools[tool] = false;
        }
        document["tools"] = std::move(tools);
    }
    return support::dumps(document);
}

std::string write_config(const std::vector<MCPServer>& servers,
                         const std::vector<std::string>& disabled_tools) {
    return support::write_private_temp_file("tern_harrow_", ".json",
                                            config_text(servers, disabled_tools));
}

std::int64_t count_value(const Json& value) {
    if (!support::py_truth(value)) {
        return 0;
    }
    if (value.is_boolean()) {
        return 1;
    }
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw support::ValueError("token count too large: " + value.dump());
        }
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
            throw support::ValueError("token count too large: " + value.dump());
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        std::string text = support::strip(value.get<std::string>());
        const bool negative = !text.empty() && text.front() == '-';
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            text.erase(0, 1);
        }
        try {
            const std::int64_t parsed = support::int_of_digits(text);
            return negative ? -parsed : parsed;
        } catch (const support::ValueError&) {
            throw support::ValueError("invalid literal for int() with base 10: " +
                                      support::py_repr(value.get<std::string>()));
        }
    }
    throw support::TypeError(
        "int() argument must be a string, a bytes-like object or a real number, not '" +
        support::py_type_name(value) + "'");
}

double cost_value(const Json& value) {
    if (!support::py_truth(value)) {
        return 0.0;
    }
    if (value.is_boolean()) {
        return 1.0;
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        const std::string text = support::strip(value.get<std::string>());
        try {
            std::size_t used = 0;
            const double number = std::stod(text, &used);
            if (used == text.size()) {
                return number;
            }
        } catch (const std::exception&) {
        }
        throw support::ValueError("could not convert string to float: " +
                                  support::py_repr(value.get<std::string>()));
    }
    throw support::TypeError("float() argument must be a string or a real number, not '" +
                             support::py_type_name(value) + "'");
}

}  // namespace detail

// ---- Program lookup --------------------------------------------------------------------------

std::optional<std::string> _resolve_harrow_path(const std::vector<std::string>& fallbacks) {
    if (std::optional<std::string> found = support::which("harrow")) {
        return found;
    }
    for (const std::string& place : fallbacks) {
        struct stat info {};
        if (::stat(place.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(place.c_str(), X_OK) == 0) {
            return place;
        }
    }
    return std::nullopt;
}

std::string _find_harrow_binary(const std::vector<std::string>& fallbacks) {
    std::optional<std::string> path = _resolve_harrow_path(fallbacks);
    return is_set(path) ? *path : std::string("harrow");
}

// ---- Usage limits ----------------------------------------------------------------------------

std::optional<int> detect_harrow_usage_limit(std::string_view text) {
    const std::string lower = support::lower(text);
    if (lower.find("usagelimit") == std::string::npos &&
        lower.find("usage limit") == std::string::npos) {
        return std::nullopt;
    }
    const std::optional<support::Match> match = detail::RETRY_AFTER_RE.search(lower);
    if (!match) {
        return detail::DEFAULT_WAIT_MINUTES;
    }
    try {
        const std::int64_t minutes = support::int_of_digits(match->group(1)) / 60 + 1;
        if (minutes > std::numeric_limits<int>::max()) {
            return detail::DEFAULT_WAIT_MINUTES;
        }
        return std::max<int>(1, static_cast<int>(minutes));
    } catch (const support::ValueError&) {
        // A retry-after value too large to compute with.
        return detail::DEFAULT_WAIT_MINUTES;
    }
}

// ---- Session: state --------------------------------------------------------------------------

HarrowSession::HarrowSession(std::vector<MCPServer> mcp_servers, HarrowSessionOptions options) {
    _session_id = is_set(options.session_id) ? *options.session_id : support::uuid4_str();
    _model = std::move(options.model);
    _mcp_servers = std::move(mcp_servers);
    _system_prompt = std::move(options.system_prompt);
    _reasoning = std::move(options.reasoning);
    if (options.disabled_tools) {
        _disabled_tools = std::move(*options.disabled_tools);
    }
    _cwd = std::move(options.cwd);
    _created_at = support::utc_now_isoformat();
}

std::optional<std::string> HarrowSession::_ensure_config() {
    if (_mcp_servers.empty() && _disabled_tools.empty()) {
        return std::nullopt;
    }
    if (!_config_path) {
        _config_path = detail::write_config(_mcp_servers, _disabled_tools);
    }
    return _config_path;
}

Trajectory HarrowSession::trajectory() const {
    Json metadata = Json::object();
    if (is_set(_harrow_session_id)) {
        metadata["harrow_session_id"] = *_harrow_session_id;
    }
    return Trajectory{
        .agent = detail::AGENT_NAME,
        .model = _model.value_or(""),
        .session_id = _session_id,
        .created_at = _created_at,
        .system_prompt = _system_prompt.value_or(""),
        .reasoning = _reasoning.value_or(""),
        .mcp_servers = _mcp_servers,
        .turns = _turns,
        .usage = _total_usage,
        .duration_ms = _total_duration_ms,
        .metadata = std::move(metadata),
    };
}

Trajectory HarrowSession::end() {
    Trajectory taken = trajectory();
    if (is_set(_config_path)) {
        struct stat info {};
        if (::lstat(_config_path->c_str(), &info) == 0) {
            ::unlink(_config_path->c_str());  // a failure changes nothing for the caller
            _config_path.reset();
        }
    }
    return taken;
}

std::optional<int> HarrowSession::detect_usage_limit(const Turn& turn) {
    return detect_harrow_usage_limit(turn.result());
}

// ---- Session: events -------------------------------------------------------------------------

std::optional<UsageStats> HarrowSession::_process_event(const Json& event,
                                                        std::vector<ContentBlock>& blocks,
                                                        ToolBlocks& tool_blocks,
                                                        display::Display* display) {
    const Json& type = json_get(event, "type");
    const Json& program_session = json_get(event, "sessionID");
    if (!_harrow_session_id && program_session.is_string() &&
        !program_session.get_ref<const std::string&>().empty()) {
        _harrow_session_id = program_session.get<std::string>();
    }
    if (!type.is_string()) {
        return std::nullopt;
    }
    const Json& part = json_get(event, "part", support::JSON_EMPTY_OBJECT);

    if (type == "step_start") {
        _step_finished = false;
        return std::nullopt;
    }
    if (type == "text") {
        std::string text = text_of(part, "text");
        if (!text.empty()) {
            blocks.emplace_back(TextBlock{.text = std::move(text)});
            _child::announce_block(display, _logger, blocks.back());
        }
        return std::nullopt;
    }
    if (type == "reasoning") {
        std::string text = text_of(part, "text");
        const Json& metadata = get_or_empty(part, "metadata", support::JSON_EMPTY_OBJECT);
        if (text.empty()) {
            if (!metadata.is_object()) {
                throw support::PyError("AttributeError", "'" + support::py_type_name(metadata) +
                                                             "' object has no attribute 'values'");
            }
            for (const auto& [key, value] : metadata.items()) {
                if (value.is_object() && value.contains("reasoningEncryptedContent")) {
                    text = "[encrypted reasoning]";
                    break;
                }
            }
        }
        if (!text.empty()) {
            blocks.emplace_back(ThinkingBlock{.text = std::move(text)});
            _child::announce_block(display, _logger, blocks.back());
        }
        return std::nullopt;
    }
    if (type == "tool_use") {
        if (json_get(part, "type") != "tool") {
            return std::nullopt;
        }
        std::string call_id = text_of(part, "callID");
        if (call_id.empty()) {
            call_id = text_of(part, "id");
        }
        if (call_id.empty()) {
            call_id = support::uuid4_str();
        }
        const Json& state = get_or_empty(part, "state", support::JSON_EMPTY_OBJECT);
        const bool failed = json_get(state, "status") == "error";

        auto found = tool_blocks.find(call_id);
        if (found == tool_blocks.end()) {
            static const Json default_name = "tool";
            const Json& name = json_get(part, "tool", default_name);
            auto tool = models::make_tool_use(
                call_id, py_str(name), get_or_empty(state, "input", support::JSON_EMPTY_OBJECT));
            blocks.emplace_back(tool);
            found = tool_blocks.emplace(call_id, tool).first;
            _child::announce_block(display, _logger, blocks.back());
        }
        ToolUse& tool = *found->second;
        Json output = json_get(state, "output", support::JSON_EMPTY_TEXT);
        if (failed) {
            const Json& error = json_get(state, "error");
            if (error.is_object()) {
                output = error.contains("message") ? error["message"] : Json(support::dumps(error));
            } else if (support::py_truth(error)) {
                output = py_str(error);
            } else if (!support::py_truth(output)) {
                output = "tool call failed";
            }
        }
        tool.output = output.is_string() ? output.get<std::string>() : support::dumps(output);
        tool.is_error = failed;
        _child::announce_tool_result(display, _logger, tool);
        return std::nullopt;
    }
    if (type == "step_finish") {
        const Json& tokens = get_or_empty(part, "tokens", support::JSON_EMPTY_OBJECT);
        const Json& cache = get_or_empty(tokens, "cache", support::JSON_EMPTY_OBJECT);
        UsageStats usage{
            .input_tokens = detail::count_value(json_get(tokens, "input")),
            .output_tokens = detail::count_value(json_get(tokens, "output")) +
                             detail::count_value(json_get(tokens, "reasoning")),
            .cache_read_tokens = detail::count_value(json_get(cache, "read")),
            .cache_write_tokens = detail::count_value(json_get(cache, "write")),
            .cost_usd = detail::cost_value(json_get(part, "cost")),
        };
        if (usage.cost_usd == 0.0 && is_set(_model)) {
            usage.cost_usd = pricing::compute_cost(detail::AGENT_NAME, *_model, usage);
        }
        _step_finished = true;
        return usage;
    }
    if (type == "error") {
        const Json& error = json_get(event, "error");
        std::string message = "harrow error";
        if (error.is_object()) {
            const Json& text = json_get(error, "message");
            const Json& name = json_get(error, "name");
            message = support::py_truth(text)   ? py_str(text)
                      : support::py_truth(name) ? py_str(name)
                                                : support::dumps(error);
        } else if (support::py_truth(error)) {
            message = py_str(error);
        }
        if (detect_harrow_usage_limit(message)) {
            blocks.emplace_back(TextBlock{.text = message});
            _child::announce_block(display, _logger, blocks.back());
            _limit_recorded = true;
            return std::nullopt;
        }
        if (_logger) {
            _logger->error("harrow error: " + message);
        }
        throw support::RuntimeError("harrow error: " + message);
    }
    return std::nullopt;
}

// ---- Session: the turn -----------------------------------------------------------------------

std::vector<std::string> HarrowSession::_command_line(const std::string& prompt) const {
    std::vector<std::string> cmd = {_find_harrow_binary(), "run", "--format", "json",
                                    "--dangerously-skip-permissions"};
    if (is_set(_harrow_session_id)) {
        cmd.insert(cmd.end(), {"--session", *_harrow_session_id});
    }
    if (is_set(_model)) {
        cmd.insert(cmd.end(), {"--model", *_model});
    }
    if (is_set(_reasoning)) {
        cmd.insert(cmd.end(), {"--variant", *_reasoning});
    }
    cmd.push_back("--thinking");
    cmd.push_back(prompt);
    return cmd;
}

Turn HarrowSession::send(const std::string& message) {
    const std::shared_ptr<display::Display> display = display::get_global_display();
    const bool first_turn = !_has_sent;
    _child::announce_send(
        display.get(), _logger,
        logger::Metadata{
            .agent = detail::AGENT_NAME, .model = _model.value_or(""), .session = _session_id},
        first_turn, message);

    const std::string prompt =
        first_turn && is_set(_system_prompt) ? *_system_prompt + "\n\n" + message : message;
    const std::vector<std::string> cmd = _command_line(prompt);
    LaunchOptions launch_options{.input = std::nullopt, .cwd = _cwd};
    // Set in the child's environment only: the host's own is never changed.
    if (std::optional<std::string> config_path = _ensure_config()) {
        launch_options.env["HARROW_CONFIG"] = *config_path;
    }

    std::vector<ContentBlock> blocks;
    ToolBlocks tool_blocks;
    UsageStats usage;
    _step_finished = false;
    _limit_recorded = false;
    const std::int64_t start_ms = now_ms();

    // Read at every launch: another module may have replaced the launcher since.
    const Launcher launch = get_launcher();
    std::shared_ptr<ChildHandle> child;
    try {
        child = launch(cmd, launch_options);
    } catch (const support::FileNotFoundError&) {
        throw support::RuntimeError("harrow CLI not found. Install it from " +
                                    std::string(detail::SITE_URL) +
                                    " or make sure the binary is on PATH.");
    }
    const _child::Registered registered(children().registry, child);

    try {
        _child::LineLoopResult output = _child::read_event_lines(
            *child,
            [&](const Json& event) {
                if (std::optional<UsageStats> step =
                        _process_event(event, blocks, tool_blocks, display.get())) {
                    usage = usage + *step;
                }
            },
            blocks, _step_callback);
        const std::string stderr_text = child->stderr_text();
        const int returncode = child->wait();
        _last_raw_output = std::move(output.raw_output);
        if (!_step_finished && !_limit_recorded) {
            throw support::RuntimeError(
                "harrow CLI exited with code " + std::to_string(returncode) +
                (returncode == 0 ? " before completing the turn: " : ": ") + stderr_text);
        }
    } catch (...) {
        child->kill();
        child->wait();
        throw;
    }

    _has_sent = true;
    Turn turn{.input = message,
              .output = std::move(blocks),
              .usage = usage,
              .duration_ms = now_ms() - start_ms};
    _child::announce_turn_end(display.get(), _logger, turn);
    _turns.push_back(turn);
    _total_usage = _total_usage + turn.usage;
    _total_duration_ms = support::saturating_add(_total_duration_ms, turn.duration_ms);
    return turn;
}

// ---- Provider --------------------------------------------------------------------------------

std::optional<std::string> HarrowProvider::find_binary() const {
    return _resolve_harrow_path();
}

health::AuthSignal HarrowProvider::check_auth() const {
    return health::harrow_auth_signal();
}

std::optional<std::string> HarrowProvider::resolve_model(ModelTier tier) const {
    return config::get_model(detail::AGENT_NAME, tier);
}

Json HarrowProvider::resolve_tool_restrictions(ToolGroup tools) const {
    if (tools == ToolGroup::ALL) {
        return Json::object();
    }
    if (!tools) {
        throw support::ValueError("ToolGroup must not be empty — at least one group is required.");
    }
    std::vector<std::string> disabled;
    for (const auto& [group, names] : detail::TOOL_GROUP_MAP) {
        if (!(tools & group)) {
            disabled.insert(disabled.end(), names.begin(), names.end());
        }
    }
    Json options = Json::object();
    if (!disabled.empty()) {
        options["disabled_tools"] = disabled;
    }
    return options;
}

Json HarrowProvider::_limit_probe_kwargs() const {
    return Json{{"disabled_tools", all_tool_names()}};
}

std::unique_ptr<provider::ProviderSession> HarrowProvider::start_session(
    const std::vector<MCPServer>& mcp_servers, const provider::SessionOptions& options) const {
    warn_unknown_options(options);
    return std::make_unique<HarrowSession>(
        mcp_servers, HarrowSessionOptions{
                         .model = options.model,
                         .system_prompt = options.system_prompt,
                         .session_id = options.session_id,
                         .reasoning = options.reasoning,
                         .disabled_tools = options.get_text_list("disabled_tools"),
                         .cwd = resolve_cwd(options.cwd),
                     });
}

std::optional<std::string> HarrowProvider::resume_key_from_trajectory(
    const Trajectory& trajectory) const {
    const Json& key = json_get(trajectory.metadata, "harrow_session_id");
    return key.is_null() ? std::nullopt : std::optional(py_str(key));
}

std::unique_ptr<provider::ProviderSession> HarrowProvider::resume_session(
    const std::vector<MCPServer>& mcp_servers, const std::string& session_id,
    const std::string& resume_key, const Trajectory* trajectory,
    const provider::SessionOptions& options) const {
    warn_unknown_options(options);
    std::optional<std::string> model = options.model;
    if (!is_set(model)) {
        model = trajectory != nullptr ? std::optional(trajectory->model) : std::nullopt;
    }
    std::optional<std::string> system_prompt;
    std::optional<std::string> reasoning;
    if (trajectory != nullptr && !trajectory->system_prompt.empty()) {
        system_prompt = trajectory->system_prompt;
    }
    if (trajectory != nullptr && !trajectory->reasoning.empty()) {
        reasoning = trajectory->reasoning;
    }
    auto session = std::make_unique<HarrowSession>(
        mcp_servers, HarrowSessionOptions{
                         .model = std::move(model),
                         .system_prompt = std::move(system_prompt),
                         .session_id = session_id,
                         .reasoning = std::move(reasoning),
                         .disabled_tools = options.get_text_list("disabled_tools"),
                         .cwd = resolve_cwd(options.cwd),
                     });
    session->_harrow_session_id = resume_key;
    session->_has_sent = true;
    if (trajectory != nullptr) {
        session->_restore_from_trajectory(*trajectory);
    }
    return session;
}

InteractiveResult HarrowProvider::start_interactive(const std::string& initial_prompt,
                                                    const std::vector<MCPServer>& mcp_servers,
                                                    std::size_t capture_bytes,
                                                    const provider::SessionOptions& options) const {
    std::vector<std::string> cmd = {_find_harrow_binary(), "run", "--interactive"};
    if (is_set(options.model)) {
        cmd.insert(cmd.end(), {"--model", *options.model});
    }
    if (is_set(options.reasoning)) {
        cmd.insert(cmd.end(), {"--variant", *options.reasoning});
    }
    const bool skip_permissions = !options.extra.contains("dangerously_skip_permissions") ||
                                  support::py_truth(options.extra["dangerously_skip_permissions"]);
    if (skip_permissions) {
        cmd.push_back("--dangerously-skip-permissions");
    }
    const std::vector<std::string> disabled =
        options.get_text_list("disabled_tools").value_or(std::vector<std::string>{});
    std::optional<std::string> config_path;
    std::map<std::string, std::string> env;
    if (!mcp_servers.empty() || !disabled.empty()) {
        config_path = detail::write_config(mcp_servers, disabled);
        env["HARROW_CONFIG"] = *config_path;
    }
    cmd.push_back(initial_prompt);

    const auto cleanup = [config_path] {
        if (config_path) {
            remove_quietly(*config_path);
        }
    };
    try {
        return _pty::drive_interactive_pty(
            cmd, _pty::DriveOptions{.env = env,
                                    .cwd = resolve_cwd(options.cwd),
                                    .capture_bytes = static_cast<std::int64_t>(capture_bytes),
                                    .on_exit = cleanup});
    } catch (...) {
        // The driver calls the hook only once the program has started; a run that failed
        // before (a bad folder, a terminal it cannot use) must not leave the file behind.
        cleanup();
        throw;
    }
}

void register_provider() {
    provider::register_provider(detail::AGENT_NAME,
                                [] { return std::make_unique<HarrowProvider>(); });
}

}  // namespace quillmere::tern::providers::harrow
