/*
 * Turns a format and its arguments into one message, writes it to stderr when its level reaches a
 * process-wide threshold, and then copies it to each live capture whatever its level. Logger's
 * level methods run render before log, so the text is built even when the threshold keeps it off
 * stderr. The threshold, the stderr lock, the capture registry and the logger map are shared by
 * the whole process; no two of the locks are held at once. A capture is known to the registry by
 * its address from constructor to destructor.
 */
#include "support/logging.hpp"

#include <fmt/args.h>
#include <fmt/printf.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "support/text.hpp"

namespace quillmere::support {

namespace {

// An int, so that levels compare by number: at the starting value 20, debug (10) stays off stderr
// and warning (30) is written.
std::atomic<int> log_threshold{static_cast<int>(LogLevel::info)};

// The live captures and their records, keyed by the capture object (the capture class keeps no
// state of its own, so every record goes through this one lock).
struct CaptureRegistry {
    std::mutex mutex;
    std::map<const LogCapture*, std::vector<LogRecord>> records;
};

CaptureRegistry& captures() {
    static CaptureRegistry registry;
    return registry;
}

std::mutex& stderr_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string Logger::render(std::string_view format, std::initializer_list<LogArg> args) {
    if (args.size() == 0) {
        return std::string(format);
    }
    // fmt's printf has no %r: it becomes %s of the text quoted as Python's repr quotes it (repr of
    // a number is the number). The scan only counts which argument each conversion takes.
    constexpr std::string_view SPEC_CHARACTERS = "#0- +.*123456789hlLqjzt";
    std::string rewritten(format);
    std::vector<bool> quoted(args.size(), false);
    std::size_t argument = 0;
    for (std::size_t i = 0; i < rewritten.size(); ++i) {
        // The ++i inside the test steps past the '%', so "%%" is consumed as a pair and its second
        // '%' cannot open a conversion.
        if (rewritten[i] != '%' || ++i == rewritten.size() || rewritten[i] == '%') {
            continue;
        }
        for (; i < rewritten.size() && SPEC_CHARACTERS.find(rewritten[i]) != std::string_view::npos;
             ++i) {
            // A '*' takes an argument of its own for the width or precision: in "%*d %r" the star
            // is argument 0, the d is 1 and the r is 2.
            argument += rewritten[i] == '*' ? 1 : 0;
        }
        if (i < rewritten.size() && rewritten[i] == 'r' && argument < quoted.size()) {
            rewritten[i] = 's';
            quoted[argument] = true;
        }
        ++argument;
    }
    fmt::dynamic_format_arg_store<fmt::printf_context> store;
    std::size_t index = 0;
    for (const LogArg& arg : args) {
        const auto* text = std::get_if<std::string_view>(&arg.value());
        if (text != nullptr && quoted[index]) {
            store.push_back(py_repr(*text));
        } else {
            std::visit([&store](auto value) { store.push_back(value); }, arg.value());
        }
        ++index;
    }
    return fmt::vsprintf(fmt::string_view(rewritten),
                         fmt::basic_format_args<fmt::printf_context>(store));
}

void Logger::log(LogLevel level, const std::string& message) const {
    if (static_cast<int>(level) >= log_threshold.load(std::memory_order_relaxed)) {
        // The whole line is built before the lock is taken, so threads wait only for the write and
        // their lines do not mix.
        std::string line = std::string(level_name(level)) + ":" + name_ + ":" + message + "\n";
        std::lock_guard lock(stderr_mutex());
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    CaptureRegistry& registry = captures();
    std::lock_guard lock(registry.mutex);
    for (auto& [capture, records] : registry.records) {
        records.push_back(LogRecord{name_, level, message});
    }
}

const Logger& get_logger(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, Logger, std::less<>> loggers;
    // One lock spans the look-up and the insertion, so two threads asking for a new name get the
    // same logger. Map nodes do not move and none is erased, so the returned reference stays
    // valid.
    std::lock_guard lock(mutex);
    auto found = loggers.find(name);
    if (found == loggers.end()) {
        found = loggers.emplace(std::string(name), Logger(std::string(name))).first;
    }
    return found->second;
}

void set_log_level(LogLevel level) {
    log_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
    }
    return "NOTSET";
}

LogCapture::LogCapture() {
    CaptureRegistry& registry = captures();
    std::lock_guard lock(registry.mutex);
    registry.records.emplace(this, std::vector<LogRecord>{});
}

LogCapture::~LogCapture() {
    CaptureRegistry& registry = captures();
    std::lock_guard lock(registry.mutex);
    // Under the lock, a log call in another thread has either finished adding to this entry or no
    // longer finds it.
    registry.records.erase(this);
}

std::vector<LogRecord> LogCapture::records() const {
    CaptureRegistry& registry = captures();
    std::lock_guard lock(registry.mutex);
    return registry.records.at(this);
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> result;
    // records() returns a copy, so moving the texts out of it leaves the registry's records whole
    // for the next call.
    for (LogRecord& record : records()) {
        result.push_back(std::move(record.message));
    }
    return result;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
    std::vector<std::string> result;
    for (LogRecord& record : records()) {
        if (record.level == level) {
            result.push_back(std::move(record.message));
        }
    }
    return result;
}

void LogCapture::clear() {
    CaptureRegistry& registry = captures();
    std::lock_guard lock(registry.mutex);
    // Only the records go; the entry stays, because log and at() need it while the capture lives.
    registry.records.at(this).clear();
}

}  // namespace quillmere::support
