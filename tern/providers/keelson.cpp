#include "tern/providers/keelson.hpp"

#include <date/tz.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/misc.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "tern/_pty.hpp"
#include "tern/config.hpp"

namespace quillmere::tern::providers::keelson {

namespace {

// ---- Process launcher and registry ----

class SpawnedChild : public ChildHandle {
public:
    explicit SpawnedChild(const support::SpawnOptions& options) : process_(options) {}
    bool read_line(std::string& line) override { return process_.read_line(line); }
    std::string stderr_text() override { return process_.stderr_text(); }
    int wait() override { return process_.wait(); }
    // Staged, and to the whole process group: the tools the program started go too.
    void kill() override { process_.stop(); }

private:
    support::ChildProcess process_;
};

struct LauncherSlot {
    std::mutex lock;
    Launcher launcher = spawn_child;
};

// Never destroyed: a turn on another thread may still launch while the host exits.
LauncherSlot& launcher_slot() {
    static LauncherSlot* slot = new LauncherSlot();
    return *slot;
}

struct ProcessRegistry {
    std::mutex lock;  // plain, never held while another lock is taken or a child is killed
    std::set<std::shared_ptr<ChildHandle>> active;
};

// Never destroyed, so the exit hook always finds it, whatever order statics go in.
ProcessRegistry& process_registry() {
    static ProcessRegistry* registry = [] {
        auto* created = new ProcessRegistry();
        std::atexit(_cleanup_processes);
        return created;
    }();
    return *registry;
}

// The exit hook is in place as soon as the module is part of the program.
[[maybe_unused]] const bool exit_hook_registered = (process_registry(), true);

// ---- JSON as the event handling reads it ----

// mapping.get(key, default): the member as given (null included), or `fallback` when missing.
// Reading a member of something that is not a mapping fails as it does in Python.
const Json& get(const Json& mapping, const char* key, const Json& fallback) {
    if (!mapping.is_object()) {
        throw support::PyError("AttributeError", "'" + support::py_type_name(mapping) +
                                                     "' object has no attribute 'get'");
    }
    auto found = mapping.find(key);
    return found == mapping.end() ? fallback : *found;
}

const Json& empty_object() {
    static const Json value = Json::object();
    return value;
}
const Json& empty_list() {
    static const Json value = Json::array();
    return value;
}
const Json& empty_text() {
    static const Json value = "";
    return value;
}
const Json& null_value() {
    static const Json value = nullptr;
    return value;
}

// Python's truth value of a JSON value.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

// str(value): a text unchanged, whole numbers in decimal, the rest as Python would print it as
// far as JSON can tell (containers as their JSON text).
std::string py_str(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::null:
            return "None";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        default:
            return support::dumps(value);
    }
}

// A text field of a block; none or an empty text reads as empty.
std::string block_text(const Json& value, const char* what) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (!truthy(value)) {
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

// A count or duration of a result event, as the event gives it. The program may write any
// number: one beyond 64 bits is held at the nearest limit (a NaN at zero) with a warning, never
// wrapped around.
std::int64_t usage_number(const Json& value, const char* key) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number()) {
        const double real = value.get<double>();
        if (value.is_number_float()) {
            if (const auto whole = support::whole_number(real)) {
                return *whole;
            }
        }
        const std::int64_t held = std::isnan(real) ? 0
                                  : real > 0       ? std::numeric_limits<std::int64_t>::max()
                                                   : std::numeric_limits<std::int64_t>::min();
        module_logger().warning("claude reported %s %s, which does not fit in 64 bits; kept as %s",
                                key, support::dumps(value), std::to_string(held));
        return held;
    }
    if (value.is_null()) {
        return 0;
    }
    throw support::TypeError(std::string("usage value '") + key + "' must be a number, not '" +
                             support::py_type_name(value) + "'");
}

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

bool is_set(const std::optional<std::string>& option) {
    return option && !option->empty();
}
bool is_set(const std::optional<std::vector<std::string>>& option) {
    return option && !option->empty();
}

std::string join_commas(const std::vector<std::string>& names) {
    return support::join(names, ",");
}

