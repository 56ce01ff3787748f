/*
 * Runs each turn of a conversation as a new `harrow run --format json` child and builds the turn
 * from the JSON events it prints. send prepares the command line and an optional config file, then
 * passes each event to _process_event, which appends content blocks, fills in tool results and
 * returns the usage of a finished step for send to add up. Two flags set by the events,
 * _step_finished and _limit_recorded, decide after the child's end whether the turn is recorded or
 * raises. The first session id seen is kept on the session, so the next command line resumes it.
 * The provider half reuses the same lookup and config text for interactive runs.
 */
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
#include "tern/pricing.hpp"

namespace quillmere::tern::providers::harrow {

namespace {

using support::json_get;
using support::py_str;

// Made on first use and deliberately not deleted: the exit hook may still need the registry while
// other static objects are being destroyed. Reaching it through a function also makes it usable
// from other static initialisers.
_child::ChildModule& children() {
    static auto* module = new _child::ChildModule(_cleanup_processes);
    return *module;
}

// The exit hook is in place as soon as the module is part of the program.
[[maybe_unused]] const bool exit_hook_registered = (children(), true);

using provider::is_set;

// The member, or `fallback` when it is missing or, for "also when empty" fields, false.
const Json& get_or_empty(const Json& mapping, const char* key, const Json& fallback) {
    // The result can be a reference to `fallback` itself, so callers must pass one that outlives
    // the use; a temporary would dangle. Null, 0, "" and {} are replaced just as a missing member
    // is.
    const Json& value = json_get(mapping, key, fallback);
    return support::py_truth(value) ? value : fallback;
}

// A text field; a missing or empty one reads as "".
std::string text_of(const Json& mapping, const char* key) {
    // A value that is not text is converted, so 5 reads as "5", while null, 0 and false read as
    // "".
    const Json& value = json_get(mapping, key, support::JSON_EMPTY_TEXT);
    return support::py_truth(value) ? py_str(value) : std::string();
}

// Milliseconds since the epoch; send uses just the difference between two readings.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- Process launcher and child registry -----------------------------------------------------

QM_CHILD_MODULE_DEFINITIONS(children());

// ---- Constants -------------------------------------------------------------------------------

namespace detail {

// The lambda returns std::cref so that the name binds to the static object; returning `pattern`
// directly would yield a copy.
const support::Regex& RETRY_AFTER_RE = [] {
    const std::string space(support::PY_SPACE);
    // Between "retry" and "after" spaces and hyphens are optional, but at least one colon or space
    // must precede the digits: "retry-after: 120" and "retryafter 120" both give 120 in group 1,
    // "retry-after=120" does not match. The pattern is lower case, so the caller lower-cases the
    // text first.
    static const support::Regex pattern("retry(?:" + space + "|-)*after(?::|" + space + ")+(\\d+)");
    return std::cref(pattern);
}();

// Computed once while the program starts, so a later change of HOME has no effect on the list. The
// order is the search order.
const std::vector<std::string>& HARROW_FALLBACKS = [] {
    // As expanduser("~") finds it: $HOME, else the user's entry in the password database.
    std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    // An empty HOME counts as unset. When the password database gives nothing either, the first
    // place becomes /.harrow/bin/harrow.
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

// The program's tool names behind each group, read both for restricting a session and for the
// limit probe. INTERACTION maps to an empty list because no tool name is tied to it here.
const provider::ToolGroupMap& TOOL_GROUP_MAP = [] {
    static const provider::ToolGroupMap map = {
        {ToolGroup::READER, {"read", "glob", "grep"}},
        {ToolGroup::WRITER, {"edit", "write"}},
        {ToolGroup::EXEC, {"bash"}},
        {ToolGroup::WEB, {"webfetch", "websearch"}},
        {ToolGroup::PARALLEL, {"task"}},
        {ToolGroup::INTERACTION, {}},
    };
    return std::cref(map);
}();

// The JSON document the program reads through HARROW_CONFIG. Sessions and interactive runs both
// use it, so a change here reaches both. The "mcp" and "tools" sections are left out when they
// would be empty.
std::string config_text(const std::vector<MCPServer>& servers,
                        const std::vector<std::string>& disabled_tools) {
    Json document = Json::object();
    document["$schema"] = SCHEMA_URL;
    if (!servers.empty()) {
        Json mcp = Json::object();
        for (const MCPServer& server : servers) {
            Json entry = Json::object();
            // A non-empty url decides the kind: such a server is written as remote, and its
            // command, arguments and environment are not written.
            if (!server.url.empty()) {
                entry["type"] = "remote";
                entry["url"] = server.url;
            } else {
                // The program and its arguments share one array, so command "srv" with arguments
                // "-p" and "80" becomes ["srv", "-p", "80"].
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
            // Tools are listed only to switch them off; a name given twice still yields one
            // member.
            tools[tool] = false;
        }
        document["tools"] = std::move(tools);
    }
    return support::dumps(document);
}

// Converts a token count by the rules of Python's int(): null, "" and other false values give 0,
// 12.9 gives 12, " -7 " gives -7. Text that is not a whole number raises ValueError, and a
// non-empty list or object raises TypeError.
std::int64_t count_value(const Json& value) {
    if (!support::py_truth(value)) {
        return 0;
    }
    // False has already returned 0 above, so a boolean here is true.
    if (value.is_boolean()) {
        return 1;
    }
    // Must come before the signed test, which also accepts unsigned values: one above INT64_MAX
    // would otherwise wrap to a negative count.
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
        // The bound lies a little below 2^63 (about 9.223e18), so the cast below stays in range;
        // casting a larger value would be undefined behaviour. NaN and infinity are refused here
        // too.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
            throw support::ValueError("token count too large: " + value.dump());
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        std::string text = support::strip(value.get<std::string>());
        // The sign is taken off before the digits are parsed and applied again to the result.
        const bool negative = !text.empty() && text.front() == '-';
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            text.erase(0, 1);
        }
        try {
            const std::int64_t parsed = support::int_of_digits(text);
            return negative ? -parsed : parsed;
        } catch (const support::ValueError&) {
            // Raised again with the text as it arrived, before stripping and removal of the sign,
            // so the message shows what the program sent.
            throw support::ValueError("invalid literal for int() with base 10: " +
                                      support::py_repr(value.get<std::string>()));
        }
    }
    throw support::TypeError(
        "int() argument must be a string, a bytes-like object or a real number, not '" +
        support::py_type_name(value) + "'");
}

// The counterpart of count_value for money, by the rules of Python's float(): false values give
// 0.0, numbers pass through, and text must be a number as a whole.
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
            // std::stod stops at the first character it cannot use, so "1.5usd" would read as 1.5;
            // comparing the length used rejects it. Its own exceptions are swallowed below so that
            // both cases end in the same ValueError.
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
    // The PATH has priority; the fixed places are tried in order only when it holds no such
    // program.
    if (std::optional<std::string> found = support::which("harrow")) {
        return found;
    }
    for (const std::string& place : fallbacks) {
        struct stat info {};
        // A directory can pass the X_OK test as well, hence the check for a regular file. stat
        // follows symbolic links, so a link to an executable file is accepted.
        if (::stat(place.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(place.c_str(), X_OK) == 0) {
            return place;
        }
    }
    return std::nullopt;
}

std::string _find_harrow_binary(const std::vector<std::string>& fallbacks) {
    // Without a find the bare name is used, so a command line can still be built and the absence
    // shows when the child is started.
    std::optional<std::string> path = _resolve_harrow_path(fallbacks);
    return is_set(path) ? *path : std::string("harrow");
}

// ---- Usage limits ----------------------------------------------------------------------------

std::optional<int> detect_harrow_usage_limit(std::string_view text) {
    // Both the joined spelling, as in an error name, and the two-word phrase count. Text with
    // neither is no limit, even if it contains a retry-after value.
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
        // Seconds become minutes, rounded so that the wait is longer than the time named: 59 gives
        // 1, 60 gives 2, 150 gives 3.
        const std::int64_t minutes = support::int_of_digits(match->group(1)) / 60 + 1;
        // Checked while still 64 bits wide, because narrowing an oversized value to int would give
        // a wrong wait.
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

HarrowSession::HarrowSession(std::vector<MCPServer> mcp_servers,
                             provider::CommonSessionOptions options, HarrowSessionOptions own)
    : HeadlessSession(children(), std::move(mcp_servers), std::move(options)) {
    // Without the option the member keeps its initial value; an empty list given explicitly is
    // taken over.
    if (own.disabled_tools) {
        _disabled_tools = std::move(*own.disabled_tools);
    }
}

// A file is wanted only when there are servers or disabled tools to write. With none, send leaves
// HARROW_CONFIG out of the variables it sets for the child.
std::optional<std::string> HarrowSession::_ensure_config() {
    return ensure_config_file(
        _config_path, !_mcp_servers.empty() || !_disabled_tools.empty(), "tern_harrow_",
        [this] { return detail::config_text(_mcp_servers, _disabled_tools); });
}

Trajectory HarrowSession::trajectory() const {
    Json metadata = Json::object();
    // The key is left out, not set to null, until a session id is known.
    if (is_set(_harrow_session_id)) {
        metadata["harrow_session_id"] = *_harrow_session_id;
    }
    return make_trajectory(detail::AGENT_NAME, std::move(metadata));
}

std::optional<int> HarrowSession::detect_usage_limit(const Turn& turn) {
    return detect_harrow_usage_limit(turn.result());
}

// ---- Session: events -------------------------------------------------------------------------

std::optional<UsageStats> HarrowSession::_process_event(Json event,
                                                        std::vector<ContentBlock>& blocks,
                                                        ToolBlocks& tool_blocks,
                                                        display::Display* display) {
    // These are references into `event`, which therefore has to stay in place until the handler
    // returns.
    const Json& type = json_get(event, "type");
    const Json& program_session = json_get(event, "sessionID");
    // The first id wins and later ones are ignored, so an id set by a resume is kept. This stands
    // before the type check, so an event of an unknown or missing type can supply it too.
    if (!_harrow_session_id && program_session.is_string() &&
        !program_session.get_ref<const std::string&>().empty()) {
        _harrow_session_id = program_session.get<std::string>();
    }
    if (!type.is_string()) {
        return std::nullopt;
    }
    const Json& part = json_get(event, "part", support::JSON_EMPTY_OBJECT);

    if (type == "step_start") {
        // A turn can have several steps, and the flag speaks for the latest: start, finish, start
        // and then the child's end leaves it false, so send treats the turn as incomplete.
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
        // Reasoning can arrive without readable text. If some metadata entry is an object holding
        // encrypted content, a placeholder block records that reasoning took place; otherwise no
        // block is added.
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
        // A fresh id keeps calls that carry none apart; under a shared empty key the second would
        // overwrite the first one's result.
        if (call_id.empty()) {
            call_id = support::uuid4_str();
        }
        const Json& state = get_or_empty(part, "state", support::JSON_EMPTY_OBJECT);
        const bool failed = json_get(state, "status") == "error";

        auto found = tool_blocks.find(call_id);
        // An event for a call already seen in this turn updates its ToolUse and adds no second
        // block.
        if (found == tool_blocks.end()) {
            // Static because json_get may hand back a reference to it.
            static const Json default_name = "tool";
            const Json& name = json_get(part, "tool", default_name);
            auto tool = models::make_tool_use(
                call_id, py_str(name), get_or_empty(state, "input", support::JSON_EMPTY_OBJECT));
            // The block and the map entry share one ToolUse, so the output and error flag set
            // below appear in the block already added.
            blocks.emplace_back(tool);
            found = tool_blocks.emplace(call_id, tool).first;
            _child::announce_block(display, _logger, blocks.back());
        }
        ToolUse& tool = *found->second;
        // The output text is moved out of the event, which this handler owns.
        Json* text = nullptr;
        // `part` and `state` are read-only views, so the path is walked again through mutable
        // pointers. A failed call leaves `text` null and takes the branch that looks at the error.
        if (Json* part_member = failed ? nullptr : support::json_member(event, "part")) {
            if (Json* state_member = support::json_member(*part_member, "state")) {
                text = support::json_member(*state_member, "output");
            }
        }
        if (text != nullptr && text->is_string()) {
            tool.output = support::take_string(*text);
        } else {
            Json output = json_get(state, "output", support::JSON_EMPTY_TEXT);
            if (failed) {
                // For a failed call the error's message comes first, then the whole error object
                // as JSON, or the error as text when it is no object. With no error given the
                // call's output is kept, and a fixed text stands in if that is empty as well.
                const Json& error = json_get(state, "error");
                if (error.is_object()) {
                    output =
                        error.contains("message") ? error["message"] : Json(support::dumps(error));
                } else if (support::py_truth(error)) {
                    output = py_str(error);
                } else if (!support::py_truth(output)) {
                    output = "tool call failed";
                }
            }
            // Output that is not text, such as {"a": 1}, is stored as its JSON.
            tool.output = output.is_string() ? output.get<std::string>() : support::dumps(output);
        }
        tool.is_error = failed;
        _child::announce_tool_result(display, _logger, tool);
        return std::nullopt;
    }
    if (type == "step_finish") {
        const Json& tokens = get_or_empty(part, "tokens", support::JSON_EMPTY_OBJECT);
        const Json& cache = get_or_empty(tokens, "cache", support::JSON_EMPTY_OBJECT);
        // Usage of this one step. Reasoning tokens count as output: output 100 with reasoning 40
        // gives 140.
        UsageStats usage{
            .input_tokens = detail::count_value(json_get(tokens, "input")),
            .output_tokens = detail::count_value(json_get(tokens, "output")) +
                             detail::count_value(json_get(tokens, "reasoning")),
            .cache_read_tokens = detail::count_value(json_get(cache, "read")),
            .cache_write_tokens = detail::count_value(json_get(cache, "write")),
            .cost_usd = detail::cost_value(json_get(part, "cost")),
        };
        // A cost reported by the program is kept. The price tables fill in when it is zero or
        // missing, and without a model the cost stays 0.
        if (usage.cost_usd == 0.0 && is_set(_model)) {
            usage.cost_usd = pricing::compute_cost(detail::AGENT_NAME, *_model, usage);
        }
        // Set after the conversions above, so a malformed count that raises does not leave the
        // step marked as finished.
        _step_finished = true;
        return usage;
    }
    if (type == "error") {
        const Json& error = json_get(event, "error");
        std::string message = "harrow error";
        if (error.is_object()) {
            const Json& text = json_get(error, "message");
            const Json& name = json_get(error, "name");
            // The most specific text available is taken: the message, then the name, then the
            // whole error as JSON.
            message = support::py_truth(text)   ? py_str(text)
                      : support::py_truth(name) ? py_str(name)
                                                : support::dumps(error);
        } else if (support::py_truth(error)) {
            message = py_str(error);
        }
        // A usage limit does not raise: its message becomes a text block of the turn and the flag
        // lets send return that turn, so the caller can examine it for the wait. Any other error
        // ends the turn with an exception.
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
    // Events of other types are ignored, so an unfamiliar kind does not fail the turn.
    return std::nullopt;
}

// ---- Session: the turn -----------------------------------------------------------------------

std::vector<std::string> HarrowSession::_command_line(const std::string& prompt) const {
    std::vector<std::string> cmd = {_find_harrow_binary(), "run", "--format", "json",
                                    "--dangerously-skip-permissions"};
    // Absent on a new conversation's first turn; from then on the stored id makes the program
    // continue the same session.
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
    // The prompt is the last argument, as one string; send accordingly gives the child no standard
    // input.
    cmd.push_back(prompt);
    return cmd;
}

Turn HarrowSession::send(const std::string& message) {
    // The shared pointer is held for the whole turn because the calls below receive a raw pointer
    // to the display.
    const std::shared_ptr<display::Display> display = display::get_global_display();
    announce_send(detail::AGENT_NAME, message, display.get());
    const std::vector<std::string> cmd = _command_line(prompt_with_system_prompt(message));
    LaunchOptions launch_options{.input = std::nullopt, .cwd = _cwd};
    // Set in the child's environment only: the host's own is never changed.
    if (std::optional<std::string> config_path = _ensure_config()) {
        launch_options.env["HARROW_CONFIG"] = *config_path;
    }

    std::vector<ContentBlock> blocks;
    ToolBlocks tool_blocks;
    UsageStats usage;
    // Both flags must be cleared for each turn. Left over from an earlier one, they would make a
    // child that printed nothing look successful.
    _step_finished = false;
    _limit_recorded = false;
    const std::int64_t start_ms = now_ms();

    const ChildRun run = run_child(
        cmd, launch_options,
        "harrow CLI not found. Install it from " + std::string(detail::SITE_URL) +
            " or make sure the binary is on PATH.",
        [&](Json& event) {
            if (std::optional<UsageStats> step =
                    _process_event(std::move(event), blocks, tool_blocks, display.get())) {
                // Each finished step reports its own figures, so they are added: steps with 1000
                // and 200 input tokens make 1200 for the turn.
                usage = usage + *step;
            }
        },
        blocks);
    // The events decide, not the exit status: a child that ends with code 1 after its last step
    // finished still yields a turn, while code 0 without a finished step or a recorded limit
    // raises.
    if (!_step_finished && !_limit_recorded) {
        throw support::RuntimeError(
            "harrow CLI exited with code " + std::to_string(run.returncode) +
            (run.returncode == 0 ? " before completing the turn: " : ": ") + run.stderr_text);
    }
    // The duration is wall time around the child's whole run, its start and exit included.
    return record_turn(message, std::move(blocks), usage, now_ms() - start_ms, display.get());
}

// ---- Provider --------------------------------------------------------------------------------

std::optional<std::string> HarrowProvider::find_binary() const {
    // Unlike _find_harrow_binary this gives none when the program is missing, so callers can tell.
    return _resolve_harrow_path();
}

health::AuthSignal HarrowProvider::check_auth() const {
    return health::harrow_auth_signal();
}

Json HarrowProvider::resolve_tool_restrictions(ToolGroup tools) const {
    // The result uses the same "disabled_tools" key that own_options and start_interactive read
    // back.
    return _deny_list(tools, detail::TOOL_GROUP_MAP, "disabled_tools");
}

Json HarrowProvider::_limit_probe_kwargs() const {
    return _deny_all(detail::TOOL_GROUP_MAP, "disabled_tools");
}

HarrowSessionOptions HarrowProvider::own_options(const provider::SessionOptions& options) const {
    return HarrowSessionOptions{.disabled_tools = options.get_text_list("disabled_tools")};
}

void HarrowProvider::resumed(HarrowSession& session, const std::string& resume_key,
                             const Trajectory* /*trajectory*/) const {
    // Enough to resume: the next command line passes this id, and _process_event does not replace
    // it. The stored trajectory is not needed because usage comes per step, not as a running
    // total.
    session._harrow_session_id = resume_key;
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
    // Permission prompts are skipped unless the option is present and false, whereas the command
    // line of send has the flag in every case.
    const bool skip_permissions = !options.extra.contains("dangerously_skip_permissions") ||
                                  support::py_truth(options.extra["dangerously_skip_permissions"]);
    if (skip_permissions) {
        cmd.push_back("--dangerously-skip-permissions");
    }
    const std::vector<std::string> disabled =
        options.get_text_list("disabled_tools").value_or(std::vector<std::string>{});
    // Lives until the program has ended, also when the run fails before it starts.
    std::optional<support::TempFile> config;
    std::map<std::string, std::string> env;
    if (!mcp_servers.empty() || !disabled.empty()) {
        config.emplace("tern_harrow_", ".json", detail::config_text(mcp_servers, disabled));
        env["HARROW_CONFIG"] = config->path();
    }
    // Added last and unconditionally, so an empty prompt is passed as an empty argument.
    cmd.push_back(initial_prompt);
    return _pty::drive_interactive_pty(
        cmd, _pty::DriveOptions{.env = env,
                                .cwd = resolve_cwd(options.cwd),
                                .capture_bytes = static_cast<std::int64_t>(capture_bytes),
                                .on_exit = [&config] { config.reset(); }});
}

void register_provider() {
    // A factory is registered, not an instance: each call of it makes a new provider.
    provider::register_provider(detail::AGENT_NAME,
                                [] { return std::make_unique<HarrowProvider>(); });
}

}  // namespace quillmere::tern::providers::harrow
