// Named loggers ("quillmere.src.be.page_atlas") with Python's %-style message texts kept verbatim.
// Records go to stderr as "LEVEL:name:message"; tests capture them with LogCapture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillmere::support {

// One argument of a %-format: text, whole number, real number.
class FormatArg {
public:
    FormatArg(std::string_view text) : kind_(Kind::text), text_(text) {}
    FormatArg(const std::string& text) : kind_(Kind::text), text_(text) {}
    FormatArg(const char* text) : kind_(Kind::text), text_(text) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArg(T number) : kind_(Kind::integer), integer_(static_cast<std::int64_t>(number)) {}
    FormatArg(bool value) : kind_(Kind::boolean), integer_(value ? 1 : 0) {}
    FormatArg(double number) : kind_(Kind::real), real_(number) {}

    enum class Kind { text, integer, real, boolean };
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::int64_t integer() const { return integer_; }
    double real() const { return real_; }

private:
    Kind kind_;
    std::string text_;
    std::int64_t integer_ = 0;
    double real_ = 0.0;
};

// Python's "fmt % (args)" for %s, %r, %d, %i, %f, %.Nf, %x, %%. A bool as %s is "True"/"False".
std::string percent_format(std::string_view format, const std::vector<FormatArg>& args);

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
        log(LogLevel::debug, render(format, {FormatArg(args)...}, sizeof...(Args)));
    }
    template <class... Args>
    void info(std::string_view format, const Args&... args) const {
        log(LogLevel::info, render(format, {FormatArg(args)...}, sizeof...(Args)));
    }
    template <class... Args>
    void warning(std::string_view format, const Args&... args) const {
        log(LogLevel::warning, render(format, {FormatArg(args)...}, sizeof...(Args)));
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) const {
        log(LogLevel::error, render(format, {FormatArg(args)...}, sizeof...(Args)));
    }

private:
    // Without arguments the format is the message itself, as with logging's msg.
    static std::string render(std::string_view format, const std::vector<FormatArg>& args,
                              std::size_t count) {
        return count == 0 ? std::string(format) : percent_format(format, args);
    }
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