// Python's text-mode reading splits lines at "\n", "\r\n" and a lone "\r".
template <class Visit>
void split_universal_newlines(const std::string& chunk, Visit&& visit) {
    if (chunk.find('\r') == std::string::npos) {
        visit(chunk);
        return;
    }
    std::string_view rest(chunk);
    if (!rest.empty() && rest.back() == '\r') {
        rest.remove_suffix(1);
    }
    while (true) {
        const std::size_t cut = rest.find('\r');
        visit(std::string(rest.substr(0, cut)));
        if (cut == std::string_view::npos) {
            return;
        }
        rest.remove_prefix(cut + 1);
    }
}

// str.strip() without a copy for the usual event line, which begins with "{" and ends with "}";
// any other line goes through the full Unicode whitespace rules into `storage`.
std::string_view strip_view(const std::string& line, std::string& storage) {
    const auto plain = [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    };
    if (!line.empty() && plain(line.front()) && plain(line.back())) {
        return line;
    }
    storage = support::strip(line);
    return storage;
}

// Appends one output line to the attempt's raw output, of which only the last
// RAW_OUTPUT_TAIL_BYTES are kept (see trim_raw_output): a long turn's output runs to hundreds of
// megabytes, and error texts need its end only. The text may grow to twice the tail before its
// front is dropped, so each byte is moved at most once.
void append_raw_line(std::string& raw, const std::string& line, bool separator) {
    if (raw.size() > 2 * RAW_OUTPUT_TAIL_BYTES) {
        raw.erase(0, raw.size() - RAW_OUTPUT_TAIL_BYTES);
    }
    if (separator) {
        raw += '\n';
    }
    if (line.size() > 2 * RAW_OUTPUT_TAIL_BYTES) {
        raw.append(line, line.size() - 2 * RAW_OUTPUT_TAIL_BYTES);
    } else {
        raw += line;
    }
}

