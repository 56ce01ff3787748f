// Named loggers ("quillmere.src.be.page_atlas") with Python's %-style message texts kept verbatim.
// Records go to stderr as "LEVEL:name:message"; tests capture them with LogCapture.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere::support {

// One argument of a log message: a text, a whole number or a real number. A bool has none: Python
// logs it as "True"/"False", so a caller passes that text.
class LogArg {
public:
    using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double>;
    LogArg(std::string_view text) : value_(text) {}
    LogArg(const std::string& text) : value_(std::string_view(text)) {}
    LogArg(const char* text) : value_(std::string_view(text)) {}
    template <std::signed_integral T>
    LogArg(T number) : value_(static_cast<std::int64_t>(number)) {}
    template <std::unsigned_integral T>
    LogArg(T number) : value_(static_cast<std::uint64_t>(number)) {}
    LogArg(double number) : value_(number) {}
    LogArg(bool) = delete;
    const Value& value() const { return value_; }

private:
    Value value_;
};

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

struct LogRecord {
    std::string logger;
    LogLevel level;
    std::string message;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void log(LogLevel level, const std::string& message) const;
    template <class... Args>
    void debug(std::string_view format, const Args&... args) const {
        log(LogLevel::debug, render(format, {LogArg(args)...}));
    }
    template <class... Args>
    void info(std::string_view format, const Args&... args) const {
        log(LogLevel::info, render(format, {LogArg(args)...}));
    }
    template <class... Args>
    void warning(std::string_view format, const Args&... args) const {
        log(LogLevel::warning, render(format, {LogArg(args)...}));
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) const {
        log(LogLevel::error, render(format, {LogArg(args)...}));
    }

private:
    // Python's "format % args" for the conversions messages use (%s, %d, %r, %.2f, ...), by fmt's
    // printf. Without arguments the format is the message itself, as with logging's msg.
    static std::string render(std::string_view format, std::initializer_list<LogArg> args);
    std::string name_;
};

// The logger of that name (one per name for the process).
const Logger& get_logger(std::string_view name);

// Records below this level are dropped (default: info).
void set_log_level(LogLevel level);
// "WARNING", "INFO", ... as Python's logging names them.
std::string_view level_name(LogLevel level);

// While alive, every record is also kept here (for tests and callers that report what was
// logged). Captures from every thread.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<LogRecord> records() const;
    // Just the messages, optionally of one level.
    std::vector<std::string> messages() const;
    std::vector<std::string> messages(LogLevel level) const;
    void clear();
};

}  // namespace quillmere::support
