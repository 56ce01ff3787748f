/*
 * Runs one turn of an agent program as a child process and turns its output into events,
 * announcements and session totals. run_child() takes the launcher in force, starts the child,
 * keeps it registered for the exit hook and has read_event_lines() pass the decoded lines to the
 * provider's handler. record_turn() then adds the finished turn to the state that
 * make_trajectory() copies out. The announcement and the prompt of a turn must come before
 * record_turn(), since both read `_has_sent`, which it sets. Launcher and registry are guarded by
 * mutexes because other threads reach them; the session's own fields have no lock.
 */
#include "tern/providers/_child.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/misc.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace quillmere::tern::providers::_child {

namespace {

// Adapts support::ChildProcess to the ChildHandle interface, so that a replaced launcher can
// return another kind of child without the line loop noticing.
class SpawnedChild : public ChildHandle {
public:
    explicit SpawnedChild(const support::SpawnOptions& options) : process_(options) {}
    bool read_line(std::string& line) override { return process_.read_line(line); }
    std::string stderr_text() override { return process_.stderr_text(); }
    int wait() override { return process_.wait(); }
    void kill() override { process_.stop(); }

private:
    support::ChildProcess process_;
};

// The host's environment with `overrides` set over it.
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // An entry without "=" or with an empty name is skipped. The split is at the first "=", so
        // "A=b=c" gives the name "A" and the value "b=c".
        if (equals != std::string_view::npos && equals > 0) {
            // emplace() keeps the first of two entries with the same name, while the overrides
            // below assign and so replace what is there.
            environment.emplace(std::string(text.substr(0, equals)),
                                std::string(text.substr(equals + 1)));
        }
    }
    for (const auto& [name, value] : overrides) {
        environment[name] = value;
    }
    return environment;
}