// The last RAW_OUTPUT_TAIL_BYTES of the raw output, starting at a whole character.
std::string trim_raw_output(std::string raw) {
    if (raw.size() <= RAW_OUTPUT_TAIL_BYTES) {
        return raw;
    }
    std::size_t start = raw.size() - RAW_OUTPUT_TAIL_BYTES;
    while (start < raw.size() && (static_cast<unsigned char>(raw[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return raw.substr(start);
}

// ---- Usage limits ----

const support::Regex& limit_reset_re() {
    static const support::Regex pattern("resets" + std::string(support::PY_SPACE) +
                                            "+(\\d{1,2})(?::(\\d{2}))?" +
                                            std::string(support::PY_SPACE) + "*(am|pm)" +
                                            std::string(support::PY_SPACE) + "*\\(([^)]+)\\)",
                                        support::IGNORECASE);
    return pattern;
}

const support::Regex& usage_exhausted_re() {
    static const support::Regex pattern(
        "\\bout of (?:extra" + std::string(support::PY_SPACE) + "+)?usage\\b", support::IGNORECASE);
    return pattern;
}

// int() of a run of decimal digits of any script (what \d matches).
int digits_value(std::string_view digits) {
    int value = 0;
    for (char32_t code_point : support::decode_utf8(digits)) {
        value = value * 10 + u_charDigitValue(static_cast<UChar32>(code_point));
    }
    return value;
}

// A label the zone database may be asked for: a relative key that cannot reach a file outside
// it. Anything else is refused, and the limit then gets the default wait.
bool plain_zone_key(const std::string& label) {
    if (label.empty() || label.front() == '/' || label.find('\0') != std::string::npos) {
        return false;
    }
    for (const std::string& part : support::split(label, "/")) {
        if (part == ".." || part == "." || part.empty()) {
            return false;
        }
    }
    return true;
}

// ---- Provider helpers ----

std::vector<std::string> all_tool_names() {
    std::vector<std::string> names;
    for (const auto& [group, tools] : detail::TOOL_GROUP_MAP) {
        names.insert(names.end(), tools.begin(), tools.end());
    }
    return names;
}

}  // namespace

// ---- Process launcher ------------------------------------------------------------------------

std::shared_ptr<ChildHandle> spawn_child(const std::vector<std::string>& cmd,
                                         const LaunchOptions& options) {
    return std::make_shared<SpawnedChild>(support::SpawnOptions{
        .argv = cmd,
        .cwd = options.cwd,
        .env = std::nullopt,
        .stdin_data = options.input,
        .capture_stdout = true,
        .capture_stderr = true,
    });
}

Launcher get_launcher() {
    LauncherSlot& slot = launcher_slot();
    std::lock_guard guard(slot.lock);
    return slot.launcher;
}

Launcher set_launcher(Launcher launcher) {
    if (!launcher) {
        launcher = spawn_child;
    }
    LauncherSlot& slot = launcher_slot();
    std::lock_guard guard(slot.lock);
    std::swap(slot.launcher, launcher);
    return launcher;
}

// ---- Child registry --------------------------------------------------------------------------

void _register_process(const std::shared_ptr<ChildHandle>& proc) {
    ProcessRegistry& registry = process_registry();
    std::lock_guard guard(registry.lock);
    registry.active.insert(proc);
}

void _unregister_process(const std::shared_ptr<ChildHandle>& proc) {
    ProcessRegistry& registry = process_registry();
    std::lock_guard guard(registry.lock);
    registry.active.erase(proc);
}

std::vector<std::shared_ptr<ChildHandle>> _active_processes() {
    ProcessRegistry& registry = process_registry();
    std::lock_guard guard(registry.lock);
    return {registry.active.begin(), registry.active.end()};
}

void _cleanup_processes() {
    // The copy keeps every handle alive while it is killed, even if its turn unregisters it on
    // another thread meanwhile.
    for (const std::shared_ptr<ChildHandle>& proc : _active_processes()) {
        try {
            proc->kill();
        } catch (...) {
            // A child that is already gone needs nothing more.
        }
    }
}

// ---- Constants -------------------------------------------------------------------------------

namespace detail {

const support::Regex& LIMIT_RESET_RE = limit_reset_re();
const support::Regex& USAGE_EXHAUSTED_RE = usage_exhausted_re();

const std::vector<std::pair<ToolGroup, std::vector<std::string>>>& TOOL_GROUP_MAP = [] {
    static const std::vector<std::pair<ToolGroup, std::vector<std::string>>> map = {
        {ToolGroup::READER, {"Read", "Glob", "Grep"}},
        {ToolGroup::WRITER, {"Write", "Edit", "NotebookEdit"}},
        {ToolGroup::EXEC, {"Bash"}},
        {ToolGroup::WEB, {"WebFetch", "WebSearch"}},
        {ToolGroup::PARALLEL, {"Task", "TaskOutput", "TaskStop"}},
        {ToolGroup::INTERACTION, {"AskUserQuestion"}},
    };
    return std::cref(map);
}();

std::string mcp_config_text(const std::vector<MCPServer>& servers) {
    Json members = Json::object();
    for (const MCPServer& server : servers) {
        Json entry = Json::object();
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

std::string write_mcp_config(const std::vector<MCPServer>& servers) {
    const std::string text = mcp_config_text(servers);
    std::string path = std::filesystem::temp_directory_path().string();
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += "tern_mcp_XXXXXX.json";
    // mkstemps creates the file new (O_EXCL) with mode 0600.
    const int fd = ::mkstemps(path.data(), 5);
    if (fd < 0) {
        support::raise_os_error(errno, path);
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            const int error_number = errno;
            ::close(fd);
            ::unlink(path.c_str());
            support::raise_os_error(error_number, path);
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) {
        const int error_number = errno;
        ::unlink(path.c_str());
        support::raise_os_error(error_number, path);
    }
    return path;
}

}  // namespace detail

// ---- Usage limits ----------------------------------------------------------------------------

std::optional<int> _parse_reset_minutes(std::string_view text,
                                        std::chrono::system_clock::time_point now) {
    std::optional<support::Match> match = detail::LIMIT_RESET_RE.search(text);
    if (!match) {
        return std::nullopt;
    }
    int hour = digits_value(match->group(1));
    const int minute = match->matched(2) ? digits_value(match->group(2)) : 0;
    const std::string ampm = support::lower(match->group(3));
    const std::string tz_label = support::strip(match->group(4));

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
    const auto instant = floor<microseconds>(now);
    date::local_time<microseconds> local_now;
    std::string upper_label = tz_label;
    std::transform(upper_label.begin(), upper_label.end(), upper_label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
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
    auto reset_time = date::floor<date::days>(local_now) + hours(hour) + minutes(minute);
    if (reset_time <= local_now) {
        reset_time += date::days(1);
    }
    const auto wait =
        duration_cast<minutes>(reset_time - local_now).count() + detail::RESET_MARGIN_MINUTES;
    return std::max<int>(1, static_cast<int>(wait));
}

std::optional<int> _parse_reset_minutes(std::string_view text) {
    return _parse_reset_minutes(text, std::chrono::system_clock::now());
}

std::optional<int> detect_usage_limit(std::string_view text,
                                      std::chrono::system_clock::time_point now) {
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
    const std::string normalised = support::lower(support::strip(joined));
    for (std::string_view prefix : detail::FAILURE_TEXT_PREFIXES) {
        if (normalised.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

bool _turn_failed(const Turn& turn, const AttemptStatus& status) {
    return status.is_error || status.subtype.rfind("error", 0) == 0 || _failure_text(turn) ||
           !status.result_seen;
}

// ---- Session: state --------------------------------------------------------------------------

KeelsonSession::KeelsonSession(std::vector<MCPServer> mcp_servers, KeelsonSessionOptions options) {
    _session_id = is_set(options.session_id) ? *options.session_id : support::uuid4_str();
    _model = std::move(options.model);
    _mcp_servers = std::move(mcp_servers);
    _system_prompt = std::move(options.system_prompt);
    _disallowed_tools = std::move(options.disallowed_tools);
    _reasoning = std::move(options.reasoning);
    _cwd = std::move(options.cwd);
    _created_at = support::utc_now_isoformat();
}

std::optional<std::string> KeelsonSession::_ensure_mcp_config() {
    if (_mcp_servers.empty()) {
        return std::nullopt;
    }
    if (_mcp_config_path) {
        return _mcp_config_path;
    }
    _mcp_config_path = detail::write_mcp_config(_mcp_servers);
    return _mcp_config_path;
}

Trajectory KeelsonSession::trajectory() const {
    return Trajectory{
        .agent = agent_name(),
        .model = _model.value_or(""),
        .session_id = _session_id,
        .created_at = _created_at,
        .system_prompt = _system_prompt.value_or(""),
        .reasoning = _reasoning.value_or(""),
        .mcp_servers = _mcp_servers,
        .turns = _turns,
        .usage = _total_usage,
        .duration_ms = _total_duration_ms,
        .metadata = Json::object(),
    };
}

Trajectory KeelsonSession::end() {
    Trajectory taken = trajectory();
    if (_mcp_config_path) {
        struct stat info {};
        if (::lstat(_mcp_config_path->c_str(), &info) == 0) {
            if (::unlink(_mcp_config_path->c_str()) != 0) {
                support::raise_os_error(errno, *_mcp_config_path);
            }
            _mcp_config_path.reset();
        }
    }
    return taken;
}

std::optional<int> KeelsonSession::detect_usage_limit(const Turn& turn) {
    return keelson::detect_usage_limit(turn.result());
}

// ---- Session: events -------------------------------------------------------------------------

void KeelsonSession::_emit_send_preamble(const std::string& message, display::Display* display) {
    const logger::Metadata metadata{
        .agent = agent_name(), .model = _model.value_or(""), .session = _session_id};
    if (display != nullptr) {
        if (!_has_sent) {
            display->on_metadata(metadata);
        }
        display->on_user_message(message);
    }
    if (!_has_sent) {
        logger::log_metadata(_logger, metadata);
    }
    logger::log_user_message(_logger, message);
}

std::optional<KeelsonSession::UsageAndDuration> KeelsonSession::_process_event(
    const Json& event, std::vector<ContentBlock>& blocks, ToolBlocks& tool_blocks,
    display::Display* display) {
    const Json& event_type = get(event, "type", null_value());
    if (!event_type.is_string()) {
        return std::nullopt;
    }
    const std::string& type = event_type.get_ref<const std::string&>();

    if (type == "system") {
        const Json& subtype = get(event, "subtype", null_value());
        if (subtype != "init") {
            return std::nullopt;
        }
        if (!is_set(_model)) {
            const Json& model = get(event, "model", empty_text());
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
        _emit_blocks(_parse_assistant_blocks(event), blocks, tool_blocks, display);
        return std::nullopt;
    }
    if (type == "user") {
        _pair_tool_results(event, tool_blocks, display);
        return std::nullopt;
    }
    if (type == "result") {
        _last_is_error = truthy(get(event, "is_error", null_value()));
        const Json& subtype = get(event, "subtype", null_value());
        _last_subtype = truthy(subtype) ? py_str(subtype) : std::string();
        _last_result_seen = true;
        const Json& duration = get(event, "duration_ms", null_value());
        return UsageAndDuration{_parse_usage(event), usage_number(duration, "duration_ms")};
    }
    return std::nullopt;
}

std::vector<ContentBlock> KeelsonSession::_parse_assistant_blocks(const Json& event) {
    std::vector<ContentBlock> new_blocks;
    const Json& message = get(event, "message", empty_object());
    const Json& content = get(message, "content", empty_list());
    if (!truthy(content)) {
        return new_blocks;
    }
    if (!content.is_array()) {
        throw support::TypeError("assistant message content must be a list, not '" +
                                 support::py_type_name(content) + "'");
    }
    for (const Json& item : content) {
        const Json& item_type = get(item, "type", null_value());
        if (item_type == "text") {
            std::string text = block_text(get(item, "text", empty_text()), "text");
            if (!text.empty()) {
                new_blocks.emplace_back(TextBlock{.text = std::move(text)});
            }
        } else if (item_type == "thinking") {
            std::string text = block_text(get(item, "thinking", empty_text()), "thinking");
            if (!text.empty()) {
                new_blocks.emplace_back(ThinkingBlock{.text = std::move(text)});
            }
        } else if (item_type == "tool_use") {
            const Json& arguments = get(item, "input", empty_object());
            new_blocks.emplace_back(
                models::make_tool_use(block_text(get(item, "id", empty_text()), "tool_use id"),
                                      block_text(get(item, "name", empty_text()), "tool_use name"),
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
        if (const auto* text = std::get_if<TextBlock>(&added)) {
            if (display != nullptr) {
                display->on_text(*text);
            }
            logger::log_text(_logger, *text);
        } else if (const auto* thinking = std::get_if<ThinkingBlock>(&added)) {
            if (display != nullptr) {
                display->on_thinking(*thinking);
            }
            logger::log_thinking(_logger, *thinking);
        } else {
            const std::shared_ptr<ToolUse>& tool = std::get<std::shared_ptr<ToolUse>>(added);
            if (display != nullptr) {
                display->on_tool_call(*tool);
            }
            logger::log_tool_call(_logger, *tool);
            tool_blocks[tool->id] = tool;
        }
    }
}

void KeelsonSession::_pair_tool_results(const Json& event, ToolBlocks& tool_blocks,
                                        display::Display* display) {
    const Json& message = get(event, "message", empty_object());
    const Json& content = get(message, "content", empty_list());
    // The program's stored session records may carry the user's prompt here as plain text.
    if (!content.is_array()) {
        return;
    }
    for (const Json& item : content) {
        if (!item.is_object() || get(item, "type", null_value()) != "tool_result") {
            continue;
        }
        const Json& tid = get(item, "tool_use_id", empty_text());
        if (!tid.is_string() || tid.get_ref<const std::string&>().empty()) {
            continue;
        }

        const Json& raw_content = get(item, "content", empty_text());
        std::string output;
        if (raw_content.is_string()) {
            output = raw_content.get<std::string>();
        } else if (raw_content.is_array()) {
            std::size_t index = 0;
            for (const Json& part : raw_content) {
                if (!part.is_object() || get(part, "type", null_value()) != "text") {
                    continue;
                }
                const Json& text = get(part, "text", empty_text());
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
                if (decoded.is_object() && decoded.contains("result")) {
                    output = py_str(decoded["result"]);
                }
            } catch (const support::ValueError&) {
                // Not JSON after all: the text stays as it is.
            }
        }

        auto found = tool_blocks.find(tid.get_ref<const std::string&>());
        if (found == tool_blocks.end()) {
            continue;  // a tool use of another attempt, or never announced
        }
        ToolUse& tool = *found->second;
        tool.output = std::move(output);
        tool.is_error = truthy(get(item, "is_error", null_value()));
        if (display != nullptr) {
            display->on_tool_result(tool);
        }
        logger::log_tool_result(_logger, tool);
    }
}

UsageStats KeelsonSession::_parse_usage(const Json& event) {
    const Json& usage = get(event, "usage", empty_object());
    const Json zero = 0;
    return UsageStats{
        .input_tokens = usage_number(get(usage, "input_tokens", zero), "input_tokens"),
        .output_tokens = usage_number(get(usage, "output_tokens", zero), "output_tokens"),
        .cache_read_tokens =
            usage_number(get(usage, "cache_read_input_tokens", zero), "cache_read_input_tokens"),
        .cache_write_tokens = usage_number(get(usage, "cache_creation_input_tokens", zero),
                                           "cache_creation_input_tokens"),
        .cost_usd = cost_number(get(event, "total_cost_usd", zero)),
    };
}

// ---- Session: the turn -----------------------------------------------------------------------

std::vector<std::string> KeelsonSession::_command_line() {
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
    const std::shared_ptr<display::Display> display = display::get_global_display();
    _emit_send_preamble(message, display.get());
    const std::vector<std::string> cmd = _command_line();

    std::vector<ContentBlock> blocks;
    ToolBlocks tool_blocks;
    UsageStats usage;
    std::int64_t duration_ms = 0;
    std::string raw_output;  // the lines joined with "\n", built as they come
    std::size_t raw_line_count = 0;
    _last_is_error = false;
    _last_subtype.clear();
    _last_result_seen = false;
    _last_returncode = 0;

    // Read at every launch: another module may have replaced the launcher since.
    const Launcher launch = get_launcher();
    std::shared_ptr<ChildHandle> child;
    try {
        child = launch(cmd, LaunchOptions{.input = message, .cwd = _cwd});
    } catch (const support::FileNotFoundError&) {
        throw support::RuntimeError(
            "claude CLI not found. Install it with: npm install -g @anthropic-ai/claude-code");
    }
    _register_process(child);
    struct Unregister {
        const std::shared_ptr<ChildHandle>& child;
        ~Unregister() { _unregister_process(child); }
    } unregister{child};

    try {
        std::string stripped_storage;
        const auto handle_line = [&](const std::string& line) {
            append_raw_line(raw_output, line, raw_line_count++ > 0);
            const std::string_view stripped = strip_view(line, stripped_storage);
            if (stripped.empty()) {
                return;
            }
            Json event;
            try {
                event = support::loads(stripped);
            } catch (const support::JSONDepthError&) {
                // Not a stray line but an event too deeply nested to read: what it held (a tool
                // call, a result) would be lost, so the attempt fails as on an event it cannot
                // handle.
                throw;
            } catch (const support::JSONDecodeError&) {
                return;
            }
            if (auto result = _process_event(event, blocks, tool_blocks, display.get())) {
                usage = result->first;
                duration_ms = result->second;
            }
            // The live list, by reference: the tool uses in it are the turn's own objects, and
            // no block is copied per event (a copy per event would make a long turn quadratic).
            if (_step_callback && !blocks.empty()) {
                _step_callback(blocks);
            }
        };
        std::string chunk;
        while (child->read_line(chunk)) {
            split_universal_newlines(chunk, handle_line);
        }
        const std::string stderr_text = child->stderr_text();
        const int returncode = child->wait();
        _last_returncode = returncode;
        _last_raw_output = trim_raw_output(std::move(raw_output));
        if (returncode != 0 && raw_line_count == 0) {
            throw support::RuntimeError("claude CLI exited with code " +
                                        std::to_string(returncode) + ": " + stderr_text);
        }
    } catch (...) {
        child->kill();
        child->wait();
        throw;
    }

    _has_sent = true;
    Turn turn{
        .input = message, .output = std::move(blocks), .usage = usage, .duration_ms = duration_ms};
    if (display) {
        display->on_turn_end(turn.result(), usage, duration_ms);
    }
    logger::log_turn_end(_logger, usage, duration_ms);
    _turns.push_back(turn);
    _total_usage = _total_usage + turn.usage;
    _total_duration_ms = support::saturating_add(_total_duration_ms, turn.duration_ms);
    return turn;
}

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
    std::string text = support::cp_slice(support::strip(turn.result()), 0, 60);
    return text.empty() ? "no output" : text;
}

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
        last = std::move(turn);
    }
    throw support::RuntimeError("claude reported a failed turn " +
                                std::to_string(FAILED_TURN_RETRIES + 1) +
                                " times with no work done (" + _failure_reason(*last) +
                                ", session " + _session_id + "); the turn did not run");
}

// ---- Provider --------------------------------------------------------------------------------

health::AuthSignal KeelsonProvider::check_auth() const {
    return health::claude_auth_signal();
}

std::optional<std::string> KeelsonProvider::resolve_model(ModelTier tier) const {
    return config::get_model(detail::AGENT_NAME, tier);
}

Json KeelsonProvider::resolve_tool_restrictions(ToolGroup tools) const {
    if (tools == ToolGroup::ALL) {
        return Json::object();
    }
    if (!tools) {
        throw support::ValueError("ToolGroup must not be empty — at least one group is required.");
    }
    std::vector<std::string> disallowed;
    for (const auto& [group, names] : detail::TOOL_GROUP_MAP) {
        if (!(tools & group)) {
            disallowed.insert(disallowed.end(), names.begin(), names.end());
        }
    }
    Json options = Json::object();
    if (!disallowed.empty()) {
        options["disallowed_tools"] = disallowed;
    }
    return options;
}

Json KeelsonProvider::_limit_probe_kwargs() const {
    Json options = Json::object();
    options["disallowed_tools"] = all_tool_names();
    return options;
}

std::unique_ptr<provider::ProviderSession> KeelsonProvider::start_session(
    const std::vector<MCPServer>& mcp_servers, const provider::SessionOptions& options) const {
    warn_unknown_options(options);
    return std::make_unique<KeelsonSession>(
        mcp_servers, KeelsonSessionOptions{
                         .model = options.model,
                         .system_prompt = options.system_prompt,
                         .session_id = options.session_id,
                         .disallowed_tools = options.get_text_list("disallowed_tools"),
                         .reasoning = options.reasoning,
                         .cwd = resolve_cwd(options.cwd),
                     });
}

std::optional<std::string> KeelsonProvider::resume_key_from_trajectory(
    const Trajectory& trajectory) const {
    if (trajectory.session_id.empty()) {
        return std::nullopt;
    }
    return trajectory.session_id;
}

std::unique_ptr<provider::ProviderSession> KeelsonProvider::resume_session(
    const std::vector<MCPServer>& mcp_servers, const std::string& /*session_id*/,
    const std::string& resume_key, const Trajectory* trajectory,
    const provider::SessionOptions& options) const {
    warn_unknown_options(options);
    std::optional<std::string> model = options.model;
    if (!is_set(model)) {
        model =
            trajectory != nullptr ? std::optional<std::string>(trajectory->model) : std::nullopt;
    }
    std::optional<std::string> system_prompt;
    std::optional<std::string> reasoning;
    if (trajectory != nullptr && !trajectory->system_prompt.empty()) {
        system_prompt = trajectory->system_prompt;
    }
    std::optional<std::vector<std::string>> disallowed_tools =
        options.get_text_list("disallowed_tools");
    if (trajectory != nullptr && !trajectory->reasoning.empty()) {
        reasoning = trajectory->reasoning;
    }
    auto session = std::make_unique<KeelsonSession>(
        mcp_servers, KeelsonSessionOptions{
                         .model = std::move(model),
                         .system_prompt = std::move(system_prompt),
                         .session_id = resume_key,
                         .disallowed_tools = std::move(disallowed_tools),
                         .reasoning = std::move(reasoning),
                         .cwd = resolve_cwd(options.cwd),
                     });
    session->_has_sent = true;
    if (trajectory != nullptr) {
        session->_restore_from_trajectory(*trajectory);
    }
    return session;
}

InteractiveResult KeelsonProvider::start_interactive(
    const std::string& initial_prompt, const std::vector<MCPServer>& mcp_servers,
    std::size_t capture_bytes, const provider::SessionOptions& options) const {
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
    std::optional<std::string> config_path;
    if (!mcp_servers.empty()) {
        config_path = detail::write_mcp_config(mcp_servers);
        cmd.push_back("--mcp-config");
        cmd.push_back(*config_path);
    }
    cmd.push_back(initial_prompt);

    const auto cleanup = [config_path] {
        if (!config_path) {
            return;
        }
        struct stat info {};
        if (::lstat(config_path->c_str(), &info) == 0 && ::unlink(config_path->c_str()) != 0) {
            support::raise_os_error(errno, *config_path);
        }
    };
    try {
        return _pty::drive_interactive_pty(
            cmd, _pty::DriveOptions{.cwd = resolve_cwd(options.cwd),
                                    .capture_bytes = static_cast<std::int64_t>(capture_bytes),
                                    .on_exit = cleanup});
    } catch (...) {
        // The driver calls the hook only once the program has started; a run that failed
        // before (a bad folder, a terminal it cannot use) must not leave the file behind.
        try {
            cleanup();
        } catch (...) {
        }
        throw;
    }
}

void register_provider() {
    provider::register_provider(detail::AGENT_NAME,
                                [] { return std::make_unique<KeelsonProvider>(); });
}

}  // namespace quillmere::tern::providers::keelson
