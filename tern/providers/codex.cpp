/*
 * Drives the codex command line program as a chat provider. A session turns each message into one
 * child process run: send builds the arguments, feeds the prompt in as input, and hands every JSON
 * event the child reports to _process_event, which fills the turn's blocks and tool results. Token
 * figures arrive as thread totals, so the session keeps the last known totals and records the
 * difference per turn. Usage limit messages end a turn normally, while other failures are thrown.
 * The provider half maps tool groups to sandbox modes, restores resumed threads and starts the
 * interactive terminal program.
 */
#include "tern/providers/codex.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/misc.hpp"
#include "support/text.hpp"
#include "tern/_pty.hpp"
#include "tern/pricing.hpp"

namespace quillmere::tern::providers::codex {

namespace {

using support::json_get;
using support::py_str;

const support::Logger& module_logger() {
    return support::get_logger("quillmere.tern.providers.codex");
}

// ---- Process launcher, registry and the MCP step ----

_child::ChildModule& children() {
    // Allocated once and never deleted, so the registry is still usable by code that runs while
    // the program exits. A plain static object could be destroyed before the cleanup that needs
    // it.
    static auto* module = new _child::ChildModule(_cleanup_processes);
    return *module;
}

// The exit hook is in place as soon as the module is part of the program.
[[maybe_unused]] const bool exit_hook_registered = (children(), true);

std::vector<std::string> default_mcp_config_args(const CodexSession& session) {
    return _build_mcp_config_args(session._mcp_servers);
}

// The replaceable step that yields the MCP arguments of a session, shared by all sessions in the
// process. Reads and writes of step go through get_mcp_config_args and set_mcp_config_args, which
// hold the lock.
struct McpStepSlot {
    std::mutex lock;
    CodexSession::McpConfigArgs step = default_mcp_config_args;
};

McpStepSlot& mcp_step_slot() {
    static auto* slot = new McpStepSlot();
    return *slot;
}

// ---- Small readers ----

using provider::is_set;

// An unset sandbox counts the same as NO_SANDBOX. Both make the command builders pass the bypass
// flag, so a caller that wants confinement has to name a mode.
bool sandboxed(const std::optional<std::string>& sandbox) {
    return sandbox && *sandbox != detail::NO_SANDBOX;
}

// A usage count as the program reports it; null or missing reads as 0.
std::int64_t count_of(const Json& usage, const char* key) {
    const Json& value = json_get(usage, key, support::JSON_ZERO);
    return _child::usage_count(value, key, module_logger(), "codex");
}

// The figure of this turn: the growth since the thread's previous completed turn; a figure that
// went down (a new thread, a program that counts per turn after all) is taken as it is.
std::int64_t growth(std::int64_t now, std::int64_t before) {
    // With 1200 before and 1500 now the turn used 300. With 1200 before and 400 now the difference
    // would be negative, so 400 itself is returned.
    return now >= before ? now - before : now;
}

// A text the event handling reads from an item; null or missing reads as empty.
std::string text_of(const Json& item, const char* key) {
    const Json& value = json_get(item, key, support::JSON_EMPTY_TEXT);
    return value.is_null() ? std::string() : py_str(value);
}

// The lines of the turn's output that are not JSON events, for the failure detail.
std::string failure_detail(const std::string& stderr_text, const std::string& raw_output) {
    std::vector<std::string> parts;
    const std::string error_text = support::strip(stderr_text);
    if (!error_text.empty()) {
        parts.push_back(error_text);
    }
    std::size_t start = 0;
    // The bound is <= because start is set to one past each line end. For "a\nb" (size 3) start
    // goes 0, 2, 4, and 4 ends the loop. The empty check keeps an empty output from making a
    // pointless pass.
    while (start <= raw_output.size() && !raw_output.empty()) {
        std::size_t end = raw_output.find('\n', start);
        if (end == std::string::npos) {
            end = raw_output.size();
        }
        const std::string line =
            support::strip(std::string_view(raw_output).substr(start, end - start));
        // A line counts as an event by its first character alone; it is not parsed here. Blank
        // lines are dropped so that the joined detail has no empty parts between the separators.
        if (!line.empty() && line.front() != '{') {
            parts.push_back(line);
        }
        start = end + 1;
    }
    return support::join(parts, "; ");
}

// Keyed by the first three letters in lower case, the form to which _parse_codex_reset_minutes
// cuts the matched month.
const std::vector<std::pair<std::string_view, unsigned>>& month_names() {
    static const std::vector<std::pair<std::string_view, unsigned>> names = {
        {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},  {"may", 5},  {"jun", 6},
        {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
    return names;
}

}  // namespace

// ---- Process launcher and child registry -----------------------------------------------------

QM_CHILD_MODULE_DEFINITIONS(children());

// ---- Constants -------------------------------------------------------------------------------

namespace detail {

// Matches messages such as "Reconnecting... 2/5", which _handle_failure logs and lets pass. The
// pattern lives in a static inside the lambda, so the reference bound here stays valid after the
// lambda returns.
const support::Regex& TRANSIENT_STREAM_ERROR_RE = [] {
    static const support::Regex pattern("^Reconnecting\\.{3}" + std::string(support::PY_SPACE) +
                                        "+\\d+/\\d+");
    return std::cref(pattern);
}();

// Groups 1 to 3 are month, day and year, groups 4 to 6 hour, minute and AM/PM. The date part is
// optional as a whole: "try again at 3:45 PM" leaves groups 1 to 3 unmatched, and the parser tests
// group 1 to tell the two forms apart.
const support::Regex& CODEX_LIMIT_RE = [] {
    const std::string space(support::PY_SPACE);
    static const support::Regex pattern(
        "try again at" + space + "+(?:(Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|May|" +
            "June?|July?|Aug(?:ust)?|Sep(?:t(?:ember)?)?|Oct(?:ober)?|Nov(?:ember)?|" +
            "Dec(?:ember)?)" + space + "+(\\d{1,2})(?:st|nd|rd|th)?," + space + "*(\\d{4})" +
            space + "+)?(\\d{1,2}):(\\d{2})" + space + "*(AM|PM)",
        support::IGNORECASE);
    return std::cref(pattern);
}();

// Quotes text as a TOML basic string, so a value with quotes, backslashes or line breaks stays one
// string in a -c override. For example, a"b becomes "a\"b" with the outer quotes included.
std::string toml_string(std::string_view text) {
    std::string quoted = "\"";
    quoted.reserve(text.size() + 2);
    for (const char c : text) {
        // The range test needs the unsigned value. Where char is signed, bytes of 0x80 and above
        // are negative and would pass as smaller than 0x20, so UTF-8 text would be torn into
        // escapes instead of being copied through.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\b':
                quoted += "\\b";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\f':
                quoted += "\\f";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04X", byte);
                    quoted += escape;
                } else {
                    quoted += c;
                }
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace detail

// ---- Configuration overrides -----------------------------------------------------------------

std::vector<std::string> _build_extra_config_args(const Json& extra) {
    std::vector<std::string> args;
    if (extra.is_null()) {
        return args;
    }
    if (!extra.is_object()) {
        throw support::TypeError("extra_config must be a mapping, not '" +
                                 support::py_type_name(extra) + "'");
    }
    // Each entry becomes two arguments, with the value written as JSON: {"a": true} gives -c and
    // a=true. Keys go in unquoted, so a dotted key keeps its dots.
    for (const auto& [key, value] : extra.items()) {
        args.push_back("-c");
        args.push_back(key + "=" + support::dumps(value));
    }
    return args;
}

// A server with a url is described by that url alone, and its command and args are ignored.
// Otherwise the command is written, with args only when there are some. A server named docs with
// command srv gives mcp_servers.docs.command="srv" and then mcp_servers.docs.required=true, each
// after its own -c.
std::vector<std::string> _build_mcp_config_args(const std::vector<MCPServer>& mcp_servers) {
    std::vector<std::string> args;
    for (const MCPServer& server : mcp_servers) {
        const std::string prefix = "mcp_servers." + server.name + ".";
        if (!server.url.empty()) {
            args.insert(args.end(), {"-c", prefix + "url=" + detail::toml_string(server.url)});
        } else {
            args.insert(args.end(),
                        {"-c", prefix + "command=" + detail::toml_string(server.command)});
            if (!server.args.empty()) {
                args.insert(args.end(), {"-c", prefix + "args=" + support::dumps(server.args)});
            }
        }
        args.insert(args.end(), {"-c", prefix + "required=true"});
    }
    return args;
}

// ---- Usage limits ----------------------------------------------------------------------------

std::optional<int> _parse_codex_reset_minutes(std::string_view text,
                                              std::chrono::system_clock::time_point now,
                                              const date::time_zone* zone) {
    const std::optional<support::Match> match = detail::CODEX_LIMIT_RE.search(text);
    if (!match) {
        return std::nullopt;
    }
    // Turns the 12-hour clock into 24 hours: 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
    // An hour such as 13 with PM becomes 25 and is caught by the range check below.
    int hour = static_cast<int>(support::int_of_digits(match->group(4)));
    const int minute = static_cast<int>(support::int_of_digits(match->group(5)));
    const std::string marker = support::lower(match->group(6));
    if (marker == "am" && hour == 12) {
        hour = 0;
    } else if (marker == "pm" && hour != 12) {
        hour += 12;
    }
    // "13:05 PM" or "3:60 PM" names no time a clock shows: the limit gets the default wait.
    if (hour > 23 || minute > 59) {
        return std::nullopt;
    }

    // The message names a wall clock time without a zone, so the current time is moved into local
    // time before the two are compared. A null zone means the machine's own, and looking that up
    // can throw, which ends here as no result rather than as a failed turn.
    _child::WallClock local_now;
    try {
        if (zone == nullptr) {
            zone = date::current_zone();
        }
        local_now = zone->to_local(std::chrono::floor<std::chrono::microseconds>(now));
    } catch (const std::exception&) {
        // No zone database, or no local zone configured.
        return std::nullopt;
    }

    // Without a date the message gives just a time of day, so next_wall_clock_time has to choose
    // the day from the current local time.
    if (!match->matched(1)) {
        return _child::wall_clock_wait(local_now,
                                       _child::next_wall_clock_time(local_now, hour, minute));
    }
    // Three letters are enough to tell the months apart: "September" and "Sept" both become "sep"
    // and give 9. The pattern admits month names from the table only, so month does not stay 0.
    const std::string month_text = support::lower(match->group(1)).substr(0, 3);
    unsigned month = 0;
    for (const auto& [name, number] : month_names()) {
        if (name == month_text) {
            month = number;
        }
    }
    // Building the date does not check it. The ok() test must come before the conversion to
    // local_days, since day numbers up to 99 fit the pattern.
    const date::year_month_day day{
        date::year(static_cast<int>(support::int_of_digits(match->group(3)))), date::month(month),
        date::day(static_cast<unsigned>(support::int_of_digits(match->group(2))))};
    if (!day.ok()) {
        return std::nullopt;  // "Feb 30th"
    }
    const _child::WallClock reset =
        date::local_days(day) + std::chrono::hours(hour) + std::chrono::minutes(minute);
    return _child::wall_clock_wait(local_now, reset);
}

std::optional<int> _parse_codex_reset_minutes(std::string_view text) {
    return _parse_codex_reset_minutes(text, std::chrono::system_clock::now());
}

// The phrase "usage limit", in any letter case, decides whether there is a limit; the reset time
// only sets the wait. An empty result therefore means no limit, and a limit with no readable time,
// such as "13:05 PM", yields DEFAULT_WAIT_MINUTES.
std::optional<int> detect_codex_usage_limit(std::string_view text,
                                            std::chrono::system_clock::time_point now,
                                            const date::time_zone* zone) {
    if (support::lower(text).find("usage limit") == std::string::npos) {
        return std::nullopt;
    }
    return _parse_codex_reset_minutes(text, now, zone).value_or(detail::DEFAULT_WAIT_MINUTES);
}

std::optional<int> detect_codex_usage_limit(std::string_view text) {
    return detect_codex_usage_limit(text, std::chrono::system_clock::now());
}

// ---- Session: state --------------------------------------------------------------------------

CodexSession::CodexSession(std::vector<MCPServer> mcp_servers,
                           provider::CommonSessionOptions options, CodexSessionOptions own)
    : HeadlessSession(children(), std::move(mcp_servers), std::move(options)),
      _sandbox(std::move(own.sandbox)) {
    // Checked here so that a wrong type fails when the session is built and not at its first send.
    // A null value leaves the member as it was initialised.
    if (!own.extra_config.is_null()) {
        if (!own.extra_config.is_object()) {
            throw support::TypeError("extra_config must be a mapping, not '" +
                                     support::py_type_name(own.extra_config) + "'");
        }
        _extra_config = std::move(own.extra_config);
    }
}

// Returns a copy made under the lock. The caller runs the step after the lock is released, so a
// step may itself call the getter or setter without blocking on this mutex.
CodexSession::McpConfigArgs CodexSession::get_mcp_config_args() {
    McpStepSlot& slot = mcp_step_slot();
    std::lock_guard guard(slot.lock);
    return slot.step;
}

// Hands back the step that was in force, so a caller can wrap it or put it back later. An empty
// step restores the default, which keeps the slot callable at all times.
CodexSession::McpConfigArgs CodexSession::set_mcp_config_args(McpConfigArgs step) {
    if (!step) {
        step = default_mcp_config_args;
    }
    McpStepSlot& slot = mcp_step_slot();
    std::lock_guard guard(slot.lock);
    std::swap(slot.step, step);
    return step;
}

std::vector<std::string> CodexSession::_mcp_config_args() const {
    // Read at every call: another module may have replaced the step since.
    return get_mcp_config_args()(*this);
}

std::vector<std::string> CodexSession::_extra_config_args() const {
    return _build_extra_config_args(_extra_config);
}

Trajectory CodexSession::trajectory() const {
    Json metadata = Json::object();
    if (is_set(_thread_id)) {
        metadata["thread_id"] = *_thread_id;
    }
    return make_trajectory(detail::AGENT_NAME, std::move(metadata));
}

// Looks at the turn's result text, not at a flag. This works together with _handle_failure, which
// keeps a limit message in the turn as a text block instead of throwing it.
std::optional<int> CodexSession::detect_usage_limit(const Turn& turn) {
    return detect_codex_usage_limit(turn.result());
}

// ---- Session: events -------------------------------------------------------------------------

UsageStats CodexSession::_parse_usage(const Json& event) {
    const Json& usage = json_get(event, "usage", support::JSON_EMPTY_OBJECT);
    const ThreadUsage figures{
        .input_tokens = count_of(usage, "input_tokens"),
        .cached_input_tokens = count_of(usage, "cached_input_tokens"),
        .output_tokens = count_of(usage, "output_tokens"),
        .cache_write_input_tokens = count_of(usage, "cache_write_input_tokens"),
    };
    // Kept apart from _thread_usage, which must remain the previous turn's baseline while this
    // turn runs. send moves these figures over once the child run has ended.
    _turn_thread_usage = figures;
    // The reported input includes the cached part, so the two are split in the record. If the
    // thread goes from 1000 input and 600 cached to 1800 and 1300, the turn grew by 800 and 700,
    // and the record gets 100 input tokens and 700 cache reads.
    const std::int64_t input = growth(figures.input_tokens, _thread_usage.input_tokens);
    const std::int64_t cached =
        growth(figures.cached_input_tokens, _thread_usage.cached_input_tokens);
    UsageStats record{
        .input_tokens = input - cached,
        .output_tokens = growth(figures.output_tokens, _thread_usage.output_tokens),
        .cache_read_tokens = cached,
        .cache_write_tokens =
            growth(figures.cache_write_input_tokens, _thread_usage.cache_write_input_tokens),
    };
    // Must come after the record is filled, because the cost is worked out from this turn's tokens
    // and not from the thread totals.
    record.cost_usd = pricing::compute_cost(detail::AGENT_NAME, _model.value_or(""), record);
    return record;
}

// Copies the state of a tool item into its ToolUse. Each update replaces the output rather than
// adding to it, so the latest report wins. own_item is the same item in changeable form, or null,
// and lets a long command output be moved out instead of copied.
void CodexSession::_update_tool(const std::string& item_type, const Json& item, Json* own_item,
                                ToolUse& tool) const {
    if (item_type == "command_execution") {
        // The program reports a command's output as "aggregated_output".
        const char* const key = item.contains("aggregated_output") ? "aggregated_output" : "output";
        Json* const text = own_item != nullptr ? support::json_member(*own_item, key) : nullptr;
        // Once take_string has run, the item's text may no longer be read. That is why text_of is
        // used solely in the other case, when there is no string to take.
        tool.output =
            text != nullptr && text->is_string() ? support::take_string(*text) : text_of(item, key);
        // A running command's exit code is null: no failure yet.
        const Json& exit_code = json_get(item, "exit_code", support::JSON_ZERO);
        tool.is_error = !exit_code.is_null() && exit_code != 0;
    } else if (item_type == "mcp_tool_call") {
        const Json& result = json_get(item, "result");
        const Json& error = json_get(item, "error");
        if (support::py_truth(result)) {
            const Json& content = json_get(result, "content", support::JSON_EMPTY_LIST);
            if (!content.is_array()) {
                throw support::TypeError("MCP result content must be a list, not '" +
                                         support::py_type_name(content) + "'");
            }
            // Text parts and bare strings are kept, and parts of other kinds are dropped. A single
            // text is passed on as it is, several are joined by line breaks, and none gives an
            // empty output.
            std::vector<std::string> texts;
            for (const Json& part : content) {
                if (part.is_object() && json_get(part, "type") == "text") {
                    texts.push_back(text_of(part, "text"));
                } else if (part.is_string()) {
                    texts.push_back(part.get<std::string>());
                }
            }
            tool.output = texts.size() == 1 ? std::move(texts.front()) : support::join(texts, "\n");
        }
        // Comes after the result so that an error's text replaces any output the result gave. A
        // "failed" status without an error marks the tool as failed but keeps that output.
        if (support::py_truth(error)) {
            tool.is_error = true;
            tool.output = error.is_object() && error.contains("message") ? py_str(error["message"])
                                                                         : py_str(error);
        } else if (json_get(item, "status") == "failed") {
            tool.is_error = true;
        }
    } else if (item_type == "file_change") {
        // Takes the first form the item offers: a patch, then the content, then the list of
        // changes. An item with none of them clears the output.
        if (item.contains("patch")) {
            tool.output = text_of(item, "patch");
        } else if (item.contains("content")) {
            tool.output = text_of(item, "content");
        } else if (const Json& changes = json_get(item, "changes"); changes.is_array()) {
            // The program lists its changes instead: one "kind path" line each.
            std::vector<std::string> lines;
            for (const Json& change : changes) {
                lines.push_back(text_of(change, "kind") + " " + text_of(change, "path"));
            }
            tool.output = support::join(lines, "\n");
        } else {
            tool.output = "";
        }
    }
}

void CodexSession::_handle_failure(const std::string& type, const Json& event,
                                   std::vector<ContentBlock>& blocks, display::Display* display) {
    static const Json unknown = "Unknown error";
    // A failure may carry its text directly under "message", or under "error" as text or as an
    // object. {"error": {"message": "x"}} gives "x", and an object with neither inner key is shown
    // whole.
    const Json& raw =
        event.contains("message") ? event["message"] : json_get(event, "error", unknown);
    std::string message;
    if (raw.is_object()) {
        message = raw.contains("message") ? py_str(raw["message"])
                  : raw.contains("error") ? py_str(raw["error"])
                                          : py_str(raw);
    } else {
        message = py_str(raw);
    }

    // Tested first, so a limit is never treated as a failure. The message becomes a block of the
    // turn, and _limit_recorded lets send accept a run that never reported turn.completed.
    if (detect_codex_usage_limit(message)) {
        blocks.emplace_back(TextBlock{.text = message});
        _child::announce_block(display, _logger, blocks.back());
        _limit_recorded = true;
        return;
    }
    // Applies to "error" events alone. A "turn.failed" event with the same text is final and goes
    // on to the throw below.
    if (type == "error" && detail::TRANSIENT_STREAM_ERROR_RE.match(message)) {
        if (_logger) {
            _logger->warn("codex transient stream error, letting it retry: " + message);
        }
        return;
    }
    if (_logger) {
        _logger->error("codex turn failed: " + message);
    }
    // Leaves through run_child into the catch block of send, which saves the usage figures first.
    // The last argument is true because an event has been read by now; send passes line_count > 0
    // in the same place.
    throw provider::ProgramError("Codex turn failed: " + message, message, true);
}

// Applies one event to the session, the blocks and the open tools. It returns usage for
// turn.completed and nothing for the rest, including kinds it does not know. Tool items open on
// item.started and are filled by later events, while reasoning and messages are taken on
// completion.
std::optional<UsageStats> CodexSession::_process_event(Json event,
                                                       std::vector<ContentBlock>& blocks,
                                                       ToolBlocks& tool_blocks,
                                                       display::Display* display) {
    const Json& event_type = json_get(event, "type");
    if (!event_type.is_string()) {
        return std::nullopt;
    }
    // A reference into event, so event must stay in place while type is in use. Moving the output
    // text out of "item" further down does not touch it.
    const std::string& type = event_type.get_ref<const std::string&>();

    if (type == "thread.started") {
        const Json& thread = json_get(event, "thread_id");
        _thread_id = thread.is_null() ? std::nullopt : std::optional(py_str(thread));
        return std::nullopt;
    }
    if (type == "item.started") {
        const Json& item = json_get(event, "item", support::JSON_EMPTY_OBJECT);
        // An item without an id still opens its tool use, under an id no update will name.
        std::string id = support::uuid4_str();
        if (json_get(item, "id").is_string() || item.contains("id")) {
            id = text_of(item, "id");
        }
        const std::string item_type = text_of(item, "type");
        std::shared_ptr<ToolUse> tool;
        if (item_type == "command_execution") {
            tool = models::make_tool_use(id, "command_execution",
                                         Json{{"command", text_of(item, "command")}});
        } else if (item_type == "mcp_tool_call") {
            const std::string server = text_of(item, "server");
            const std::string name = text_of(item, "tool");
            const Json& arguments = json_get(item, "arguments", support::JSON_EMPTY_OBJECT);
            // The name joins server and tool, as in "docs.search", or is the tool alone when no
            // server is given. Arguments that are not an object are wrapped under "input", so the
            // tool use gets an object either way.
            tool = models::make_tool_use(
                id, server.empty() ? name : server + "." + name,
                arguments.is_object() ? arguments : Json{{"input", arguments}});
        } else if (item_type == "file_change") {
            Json arguments = {{"file", text_of(item, "file")}, {"action", text_of(item, "action")}};
            // The program names its changes in a list of paths and kinds.
            const Json& changes = json_get(item, "changes");
            if (!item.contains("file") && changes.is_array()) {
                std::vector<std::string> paths;
                std::vector<std::string> kinds;
                for (const Json& change : changes) {
                    paths.push_back(text_of(change, "path"));
                    kinds.push_back(text_of(change, "kind"));
                }
                arguments = {{"file", support::join(paths, ", ")},
                             {"action", support::join(kinds, ", ")}};
            }
            tool = models::make_tool_use(id, "file_change", std::move(arguments));
        } else {
            return std::nullopt;
        }
        // The block list and tool_blocks share one ToolUse. Later updates find it by id in the
        // map, and the change shows in the turn's blocks without searching them.
        blocks.emplace_back(tool);
        tool_blocks[id] = tool;
        _child::announce_block(display, _logger, blocks.back());
        return std::nullopt;
    }
    if (type == "item.updated" || type == "item.completed") {
        const Json& item = json_get(event, "item", support::JSON_EMPTY_OBJECT);
        const std::string item_type = text_of(item, "type");
        const bool final = type == "item.completed";
        if (item_type == "command_execution" || item_type == "mcp_tool_call" ||
            item_type == "file_change") {
            const auto found = tool_blocks.find(text_of(item, "id"));
            // An update whose start was never seen has no block to fill, so it is skipped.
            if (found == tool_blocks.end()) {
                return std::nullopt;
            }
            _update_tool(item_type, item, support::json_member(event, "item"), *found->second);
            // Progress updates change the tool silently. The result is announced once the item is
            // complete, so a running command does not print its output again and again.
            if (final) {
                _child::announce_tool_result(display, _logger, *found->second);
            }
        } else if (final && (item_type == "reasoning" || item_type == "agent_message")) {
            std::string text = text_of(item, "text");
            if (!text.empty()) {
                if (item_type == "reasoning") {
                    blocks.emplace_back(ThinkingBlock{.text = std::move(text)});
                } else {
                    blocks.emplace_back(TextBlock{.text = std::move(text)});
                }
                _child::announce_block(display, _logger, blocks.back());
            }
        }
        return std::nullopt;
    }
    if (type == "turn.completed") {
        _turn_completed = true;
        return _parse_usage(event);
    }
    if (type == "turn.failed" || type == "error") {
        _handle_failure(type, event, blocks, display);
    }
    return std::nullopt;
}

// ---- Session: the turn -----------------------------------------------------------------------

std::vector<std::string> CodexSession::_command_line() const {
    // The order matters: "resume" and the thread id follow "exec" directly, the options come next
    // with the caller's extra overrides last among them, and "-" closes the line. A first turn
    // with the read-only sandbox starts as codex exec --sandbox read-only --skip-git-repo-check
    // --json.
    std::vector<std::string> cmd = {"codex", "exec"};
    if (_has_sent) {
        cmd.push_back("resume");
        cmd.push_back(_thread_id.value_or(""));
    }
    if (!sandboxed(_sandbox)) {
        cmd.push_back("--dangerously-bypass-approvals-and-sandbox");
    } else if (!_has_sent) {
        cmd.insert(cmd.end(), {"--sandbox", *_sandbox});
    } else {
        // `exec resume` takes no --sandbox.
        cmd.insert(cmd.end(), {"-c", "sandbox_mode=" + detail::toml_string(*_sandbox)});
    }
    cmd.insert(cmd.end(), {"--skip-git-repo-check", "--json"});
    if (is_set(_model)) {
        cmd.insert(cmd.end(), {"-m", *_model});
    }
    if (is_set(_reasoning)) {
        cmd.insert(cmd.end(), {"-c", "model_reasoning_effort=" + detail::toml_string(*_reasoning)});
    }
    for (std::string& flag : _mcp_config_args()) {
        cmd.push_back(std::move(flag));
    }
    if (sandboxed(_sandbox)) {
        // Under a sandbox the program cancels every MCP call it cannot ask a human to approve;
        // the servers handed to a session are the host's own.
        for (const MCPServer& server : _mcp_servers) {
            cmd.insert(cmd.end(), {"-c", "mcp_servers." + server.name +
                                             ".default_tools_approval_mode=\"approve\""});
        }
    }
    for (std::string& flag : _extra_config_args()) {
        cmd.push_back(std::move(flag));
    }
    // Stands where the prompt would be and tells the program to read it from standard input, which
    // send fills through LaunchOptions. Long prompts thus stay clear of command line length
    // limits.
    cmd.push_back("-");
    return cmd;
}

Turn CodexSession::send(const std::string& message) {
    const std::shared_ptr<display::Display> display = display::get_global_display();
    const bool first_turn = !_has_sent;
    announce_send(detail::AGENT_NAME, message, display.get());
    const std::string prompt = prompt_with_system_prompt(message);
    const std::vector<std::string> cmd = _command_line();

    std::vector<ContentBlock> blocks;
    ToolBlocks tool_blocks;
    UsageStats usage;
    if (first_turn) {
        _thread_usage = {};  // a new thread counts from zero
    }
    // These three describe one turn. Left over from the turn before, they could make a run that
    // broke off look complete, or move the thread's baseline with old figures.
    _turn_thread_usage.reset();
    _turn_completed = false;
    _limit_recorded = false;

    // The thread's figures move on with every turn.completed the program reported, even in a
    // turn that fails afterwards: the next turn of the thread is counted from there.
    const auto keep_thread_usage = [this] {
        if (_turn_thread_usage) {
            _thread_usage = *_turn_thread_usage;
        }
    };
    ChildRun run;
    try {
        run = run_child(
            cmd, LaunchOptions{.input = prompt, .cwd = _cwd},
            "codex CLI not found. Install it with: npm install -g @openai/codex",
            [&](Json& event) {
                // Only turn.completed returns usage. Should a run report it more than once, the
                // last figures stand, each of them measured against the same baseline.
                if (std::optional<UsageStats> reported =
                        _process_event(std::move(event), blocks, tool_blocks, display.get())) {
                    usage = *reported;
                }
            },
            blocks, /*require_utf8=*/true);
    } catch (...) {
        keep_thread_usage();
        throw;
    }
    keep_thread_usage();
    // A turn is good if it completed or hit a usage limit; the exit code does not decide this and
    // appears just in the message. Exit code 0 without completion is still an error, worded as
    // "before completing the turn".
    if (!_turn_completed && !_limit_recorded) {
        const std::string detail = failure_detail(run.stderr_text, _last_raw_output);
        throw provider::ProgramError(
            "codex CLI exited with code " + std::to_string(run.returncode) +
                (run.returncode == 0 ? " before completing the turn: " : ": ") + detail,
            provider::last_lines(run.stderr_text), run.line_count > 0);
    }
    return record_turn(message, std::move(blocks), usage, /*duration_ms=*/0, display.get());
}

// ---- Provider --------------------------------------------------------------------------------

namespace {

// The sandbox and configuration overrides of a mapping of session options.
std::optional<std::string> sandbox_option(const provider::SessionOptions& options) {
    return options.get_text("sandbox");
}

Json extra_config_option(const provider::SessionOptions& options) {
    return options.get("extra_config");
}

}  // namespace

health::AuthSignal CodexProvider::check_auth() const {
    return health::codex_auth_signal();
}

Json CodexProvider::resolve_tool_restrictions(ToolGroup tools) const {
    if (std::optional<Json> common = _common_tool_restrictions(tools)) {
        return *common;
    }
    std::vector<std::string> lost;
    // Compares whether any part of the group is enabled with whether ALL has any of it. A group
    // that is only partly enabled therefore counts as present and is not reported.
    for (const char* name : {"PARALLEL", "WEB", "INTERACTION"}) {
        const ToolGroup group = ToolGroup::by_name(name);
        if (static_cast<bool>(tools & group) != static_cast<bool>(ToolGroup::ALL & group)) {
            lost.emplace_back(name);
        }
    }
    if (!lost.empty()) {
        module_logger().warning(
            "Codex provider cannot enforce per-tool restrictions for %s; these distinctions are "
            "lost in sandbox-level mapping.",
            support::join(lost, ", "));
    }
    // Checked from the widest need to the narrowest, because one sandbox mode has to cover all
    // enabled groups. EXEC with READER gives danger-full-access, WRITER with READER gives
    // workspace-write, and whatever is left gets read-only, even when no group is enabled.
    if (tools & ToolGroup::EXEC) {
        return Json{{"sandbox", "danger-full-access"}};
    }
    if (tools & ToolGroup::WRITER) {
        return Json{{"sandbox", "workspace-write"}};
    }
    if (!(tools & ToolGroup::READER)) {
        module_logger().warning(
            "Codex: no file/exec groups enabled; defaulting to read-only sandbox.");
    }
    return Json{{"sandbox", "read-only"}};
}

// The mode is named because a session without one would run with the bypass flag; see sandboxed().
Json CodexProvider::_limit_probe_kwargs() const {
    return Json{{"sandbox", "read-only"}};
}

CodexSessionOptions CodexProvider::own_options(const provider::SessionOptions& options) const {
    return CodexSessionOptions{
        .sandbox = sandbox_option(options),
        .extra_config = extra_config_option(options),
    };
}

void CodexProvider::resumed(CodexSession& session, const std::string& resume_key,
                            const Trajectory* trajectory) const {
    // _command_line passes this id after "resume", which is how the program finds the earlier
    // conversation.
    session._thread_id = resume_key;
    if (trajectory != nullptr) {
        // The program counts usage over the whole thread; the stored turns are where it stands.
        const UsageStats& totals = session._total_usage;
        // Reverses the split made in _parse_usage: stored totals of 100 input and 700 cache reads
        // become 800 input with 700 cached. Without this baseline the next turn would be charged
        // for the whole thread. _total_usage must already hold the stored turns at this point.
        session._thread_usage = ThreadUsage{
            .input_tokens = totals.input_tokens + totals.cache_read_tokens,
            .cached_input_tokens = totals.cache_read_tokens,
            .output_tokens = totals.output_tokens,
            .cache_write_input_tokens = totals.cache_write_tokens,
        };
    }
}

InteractiveResult CodexProvider::start_interactive(const std::string& initial_prompt,
                                                   const std::vector<MCPServer>& mcp_servers,
                                                   std::size_t capture_bytes,
                                                   const provider::SessionOptions& options) const {
    std::vector<std::string> cmd = {"codex"};
    if (is_set(options.model)) {
        cmd.insert(cmd.end(), {"-m", *options.model});
    }
    if (is_set(options.reasoning)) {
        cmd.insert(cmd.end(),
                   {"-c", "model_reasoning_effort=" + detail::toml_string(*options.reasoning)});
    }
    const std::optional<std::string> sandbox = sandbox_option(options);
    if (!sandboxed(sandbox)) {
        cmd.push_back("--dangerously-bypass-approvals-and-sandbox");
    } else {
        cmd.insert(cmd.end(), {"--sandbox", *sandbox});
    }
    // Calls the builder directly, so a step installed with set_mcp_config_args has no effect on
    // interactive runs.
    for (std::string& flag : _build_mcp_config_args(mcp_servers)) {
        cmd.push_back(std::move(flag));
    }
    // An empty value of whatever type is treated as no overrides. A filled value that is not a
    // mapping still raises the TypeError of _build_extra_config_args.
    const Json extra = extra_config_option(options);
    for (std::string& flag :
         _build_extra_config_args(support::py_truth(extra) ? extra : Json::object())) {
        cmd.push_back(std::move(flag));
    }
    // The program would read a prompt such as "-hello" as its flags, and one named like a
    // subcommand as that subcommand.
    cmd.push_back("--");
    // The system prompt travels in the same argument as the user's prompt, set off by a blank
    // line, so the program sees one opening message.
    cmd.push_back(is_set(options.system_prompt) ? *options.system_prompt + "\n\n" + initial_prompt
                                                : initial_prompt);
    return _pty::drive_interactive_pty(
        cmd, _pty::DriveOptions{.cwd = resolve_cwd(options.cwd),
                                .capture_bytes = static_cast<std::int64_t>(capture_bytes)});
}

// Registers a factory rather than an object, so each call of it builds a provider of its own.
void register_provider() {
    provider::register_provider(detail::AGENT_NAME,
                                [] { return std::make_unique<CodexProvider>(); });
}

}  // namespace quillmere::tern::providers::codex