// Python's text-mode reading splits lines at "\n", "\r\n" and a lone "\r".
template <class Visit>
void split_universal_newlines(const std::string& chunk, Visit&& visit) {
    // The usual chunk has no "\r" and is passed on as it is, without a copy.
    if (chunk.find('\r') == std::string::npos) {
        visit(chunk);
        return;
    }
    std::string_view rest(chunk);
    // A "\r" at the end is the first half of "\r\n", whose "\n" read_line() already took, so it
    // must not produce an extra empty line: "a\r" visits "a" alone, while "a\rb\r" visits "a" and
    // "b".
    if (!rest.empty() && rest.back() == '\r') {
        rest.remove_suffix(1);
    }
    while (true) {
        // With no "\r" left, `cut` is npos and substr() takes the whole rest, so the last piece is
        // visited before the loop returns. Two "\r" in a row visit an empty line between them.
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
    // Printable ASCII other than the space. A byte from 0x80 up may belong to a Unicode space, so
    // it takes the slow path.
    const auto plain = [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    };
    // The result points into `line` here and into `storage` below, so it is valid only while both
    // stay unchanged.
    if (!line.empty() && plain(line.front()) && plain(line.back())) {
        return line;
    }
    storage = support::strip(line);
    return storage;
}

// Appends one output line to the turn's raw output, of which only the last RAW_OUTPUT_TAIL_BYTES
// are kept (see trim_raw_output). The text may grow to twice the tail before its front is
// dropped, so each byte is moved at most once.
void append_raw_line(std::string& raw, const std::string& line, bool separator) {
    // With a tail of 1 MiB, a text of 1.5 MiB is left alone and one of 2.5 MiB loses its first 1.5
    // MiB. Waiting for twice the tail spares an erase at every line.
    if (raw.size() > 2 * RAW_OUTPUT_TAIL_BYTES) {
        raw.erase(0, raw.size() - RAW_OUTPUT_TAIL_BYTES);
    }
    if (separator) {
        raw += '\n';
    }
    // The front of a huge line would be trimmed away later anyway; its last two tails are more
    // than trim_raw_output() keeps.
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
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut falls on the second byte
    // of a three-byte character, its two remaining bytes are skipped and the text starts at the
    // next character.
    while (start < raw.size() && (static_cast<unsigned char>(raw[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return raw.substr(start);
}

}  // namespace

// ---- Process launcher ------------------------------------------------------------------------

std::shared_ptr<ChildHandle> spawn_child(const std::vector<std::string>& cmd,
                                         const LaunchOptions& options) {
    // An empty `env` passes no environment at all. Otherwise the child gets a complete one, merged
    // here, because the host's own must not be changed.
    return std::make_shared<SpawnedChild>(support::SpawnOptions{
        .argv = cmd,
        .cwd = options.cwd,
        .env = options.env.empty() ? std::nullopt : std::optional(environment_with(options.env)),
        .stdin_data = options.input,
        .capture_stdout = true,
        .capture_stderr = true,
    });
}

// Returns a copy, so the launch itself runs outside the lock and a replacement installed meanwhile
// cannot disturb it.
Launcher LauncherSlot::get() const {
    std::lock_guard guard(lock_);
    return launcher_;
}

Launcher LauncherSlot::set(Launcher launcher) {
    // An empty function becomes the default before it is stored, so the slot stays callable and a
    // wrapper can call whatever set() returned to it.
    if (!launcher) {
        launcher = spawn_child;
    }
    std::lock_guard guard(lock_);
    std::swap(launcher_, launcher);
    return launcher;
}

// ---- Child registry --------------------------------------------------------------------------

void ChildRegistry::add(const std::shared_ptr<ChildHandle>& child) {
    // The set holds handles by pointer, so adding the same child twice leaves one entry, which a
    // single remove() takes out.
    std::lock_guard guard(lock_);
    active_.insert(child);
}

void ChildRegistry::remove(const std::shared_ptr<ChildHandle>& child) {
    std::lock_guard guard(lock_);
    active_.erase(child);
}

std::vector<std::shared_ptr<ChildHandle>> ChildRegistry::snapshot() const {
    std::lock_guard guard(lock_);
    return {active_.begin(), active_.end()};
}

void ChildRegistry::kill_all() const {
    // The copy keeps every handle alive while it is killed, even if its turn unregisters it on
    // another thread meanwhile.
    for (const std::shared_ptr<ChildHandle>& child : snapshot()) {
        try {
            child->kill();
        } catch (...) {
            // A child that is already gone needs nothing more.
        }
    }
}

ChildModule::ChildModule(void (*exit_hook)()) {
    // atexit() takes a plain function without arguments, so the hook has to find its module by
    // itself, through something static.
    std::atexit(exit_hook);
}

Registered::Registered(ChildRegistry& registry, std::shared_ptr<ChildHandle> child)
    : registry_(registry), child_(std::move(child)) {
    // Uses the member, since the parameter has been moved from by now. The registry is held by
    // reference and must outlive this object.
    registry_.add(child_);
}

Registered::~Registered() {
    registry_.remove(child_);
}

// ---- The line loop ---------------------------------------------------------------------------

LineLoopResult read_event_lines(ChildHandle& child,
                                const std::function<void(Json& event)>& on_event,
                                const std::vector<ContentBlock>& blocks,
                                const provider::StepCallback& step_callback, bool require_utf8) {
    // Shared by all lines of the turn: the handler below captures the result and the strip buffer
    // by reference, so the buffer's memory can be reused from line to line.
    LineLoopResult result;
    std::string stripped_storage;
    const auto handle_line = [&](const std::string& line) {
        // Checked before the line is stored or counted, so an invalid line fails the turn without
        // entering the raw output.
        if (require_utf8) {
            support::require_utf8(line);
        }
        // The count before the increment tells whether a line precedes this one: the first gets no
        // separator, later ones do. Blank and undecodable lines count too, since this comes before
        // both checks.
        append_raw_line(result.raw_output, line, result.line_count++ > 0);
        const std::string_view stripped = strip_view(line, stripped_storage);
        if (stripped.empty()) {
            return;
        }
        Json event;
        try {
            // `stripped` may point into `stripped_storage`, which the next line overwrites; it is
            // decoded here and not used afterwards.
            event = support::loads(stripped);
        } catch (const support::JSONDepthError&) {
            // Handlers are tried in order, so this one has to stand before the JSONDecodeError
            // one, which would drop the line silently if it caught the depth error as well.
            throw;
        } catch (const support::JSONDecodeError&) {
            return;
        }
        on_event(event);
        // Runs after every decoded event once the turn has a block, even when this event added
        // none.
        if (step_callback && !blocks.empty()) {
            step_callback(blocks);
        }
    };
    std::string chunk;
    while (child.read_line(chunk)) {
        split_universal_newlines(chunk, handle_line);
    }
    result.raw_output = trim_raw_output(std::move(result.raw_output));
    return result;
}

// ---- Event figures ---------------------------------------------------------------------------

std::int64_t usage_count(const Json& value, const char* key, const support::Logger& log,
                         std::string_view program) {
    constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
    if (value.is_number_unsigned()) {
        // A larger unsigned value falls through to the clamp below: 9223372036854775808 is one too
        // many and is kept as 9223372036854775807, with a warning.
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(MOST)) {
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number()) {
        const double real = value.get<double>();
        if (value.is_number_float()) {
            // Only real floats are tried here. An oversized unsigned integer also reaches this
            // point, but its double is needed only for its sign.
            if (const auto whole = support::whole_number(real)) {
                return *whole;
            }
        }
        // NaN has to be tested first: `real > 0` is false for it, so it would otherwise end up at
        // the lowest value.
        const std::int64_t held = std::isnan(real) ? 0
                                  : real > 0       ? MOST
                                                   : std::numeric_limits<std::int64_t>::min();
        log.warning("%s reported %s %s, which does not fit in 64 bits; kept as %s", program, key,
                    support::dumps(value), std::to_string(held));
        return held;
    }
    if (value.is_null()) {
        return 0;
    }
    throw support::TypeError(std::string("usage value '") + key + "' must be a number, not '" +
                             support::py_type_name(value) + "'");
}

// ---- Announcements ---------------------------------------------------------------------------

void announce_send(display::Display* display, const logger::AgentLoggerPtr& transcript,
                   const logger::Metadata& metadata, bool first_turn, const std::string& message) {
    // The display is optional, the transcript is written either way. On a first turn the metadata
    // comes before the message in both.
    if (display != nullptr) {
        if (first_turn) {
            display->on_metadata(metadata);
        }
        display->on_user_message(message);
    }
    if (first_turn) {
        logger::log_metadata(transcript, metadata);
    }
    logger::log_user_message(transcript, message);
}

void announce_block(display::Display* display, const logger::AgentLoggerPtr& transcript,
                    const ContentBlock& block) {
    if (const auto* text = std::get_if<models::TextBlock>(&block)) {
        if (display != nullptr) {
            display->on_text(*text);
        }
        logger::log_text(transcript, *text);
    } else if (const auto* thinking = std::get_if<models::ThinkingBlock>(&block)) {
        if (display != nullptr) {
            display->on_thinking(*thinking);
        }
        logger::log_thinking(transcript, *thinking);
    } else {
        // The remaining case holds a shared pointer, which is dereferenced without a check, so a
        // tool block must never carry a null one.
        const models::ToolUse& tool = *std::get<std::shared_ptr<models::ToolUse>>(block);
        if (display != nullptr) {
            display->on_tool_call(tool);
        }
        logger::log_tool_call(transcript, tool);
    }
}

void announce_tool_result(display::Display* display, const logger::AgentLoggerPtr& transcript,
                          const models::ToolUse& tool) {
    if (display != nullptr) {
        display->on_tool_result(tool);
    }
    logger::log_tool_result(transcript, tool);
}

void announce_turn_end(display::Display* display, const logger::AgentLoggerPtr& transcript,
                       const models::Turn& turn) {
    if (display != nullptr) {
        display->on_turn_end(turn.result(), turn.usage, turn.duration_ms);
    }
    logger::log_turn_end(transcript, turn.usage, turn.duration_ms);
}

// ---- Usage-limit waits -----------------------------------------------------------------------

WallClock next_wall_clock_time(WallClock now, int hour, int minute) {
    // Midnight of the current day plus the clock time. At 23:50, asking for 01:00 first gives
    // today's 01:00, which has passed, so a day is added; wall_clock_wait() then makes it 70 + 5 =
    // 75 minutes.
    WallClock reset =
        date::floor<date::days>(now) + std::chrono::hours(hour) + std::chrono::minutes(minute);
    if (reset <= now) {
        reset += date::days(1);
    }
    return reset;
}

int wall_clock_wait(WallClock now, WallClock reset) {
    // The cast drops the seconds: 10 min 59 s counts as 10 and gives 15 with the margin. A reset
    // 20 minutes in the past gives -15, which is raised to 1.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(reset - now).count();
    // A reset years ahead would not fit an int: such a wait is as good as forever.
    return static_cast<int>(
        std::clamp<long long>(minutes + RESET_MARGIN_MINUTES, 1, std::numeric_limits<int>::max()));
}

// ---- The headless session ------------------------------------------------------------------

HeadlessSession::HeadlessSession(ChildModule& children, std::vector<models::MCPServer> mcp_servers,
                                 provider::CommonSessionOptions options)
    : children_(children) {
    _session_id = provider::is_set(options.session_id) ? *options.session_id : support::uuid4_str();
    _model = std::move(options.model);
    _mcp_servers = std::move(mcp_servers);
    _system_prompt = std::move(options.system_prompt);
    _reasoning = std::move(options.reasoning);
    _cwd = std::move(options.cwd);
    _created_at = support::utc_now_isoformat();
}

models::Trajectory HeadlessSession::end() {
    // Taken before the file is touched, so nothing in the cleanup can affect what is returned.
    models::Trajectory taken = trajectory();
    if (std::optional<support::TempFile>* file = config_file(); file && *file) {
        if ((*file)->exists()) {
            try {
                (*file)->remove();
            } catch (const support::OSError&) {
            }
            // An empty optional is what makes ensure_config_file() write a new file. This also
            // runs when the removal failed.
            file->reset();
        }
    }
    return taken;
}

void HeadlessSession::_resume_from(const models::Trajectory* trajectory) {
    // Set even without a trajectory: the program already knows the conversation, so neither the
    // metadata nor the system prompt is sent again.
    _has_sent = true;
    if (trajectory != nullptr) {
        _restore_from_trajectory(*trajectory);
    }
}

void HeadlessSession::announce_send(const std::string& agent, const std::string& message,
                                    display::Display* display) {
    // Qualified, because the plain name would find this method instead of the free function.
    _child::announce_send(
        display, _logger,
        logger::Metadata{.agent = agent, .model = _model.value_or(""), .session = _session_id},
        !_has_sent, message);
}

std::string HeadlessSession::prompt_with_system_prompt(const std::string& message) const {
    // Must be called before record_turn(), after which the message goes out alone. An unset system
    // prompt adds no blank line either.
    return !_has_sent && provider::is_set(_system_prompt) ? *_system_prompt + "\n\n" + message
                                                          : message;
}

HeadlessSession::ChildRun HeadlessSession::run_child(
    const std::vector<std::string>& cmd, const LaunchOptions& options, const std::string& not_found,
    const std::function<void(Json& event)>& on_event, const std::vector<ContentBlock>& blocks,
    bool require_utf8) {
    // Read at every launch: another module may have replaced the launcher since.
    const Launcher launch = children_.launcher.get();
    std::shared_ptr<ChildHandle> child;
    try {
        child = launch(cmd, options);
    } catch (const support::FileNotFoundError&) {
        // Only a missing program is translated. Other launch errors pass through unchanged, and in
        // both cases there is no child to stop yet.
        throw provider::ProgramError(not_found, "", false);
    }
    // Declared outside the try block, so the child stays registered while the handler below kills
    // and reaps it, and leaves the registry only then.
    const Registered registered(children_.registry, child);
    try {
        LineLoopResult output =
            read_event_lines(*child, on_event, blocks, _step_callback, require_utf8);
        ChildRun run;
        // The order matters: the loop has read standard output to its end, as stderr_text()
        // requires, and the exit status is collected last.
        run.stderr_text = child->stderr_text();
        run.returncode = child->wait();
        run.line_count = output.line_count;
        _last_raw_output = std::move(output.raw_output);
        return run;
    } catch (...) {
        child->kill();
        // Reaps the killed child, so that no zombie is left behind, before the original error goes
        // on to the caller.
        child->wait();
        throw;
    }
}

models::Turn HeadlessSession::record_turn(const std::string& message,
                                          std::vector<ContentBlock> blocks,
                                          const models::UsageStats& usage, std::int64_t duration_ms,
                                          display::Display* display) {
    _has_sent = true;
    models::Turn turn{
        .input = message, .output = std::move(blocks), .usage = usage, .duration_ms = duration_ms};
    // The provider's rule sees the complete turn, output included. The verdict changes only what
    // the display shows; the transcript gets the same end entry.
    if (const std::optional<std::string> reason = failed_turn_reason(turn)) {
        if (display != nullptr) {
            display->on_turn_failed(*reason, turn.usage, turn.duration_ms);
        }
        logger::log_turn_end(_logger, turn.usage, turn.duration_ms);
    } else {
        announce_turn_end(display, _logger, turn);
    }
    // A failed turn is recorded and counted like any other, since its usage was spent all the
    // same.
    _turns.push_back(turn);
    _total_usage = _total_usage + turn.usage;
    _total_duration_ms = support::saturating_add(_total_duration_ms, turn.duration_ms);
    return turn;
}

models::Trajectory HeadlessSession::make_trajectory(const std::string& agent, Json metadata) const {
    // Everything is copied, so later turns do not alter a trajectory already handed out. Unset
    // options become empty strings.
    return models::Trajectory{
        .agent = agent,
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

std::optional<std::string> HeadlessSession::ensure_config_file(
    std::optional<support::TempFile>& file, bool needed, std::string_view prefix,
    const std::function<std::string()>& text) {
    // A file written by an earlier turn is left in place here; its path is just not reported.
    if (!needed) {
        return std::nullopt;
    }
    // `text` is called only when the file is created. Later calls return the same path, even if
    // the text would differ by then.
    if (!file) {
        file.emplace(prefix, ".json", text());
    }
    return file->path();
}

// ---- The headless provider -----------------------------------------------------------------

std::optional<std::string> resume_key_of(const models::Trajectory& trajectory,
                                         const std::optional<std::string>& metadata_key) {
    if (!metadata_key) {
        return trajectory.session_id.empty() ? std::nullopt : std::optional(trajectory.session_id);
    }
    const Json& key = support::json_get(trajectory.metadata, *metadata_key);
    // A key that is not a string is converted as Python's str() would, so the number 42 becomes
    // "42". An empty string in the metadata still counts as a key, unlike an empty session id
    // above.
    return key.is_null() ? std::nullopt : std::optional(support::py_str(key));
}

}  // namespace quillmere::tern::providers::_child
