/*
 * Carries on a conversation with the `claude` program by running a child for each attempt at a
 * turn and turning its JSON events into content blocks, tool results and usage. send() calls
 * _send_once, which builds the command line and hands each event to _process_event; that fills the
 * turn's blocks and the _last_* fields. Those fields are cleared before each child starts and
 * afterwards tell _turn_failed and _failure_reason how the attempt ended, so they describe the
 * latest attempt alone. Usage-limit texts are turned into minutes to wait, and the provider part
 * supplies tool deny lists and the interactive run.
 */
#include "tern/providers/keelson.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/misc.hpp"
#include "support/text.hpp"
#include "tern/_pty.hpp"

namespace quillmere::tern::providers::keelson {

namespace {

// ---- Process launcher and registry ----

_child::ChildModule& children() {
    // Allocated once and never deleted, so no destructor runs for it at exit and code that runs
    // late in the shutdown can still reach the registry.
    static auto* module = new _child::ChildModule(_cleanup_processes);
    return *module;
}

// The exit hook is in place as soon as the module is part of the program.
[[maybe_unused]] const bool exit_hook_registered = (children(), true);

// ---- JSON as the event handling reads it ----

using support::json_get;
using support::py_str;

// A text field of a block; none or an empty text reads as empty.
std::string block_text(const Json& value, const char* what) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Truth is judged as Python does, so null, false, 0 and an empty list also read as an empty
    // text, while a value such as 5 or a filled list raises TypeError.
    if (!support::py_truth(value)) {
        return "";
    }
    throw support::TypeError(std::string(what) + " must be a text, not '" +
                             support::py_type_name(value) + "'");
}

const support::Logger& module_logger() {
    static const support::Logger& instance =
        support::get_logger("quillmere.tern.providers.keelson");
    return instance;
}

std::int64_t usage_number(const Json& value, const char* key) {
    return _child::usage_count(value, key, module_logger(), "claude");
}

// Stricter than block_text: only null stands for no cost. A number written as text, such as
// "0.02", raises TypeError instead of being parsed.
double cost_number(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_null()) {
        return 0.0;
    }
    throw support::TypeError("total_cost_usd must be a number, not '" +
                             support::py_type_name(value) + "'");
}

using provider::is_set;

std::string join_commas(const std::vector<std::string>& names) {
    return support::join(names, ",");
}

// ---- Usage limits ----

const support::Regex& limit_reset_re() {
    // "resets 3:45pm (Europe/Berlin)" gives the groups 3, 45, pm and Europe/Berlin. The minutes
    // are optional, so "resets 3pm (UTC)" matches with group 2 unset, but a text without a zone in
    // parentheses does not match.
    static const support::Regex pattern("resets" + std::string(support::PY_SPACE) +
                                            "+(\\d{1,2})(?::(\\d{2}))?" +
                                            std::string(support::PY_SPACE) + "*(am|pm)" +
                                            std::string(support::PY_SPACE) + "*\\(([^)]+)\\)",
                                        support::IGNORECASE);
    return pattern;
}

const support::Regex& usage_exhausted_re() {
    // Matches "out of usage" and "out of extra usage". The word boundaries keep it from matching
    // inside longer words, as in "without of usage".
    static const support::Regex pattern(
        "\\bout of (?:extra" + std::string(support::PY_SPACE) + "+)?usage\\b", support::IGNORECASE);
    return pattern;
}

// A label the zone database may be asked for: a relative key that cannot reach a file outside
// it. Anything else is refused, and the limit then gets the default wait.
bool plain_zone_key(const std::string& label) {
    if (label.empty() || label.front() == '/' || label.find('\0') != std::string::npos) {
        return false;
    }
    // Whole parts are compared, so "Europe/Berlin" passes and "Europe/../Berlin" does not, while
    // dots inside a longer part are accepted.
    for (const std::string& part : support::split(label, "/")) {
        if (part == ".." || part == "." || part.empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Process launcher and child registry -----------------------------------------------------

QM_CHILD_MODULE_DEFINITIONS(children());

// ---- Constants -------------------------------------------------------------------------------

namespace detail {

// These references are bound by function calls while the module loads, so a static initialiser in
// another source file must not count on them being bound already.
const support::Regex& LIMIT_RESET_RE = limit_reset_re();
const support::Regex& USAGE_EXHAUSTED_RE = usage_exhausted_re();

// std::cref makes the lambda return a reference to its static map; a plain return would deduce a
// value type and copy the map. Both deny lists of the provider are made from this map.
const provider::ToolGroupMap& TOOL_GROUP_MAP = [] {
    static const provider::ToolGroupMap map = {
        {ToolGroup::READER, {"Read", "Glob", "Grep"}},
        {ToolGroup::WRITER, {"Write", "Edit", "NotebookEdit"}},
        {ToolGroup::EXEC, {"Bash"}},
        {ToolGroup::WEB, {"WebFetch", "WebSearch"}},
        {ToolGroup::PARALLEL, {"Task", "TaskOutput", "TaskStop"}},
        {ToolGroup::INTERACTION, {"AskUserQuestion"}},
    };
    return std::cref(map);
}();

// Builds the document for --mcp-config. A server named "files" with the command "run" and no
// environment becomes {"mcpServers": {"files": {"command": "run", "args": []}}}.
std::string mcp_config_text(const std::vector<MCPServer>& servers) {
    Json members = Json::object();
    for (const MCPServer& server : servers) {
        Json entry = Json::object();
        // The url decides the kind of entry: a server that has one is written as an http entry,
        // and its command, arguments and environment are left out even if they are filled.
        if (!server.url.empty()) {
            entry["type"] = "http";
            entry["url"] = server.url;
        } else {
            entry["command"] = server.command;
            entry["args"] = server.args;
            if (!server.env.empty()) {
                entry["env"] = server.env;
            }
        }
        // A repeated name keeps its first place and takes the later value, as a dict does.
        members[server.name] = std::move(entry);
    }
    Json document = Json::object();
    document["mcpServers"] = std::move(members);
    return support::dumps(document);
}

}  // namespace detail

// ---- Usage limits ----------------------------------------------------------------------------

std::optional<int> _parse_reset_minutes(std::string_view text,
                                        std::chrono::system_clock::time_point now) {
    // Only the first match counts. For "resets 3:45pm (UTC)" read at 14:30 UTC, the hour becomes
    // 15 and the minute 45, and the wait runs to the next 15:45 on that zone's clock. None means
    // that no usable time was found, which detect_usage_limit replaces with the default wait.
    std::optional<support::Match> match = detail::LIMIT_RESET_RE.search(text);
    if (!match) {
        return std::nullopt;
    }
    // The pattern admits at most two digits for the hour and two for the minute, so the narrowing
    // to int cannot lose anything.
    int hour = static_cast<int>(support::decimal_value(match->group(1)));
    const int minute =
        match->matched(2) ? static_cast<int>(support::decimal_value(match->group(2))) : 0;
    const std::string ampm = support::lower(match->group(3));
    const std::string tz_label = support::strip(match->group(4));

    // Turns the twelve-hour clock into hours from midnight: 12am becomes 0, 12pm stays 12 and 3pm
    // becomes 15. 13pm becomes 25, which the range check below refuses.
    if (ampm == "am" && hour == 12) {
        hour = 0;
    } else if (ampm == "pm" && hour != 12) {
        hour += 12;
    }
    // "13pm" or "3:75pm" names no time a clock shows: the limit gets the default wait.
    if (hour > 23 || minute > 59) {
        return std::nullopt;
    }

    using namespace std::chrono;
    // The system clock may tick finer than a microsecond, and such a time point does not convert
    // implicitly to a coarser one, so it is rounded down explicitly.
    const auto instant = floor<microseconds>(now);
    date::local_time<microseconds> local_now;
    std::string upper_label = tz_label;
    // Only this copy is put in upper case, for the UTC test; the zone lookup gets the label as it
    // was written. The parameter is an unsigned char because toupper is undefined for negative
    // values.
    std::transform(upper_label.begin(), upper_label.end(), upper_label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // UTC in any letter case is answered without the zone database, so it also works on a system
    // that has none.
    if (upper_label == "UTC") {
        local_now = date::local_time<microseconds>{instant.time_since_epoch()};
    } else {
        if (!plain_zone_key(tz_label)) {
            return std::nullopt;
        }
        try {
            local_now = date::locate_zone(tz_label)->to_local(instant);
        } catch (const std::exception&) {
            // An unknown zone, or no zone database on this system.
            return std::nullopt;
        }
    }

    // Both ends are wall-clock times of the zone: a daylight-saving change between them is not
    // counted.
    return _child::wall_clock_wait(local_now,
                                   _child::next_wall_clock_time(local_now, hour, minute));
}

std::optional<int> _parse_reset_minutes(std::string_view text) {
    return _parse_reset_minutes(text, std::chrono::system_clock::now());
}

std::optional<int> detect_usage_limit(std::string_view text,
                                      std::chrono::system_clock::time_point now) {
    // Two signs are needed: "limit" or an out-of-usage phrase, and the word "resets". "Limit
    // reached, resets 3pm (UTC)" gives the wait until 15:00, "limit resets soon" gives the default
    // wait, and "limit reached" alone gives none.
    const std::string lower = support::lower(text);
    const bool limit_phrase = lower.find("limit") != std::string::npos ||
                              detail::USAGE_EXHAUSTED_RE.search(text).has_value();
    if (limit_phrase && lower.find("resets") != std::string::npos) {
        return _parse_reset_minutes(text, now).value_or(detail::DEFAULT_WAIT_MINUTES);
    }
    return std::nullopt;
}

std::optional<int> detect_usage_limit(std::string_view text) {
    return detect_usage_limit(text, std::chrono::system_clock::now());
}

// ---- Failed turns ----------------------------------------------------------------------------

bool _failure_text(const Turn& turn) {
    // Only a turn made up entirely of text blocks can be a failure text; a single thinking or tool
    // block rules it out. A turn with no output is not one either and has to be recognised by the
    // other signs in _turn_failed.
    if (turn.output.empty()) {
        return false;
    }
    std::string joined;
    for (const ContentBlock& block : turn.output) {
        const TextBlock* text = std::get_if<TextBlock>(&block);
        if (text == nullptr) {
            return false;
        }
        joined += text->text;
    }
    // The blocks are joined first, so a prefix split over two blocks is still found. The text is
    // in lower case here, so a prefix containing a capital letter could never match.
    const std::string normalised = support::lower(support::strip(joined));
    for (std::string_view prefix : detail::FAILURE_TEXT_PREFIXES) {
        if (normalised.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

// Any one of the four signs is enough: the error flag, a subtype that starts with "error", a
// failure text, or no result event. The exit code is not consulted, so a child that ends with 0
// but never sent a result event still counts as failed.
bool _turn_failed(const Turn& turn, const AttemptStatus& status) {
    return status.is_error || status.subtype.rfind("error", 0) == 0 || _failure_text(turn) ||
           !status.result_seen;
}

// ---- Session: state --------------------------------------------------------------------------

KeelsonSession::KeelsonSession(std::vector<MCPServer> mcp_servers,
                               provider::CommonSessionOptions options, KeelsonSessionOptions own)
    : HeadlessSession(children(), std::move(mcp_servers), std::move(options)),
      _disallowed_tools(std::move(own.disallowed_tools)) {}

std::optional<std::string> KeelsonSession::_ensure_mcp_config() {
    // The condition is false for a session without servers, and _command_line leaves --mcp-config
    // out when no path comes back. The path is kept in the session's own field, so it is shared by
    // the session's children.
    return ensure_config_file(_mcp_config_path, !_mcp_servers.empty(), "tern_mcp_",
                              [this] { return detail::mcp_config_text(_mcp_servers); });
}

Trajectory KeelsonSession::trajectory() const {
    return make_trajectory(agent_name());
}

std::optional<int> KeelsonSession::detect_usage_limit(const Turn& turn) {
    // The namespace must be spelled out: inside the class the bare name finds this member, which
    // hides the free function that takes a text.
    return keelson::detect_usage_limit(turn.result());
}

// ---- Session: events -------------------------------------------------------------------------

void KeelsonSession::_emit_send_preamble(const std::string& message, display::Display* display) {
    announce_send(agent_name(), message, display);
}

std::optional<KeelsonSession::UsageAndDuration> KeelsonSession::_process_event(
    Json event, std::vector<ContentBlock>& blocks, ToolBlocks& tool_blocks,
    display::Display* display) {
    // Only a result event yields a value; the other kinds act through the blocks, the tool map and
    // the session's fields, and unknown kinds are ignored.
    const Json& event_type = json_get(event, "type", support::JSON_NULL);
    if (!event_type.is_string()) {
        return std::nullopt;
    }
    // This refers into the event itself, so a branch may take texts out of other members, but the
    // event must not be moved away as a whole while the type is still being compared.
    const std::string& type = event_type.get_ref<const std::string&>();

    if (type == "system") {
        const Json& subtype = json_get(event, "subtype", support::JSON_NULL);
        if (subtype != "init") {
            return std::nullopt;
        }
        // A model learned here stays in _model, so _command_line passes it as --model to later
        // children of the session, just like one chosen by the caller.
        if (!is_set(_model)) {
            const Json& model = json_get(event, "model", support::JSON_EMPTY_TEXT);
            _model = model.is_null() ? std::nullopt
                                     : std::optional<std::string>(block_text(model, "model"));
            // A model chosen by the caller is never overwritten, and only a real one is news.
            if (is_set(_model)) {
                const logger::Metadata announced{.model = *_model};
                if (display != nullptr) {
                    display->on_metadata(announced);
                }
                logger::log_metadata(_logger, announced);
            }
        }
        return std::nullopt;
    }
    if (type == "assistant") {
        // The whole event is parsed before its first block is added, so a TypeError in a later
        // item leaves none of this event's blocks in the turn.
        _emit_blocks(_parse_assistant_blocks(event), blocks, tool_blocks, display);
        return std::nullopt;
    }
    if (type == "user") {
        _pair_tool_results(event, tool_blocks, display);
        return std::nullopt;
    }
    if (type == "result") {
        // The three status fields are set before the usage is read, so they hold even when a
        // malformed count raises. A missing subtype becomes an empty text, which _turn_failed does
        // not take for an error.
        _last_is_error = support::py_truth(json_get(event, "is_error", support::JSON_NULL));
        const Json& subtype = json_get(event, "subtype", support::JSON_NULL);
        _last_subtype = support::py_truth(subtype) ? py_str(subtype) : std::string();
        _last_result_seen = true;
        const Json& duration = json_get(event, "duration_ms", support::JSON_NULL);
        return UsageAndDuration{_parse_usage(event), usage_number(duration, "duration_ms")};
    }
    return std::nullopt;
}

std::vector<ContentBlock> KeelsonSession::_parse_assistant_blocks(const Json& event) {
    std::vector<ContentBlock> new_blocks;
    const Json& message = json_get(event, "message", support::JSON_EMPTY_OBJECT);
    const Json& content = json_get(message, "content", support::JSON_EMPTY_LIST);
    // Null, a missing list and an empty text all mean no blocks; only a non-empty value that is
    // not a list raises.
    if (!support::py_truth(content)) {
        return new_blocks;
    }
    if (!content.is_array()) {
        throw support::TypeError("assistant message content must be a list, not '" +
                                 support::py_type_name(content) + "'");
    }
    for (const Json& item : content) {
        const Json& item_type = json_get(item, "type", support::JSON_NULL);
        if (item_type == "text") {
            std::string text = block_text(json_get(item, "text", support::JSON_EMPTY_TEXT), "text");
            // Empty texts are dropped, so an assistant message holding only "" leaves the turn's
            // output empty rather than adding a blank block.
            if (!text.empty()) {
                new_blocks.emplace_back(TextBlock{.text = std::move(text)});
            }
        } else if (item_type == "thinking") {
            std::string text =
                block_text(json_get(item, "thinking", support::JSON_EMPTY_TEXT), "thinking");
            if (!text.empty()) {
                new_blocks.emplace_back(ThinkingBlock{.text = std::move(text)});
            }
        } else if (item_type == "tool_use") {
            const Json& arguments = json_get(item, "input", support::JSON_EMPTY_OBJECT);
            // A null input becomes an empty object, so the tool use has an object for its
            // arguments. A missing id is accepted as an empty text, but _pair_tool_results skips
            // empty ids, so such a tool use never gets its output.
            new_blocks.emplace_back(models::make_tool_use(
                block_text(json_get(item, "id", support::JSON_EMPTY_TEXT), "tool_use id"),
                block_text(json_get(item, "name", support::JSON_EMPTY_TEXT), "tool_use name"),
                arguments.is_null() ? Json::object() : arguments));
        }
    }
    return new_blocks;
}

void KeelsonSession::_emit_blocks(std::vector<ContentBlock> new_blocks,
                                  std::vector<ContentBlock>& blocks, ToolBlocks& tool_blocks,
                                  display::Display* display) {
    for (ContentBlock& block : new_blocks) {
        blocks.push_back(std::move(block));
        // Announce from the list itself: the block is in the turn before anyone hears of it.
        const ContentBlock& added = blocks.back();
        _child::announce_block(display, _logger, added);
        // The map and the turn's block share one ToolUse object. That is how a result arriving in
        // a later event appears in the block already in the list; a copy here would leave the turn
        // without outputs. A repeated id makes the map point to the later tool use.
        if (const auto* tool = std::get_if<std::shared_ptr<ToolUse>>(&added)) {
            tool_blocks[(*tool)->id] = *tool;
        }
    }
}

void KeelsonSession::_pair_tool_results(Json& event, ToolBlocks& tool_blocks,
                                        display::Display* display) {
    const Json& message = json_get(event, "message", support::JSON_EMPTY_OBJECT);
    const Json& content = json_get(message, "content", support::JSON_EMPTY_LIST);
    // The program's stored session records may carry the user's prompt here as plain text.
    if (!content.is_array()) {
        return;
    }
    // The results' texts are moved out of the event, which the handler owns; a missing
    // message or list (the empty fallbacks) has no items.
    Json* const own_message = support::json_member(event, "message");
    Json* const own_content =
        own_message != nullptr ? support::json_member(*own_message, "content") : nullptr;
    // Reached when the content came from the shared empty list: that is an array and passes the
    // check above, but there is no member of this event behind it.
    if (own_content == nullptr) {
        return;
    }
    for (Json& item : *own_content) {
        if (!item.is_object() || json_get(item, "type", support::JSON_NULL) != "tool_result") {
            continue;
        }
        const Json& tid = json_get(item, "tool_use_id", support::JSON_EMPTY_TEXT);
        // Without an id there is nothing to pair the result with, so the item is passed over
        // rather than treated as an error.
        if (!tid.is_string() || tid.get_ref<const std::string&>().empty()) {
            continue;
        }

        Json* const own_raw_content = support::json_member(item, "content");
        const Json& raw_content =
            own_raw_content != nullptr ? *own_raw_content : support::JSON_EMPTY_TEXT;
        std::string output;
        if (raw_content.is_string()) {
            // When the item has no content, raw_content is the shared empty text, which must not
            // be moved from; output then simply stays empty.
            if (own_raw_content != nullptr) {
                output = support::take_string(*own_raw_content);
            }
        } else if (raw_content.is_array()) {
            // Counts the text parts only, not the position in the list. Parts "a", an image and
            // "b" therefore give "a", a line break and "b", with no blank line for the image. The
            // number in the error message follows the same count.
            std::size_t index = 0;
            for (const Json& part : raw_content) {
                if (!part.is_object() || json_get(part, "type", support::JSON_NULL) != "text") {
                    continue;
                }
                const Json& text = json_get(part, "text", support::JSON_EMPTY_TEXT);
                if (!text.is_string()) {
                    throw support::TypeError("sequence item " + std::to_string(index) +
                                             ": expected str instance, " +
                                             support::py_type_name(text) + " found");
                }
                if (index > 0) {
                    output += '\n';
                }
                output += text.get_ref<const std::string&>();
                ++index;
            }
        }

        // MCP tools may wrap their answer as {"result": ...}; only an object can hold it, so
        // other texts are not parsed at all.
        const std::size_t first = output.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && output[first] == '{') {
            try {
                const Json decoded = support::loads(output);
                // {"result": "ok"} is unwrapped to ok, while {"answer": 1} has no such member and
                // keeps its text unchanged. Other members beside "result" are dropped.
                if (decoded.is_object() && decoded.contains("result")) {
                    output = support::py_str(decoded["result"]);
                }
            } catch (const support::ValueError&) {
                // Not JSON after all: the text stays as it is.
            }
        }

        // The id still refers into the item; that is sound because only the content member was
        // taken from, never the item itself.
        auto found = tool_blocks.find(tid.get_ref<const std::string&>());
        if (found == tool_blocks.end()) {
            continue;  // a tool use of another attempt, or never announced
        }
        ToolUse& tool = *found->second;
        // The shared tool use is completed before it is announced, so the display and the
        // transcript see the output and the error flag together. A second result for the same id
        // replaces the first.
        tool.output = std::move(output);
        tool.is_error = support::py_truth(json_get(item, "is_error", support::JSON_NULL));
        _child::announce_tool_result(display, _logger, tool);
    }
}

// The token counts are read from the event's "usage" object, but the cost is a member of the event
// itself. A missing member counts as zero, so a result event without usage still gives a valid
// record.
UsageStats KeelsonSession::_parse_usage(const Json& event) {
    const Json& usage = json_get(event, "usage", support::JSON_EMPTY_OBJECT);
    const Json zero = 0;
    return UsageStats{
        .input_tokens = usage_number(json_get(usage, "input_tokens", zero), "input_tokens"),
        .output_tokens = usage_number(json_get(usage, "output_tokens", zero), "output_tokens"),
        .cache_read_tokens = usage_number(json_get(usage, "cache_read_input_tokens", zero),
                                          "cache_read_input_tokens"),
        .cache_write_tokens = usage_number(json_get(usage, "cache_creation_input_tokens", zero),
                                           "cache_creation_input_tokens"),
        .cost_usd = cost_number(json_get(event, "total_cost_usd", zero)),
    };
}

// ---- Session: the turn -----------------------------------------------------------------------

std::vector<std::string> KeelsonSession::_command_line() {
    // The message is not part of the command line; _send_once passes it as the child's input. With
    // -p nobody is there to answer a permission question, so those questions are skipped and
    // --disallowedTools is what restricts the tools.
    std::vector<std::string> cmd = {"claude",      "-p",
                                    "--verbose",   "--output-format",
                                    "stream-json", "--dangerously-skip-permissions"};
    if (is_set(_disallowed_tools)) {
        cmd.push_back("--disallowedTools");
        cmd.push_back(join_commas(*_disallowed_tools));
    }
    if (is_set(_model)) {
        cmd.push_back("--model");
        cmd.push_back(*_model);
    }
    if (is_set(_reasoning)) {
        cmd.push_back("--effort");
        cmd.push_back(*_reasoning);
    }
    // The first child creates the program's session under this session's id, and later ones resume
    // it by the same id. The system prompt is given only at creation. This method merely reads
    // _has_sent, and a retry passes through the same choice.
    if (!_has_sent) {
        cmd.push_back("--session-id");
        cmd.push_back(_session_id);
        if (is_set(_system_prompt)) {
            cmd.push_back("--system-prompt");
            cmd.push_back(*_system_prompt);
        }
    } else {
        cmd.push_back("--resume");
        cmd.push_back(_session_id);
    }
    if (std::optional<std::string> config_path = _ensure_mcp_config()) {
        cmd.push_back("--mcp-config");
        cmd.push_back(*config_path);
    }
    return cmd;
}

Turn KeelsonSession::_send_once(const std::string& message) {
    // Holding the shared pointer keeps this display alive for the whole attempt, even if the
    // global one is replaced meanwhile.
    const std::shared_ptr<display::Display> display = display::get_global_display();
    // Announced for each attempt, so a message that send() retries is announced again.
    _emit_send_preamble(message, display.get());
    const std::vector<std::string> cmd = _command_line();

    std::vector<ContentBlock> blocks;
    ToolBlocks tool_blocks;
    UsageStats usage;
    std::int64_t duration_ms = 0;
    // Must happen before the child starts: a result flag left from the attempt before would make a
    // child that died early look complete.
    _last_is_error = false;
    _last_subtype.clear();
    _last_result_seen = false;
    _last_returncode = 0;

    const ChildRun run = run_child(
        cmd, LaunchOptions{.input = message, .cwd = _cwd},
        "claude CLI not found. Install it with: npm install -g @anthropic-ai/claude-code",
        [&](Json& event) {
            if (auto result =
                    _process_event(std::move(event), blocks, tool_blocks, display.get())) {
                // The figures of a later result event replace the earlier ones; they are not added
                // up.
                usage = result->first;
                duration_ms = result->second;
            }
        },
        blocks);
    // Kept in the session because _failure_reason and the final error of send() need them after
    // this run is gone.
    _last_returncode = run.returncode;
    _last_stderr = run.stderr_text;
    // A program that printed nothing failed to run at all; any output is a turn whose result
    // events the retry rule reads.
    if (run.returncode != 0 && run.line_count == 0) {
        // send() catches nothing, so this ends the whole call without a retry. An exit code of 1
        // after three lines of output does not come here; it goes on to be judged by _turn_failed.
        throw provider::ProgramError("claude CLI exited with code " +
                                         std::to_string(run.returncode) + ": " + run.stderr_text,
                                     provider::last_lines(run.stderr_text), false);
    }
    return record_turn(message, std::move(blocks), usage, duration_ms, display.get());
}

// A failed turn is not shown as done: send() says what became of it.
std::optional<std::string> KeelsonSession::failed_turn_reason(const Turn& turn) const {
    // A usage limit is not given a failure reason even when the program flagged the turn as an
    // error, which matches send(), where such a turn is returned to the caller.
    if (_turn_failed(turn, AttemptStatus{.is_error = _last_is_error,
                                         .subtype = _last_subtype,
                                         .result_seen = _last_result_seen}) &&
        !keelson::detect_usage_limit(turn.result())) {
        return _failure_reason(turn);
    }
    return std::nullopt;
}

// Picks the most specific sign first. A subtype of "error_max_turns" is returned as it is, while
// "success" with the error flag set gives "is_error". It reads the _last_* fields, so it is
// meaningful only for the turn of the latest attempt.
std::string KeelsonSession::_failure_reason(const Turn& turn) const {
    if (!_last_subtype.empty() && _last_subtype != "success") {
        return _last_subtype;
    }
    if (_last_is_error) {
        return "is_error";
    }
    if (!_last_result_seen) {
        return "exited with code " + std::to_string(_last_returncode) + " without a result event";
    }
    // For a failed turn, only the failure-text rule can lead here, so the text itself is the
    // reason, cut to 60 characters to fit in a log line.
    std::string text = support::cp_slice(support::strip(turn.result()), 0, 60);
    return text.empty() ? "no output" : text;
}

// Tries the message until a turn succeeds, reports a usage limit or has called a tool; those turns
// are returned. If FAILED_TURN_RETRIES were 2, there would be three attempts, with 2, 1 and 0 left
// after each failure, and then ProgramError. The next attempt follows at once, without a pause.
Turn KeelsonSession::send(const std::string& message) {
    std::optional<Turn> last;
    for (int attempt = 0; attempt <= FAILED_TURN_RETRIES; ++attempt) {
        Turn turn = _send_once(message);
        const AttemptStatus status{
            .is_error = _last_is_error, .subtype = _last_subtype, .result_seen = _last_result_seen};
        if (!_turn_failed(turn, status)) {
            return turn;
        }
        // The caller waits a usage limit out and resumes; sending again now would only fail.
        if (detect_usage_limit(turn)) {
            return turn;
        }
        const std::string reason = _failure_reason(turn);
        // Only tool calls count as work done: a failed turn that holds just text or thinking is
        // sent again, and its blocks are not returned.
        const std::size_t tool_calls = turn.tool_calls().size();
        if (tool_calls > 0) {
            // Sending again would run the tools again.
            if (_logger) {
                _logger->warn("claude reported a failed turn (" + reason + ") after " +
                              std::to_string(tool_calls) +
                              " tool call(s); keeping the partial turn");
            }
            return turn;
        }
        const int remaining = FAILED_TURN_RETRIES - attempt;
        if (_logger) {
            _logger->warn(remaining == 0
                              ? "claude reported a failed turn with no work done (" + reason +
                                    "); no retries left"
                              : "claude reported a failed turn with no work done (" + reason +
                                    "); retrying (" + std::to_string(remaining) + " left)");
        }
        // The loop runs at least once as long as the retry count is not negative, and every pass
        // that does not return ends here, so the code after the loop may dereference this value.
        last = std::move(turn);
    }
    // The program's own words: its result text, and what it wrote on standard error.
    std::vector<std::string> said;
    // The elements of an initialiser list are const, so the loop takes each text as a copy, which
    // can then be moved.
    for (std::string part : {support::strip(last->result()), provider::last_lines(_last_stderr)}) {
        if (!part.empty()) {
            said.push_back(std::move(part));
        }
    }
    throw provider::ProgramError("claude reported a failed turn " +
                                     std::to_string(FAILED_TURN_RETRIES + 1) +
                                     " times with no work done (" + _failure_reason(*last) +
                                     ", session " + _session_id + "); the turn did not run",
                                 support::join(said, "\n"), true);
}

// ---- Provider --------------------------------------------------------------------------------

health::AuthSignal KeelsonProvider::check_auth() const {
    return health::claude_auth_signal();
}

Json KeelsonProvider::resolve_tool_restrictions(ToolGroup tools) const {
    // The key must stay the same as the one own_options and start_interactive read; under another
    // name the restriction would not reach the command line.
    return _deny_list(tools, detail::TOOL_GROUP_MAP, "disallowed_tools");
}

Json KeelsonProvider::_limit_probe_kwargs() const {
    return _deny_all(detail::TOOL_GROUP_MAP, "disallowed_tools");
}

KeelsonSessionOptions KeelsonProvider::own_options(const provider::SessionOptions& options) const {
    return KeelsonSessionOptions{.disallowed_tools = options.get_text_list("disallowed_tools")};
}

InteractiveResult KeelsonProvider::start_interactive(
    const std::string& initial_prompt, const std::vector<MCPServer>& mcp_servers,
    std::size_t capture_bytes, const provider::SessionOptions& options) const {
    // Starts without -p, the JSON output and the permission flag, since the user sits at the
    // terminal and can answer the program directly. No session id is passed either.
    std::vector<std::string> cmd = {"claude"};
    if (is_set(options.model)) {
        cmd.push_back("--model");
        cmd.push_back(*options.model);
    }
    if (is_set(options.system_prompt)) {
        cmd.push_back("--system-prompt");
        cmd.push_back(*options.system_prompt);
    }
    if (is_set(options.reasoning)) {
        cmd.push_back("--effort");
        cmd.push_back(*options.reasoning);
    }
    const std::optional<std::vector<std::string>> disallowed =
        options.get_text_list("disallowed_tools");
    if (is_set(disallowed)) {
        cmd.push_back("--disallowedTools");
        cmd.push_back(join_commas(*disallowed));
    }
    // Lives until the program has ended, also when the run fails before it starts.
    std::optional<support::TempFile> config;
    if (!mcp_servers.empty()) {
        config.emplace("tern_mcp_", ".json", detail::mcp_config_text(mcp_servers));
        cmd.push_back("--mcp-config");
        cmd.push_back(config->path());
    }
    cmd.push_back(initial_prompt);
    // The hook holds a reference to the local config, which is valid because that variable
    // outlives this call. Should the driver throw before the hook runs, leaving the function
    // destroys the file object anyway, and resetting an empty one does nothing.
    return _pty::drive_interactive_pty(
        cmd, _pty::DriveOptions{.cwd = resolve_cwd(options.cwd),
                                .capture_bytes = static_cast<std::int64_t>(capture_bytes),
                                .on_exit = [&config] { config.reset(); }});
}

void register_provider() {
    // Registers a factory rather than an object, so each call of it makes a new provider.
    provider::register_provider(detail::AGENT_NAME,
                                [] { return std::make_unique<KeelsonProvider>(); });
}

}  // namespace quillmere::tern::providers::keelson
