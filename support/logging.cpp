#include "support/logging.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::support {

namespace {

// Python's OverflowError has no class of its own here; the type name keeps describe() exact.
[[noreturn]] void raise_overflow(const std::string& message) {
    throw PyError("OverflowError", message);
}

// repr(float): the shortest digits that round-trip, in fixed notation for exponents -4..15.
std::string float_repr(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::string sign = std::signbit(value) ? "-" : "";
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back as `value`.
    char* end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                              std::chars_format::scientific)
                    .ptr;
    std::string scientific(buffer, end);  // "d.ddde+XX"
    std::size_t e_position = scientific.find('e');
    std::string digits = scientific.substr(0, e_position);
    if (digits.size() > 1) {
        digits.erase(1, 1);  // drop the '.'
    }
    int exponent = std::stoi(scientific.substr(e_position + 1));
    if (exponent < -4 || exponent >= 16) {
        std::string text = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            text += "." + digits.substr(1);
        }
        return text + fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    }
    if (exponent < 0) {
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
        return sign + digits + std::string(integer_digits - digits.size(), '0') + ".0";
    }
    return sign + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

// ascii(): repr with every non-ASCII code point escaped.
std::string ascii_repr(const std::string& text) {
    std::string quoted = py_repr(text);
    std::string result;
    for (char32_t code_point : decode_utf8(quoted)) {
        if (code_point < 0x80) {
            result += static_cast<char>(code_point);
        } else if (code_point < 0x100) {
            result += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(code_point));
        } else if (code_point < 0x10000) {
            result += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
        } else {
            result += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(code_point));
        }
    }
    return result;
}

std::string str_of(const FormatArg& arg) {
    switch (arg.kind()) {
        case FormatArg::Kind::text:
            return arg.text();
        case FormatArg::Kind::integer:
            return std::to_string(arg.integer());
        case FormatArg::Kind::real:
            return float_repr(arg.real());
        case FormatArg::Kind::boolean:
            return arg.integer() != 0 ? "True" : "False";
    }
    return {};
}

std::string repr_of(const FormatArg& arg) {
    return arg.kind() == FormatArg::Kind::text ? py_repr(arg.text()) : str_of(arg);
}

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    std::optional<std::size_t> width;
    std::optional<std::size_t> precision;
    char type = 's';
};

// Pads a converted text to the field width; numbers zero-fill after their sign and prefix.
std::string pad(const Spec& spec, const std::string& sign_and_prefix, const std::string& body,
                bool numeric) {
    std::size_t length = cp_len(sign_and_prefix) + cp_len(body);
    std::size_t width = spec.width.value_or(0);
    if (length >= width) {
        return sign_and_prefix + body;
    }
    std::size_t fill = width - length;
    if (spec.left) {
        return sign_and_prefix + body + std::string(fill, ' ');
    }
    if (spec.zero && numeric) {
        return sign_and_prefix + std::string(fill, '0') + body;
    }
    return std::string(fill, ' ') + sign_and_prefix + body;
}

std::string sign_of(const Spec& spec, bool negative) {
    if (negative) {
        return "-";
    }
    if (spec.plus) {
        return "+";
    }
    return spec.space ? " " : "";
}

std::string format_integer(const Spec& spec, const FormatArg& arg) {
    bool negative = false;
    std::string digits;
    switch (arg.kind()) {
        case FormatArg::Kind::integer:
        case FormatArg::Kind::boolean: {
            std::int64_t value = arg.integer();
            negative = value < 0;
            // The magnitude in unsigned arithmetic, so INT64_MIN has one too.
            std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value)
                                               : static_cast<std::uint64_t>(value);
            if (spec.type == 'x') {
                digits = fmt::format("{:x}", magnitude);
            } else if (spec.type == 'X') {
                digits = fmt::format("{:X}", magnitude);
            } else if (spec.type == 'o') {
                digits = fmt::format("{:o}", magnitude);
            } else {
                digits = std::to_string(magnitude);
            }
            break;
        }
        case FormatArg::Kind::real: {
            if (spec.type == 'x' || spec.type == 'X' || spec.type == 'o') {
                throw TypeError(
                    fmt::format("%{} format: an integer is required, not float", spec.type));
            }
            double value = arg.real();
            if (std::isnan(value)) {
                throw ValueError("cannot convert float NaN to integer");
            }
            if (std::isinf(value)) {
                raise_overflow("cannot convert float infinity to integer");
            }
            double truncated = std::trunc(value);
            negative = truncated < 0;
            // Every double of this size is a whole number, printed exactly by %.0f.
            digits = fmt::format("{:.0f}", std::fabs(truncated));
            break;
        }
        case FormatArg::Kind::text:
            if (spec.type == 'x' || spec.type == 'X' || spec.type == 'o') {
                throw TypeError(
                    fmt::format("%{} format: an integer is required, not str", spec.type));
            }
            throw TypeError(
                fmt::format("%{} format: a real number is required, not str", spec.type));
    }
    if (spec.precision && digits.size() < *spec.precision) {
        digits.insert(0, *spec.precision - digits.size(), '0');
    }
    std::string prefix;
    if (spec.alternate) {
        if (spec.type == 'x') {
            prefix = "0x";
        } else if (spec.type == 'X') {
            prefix = "0X";
        } else if (spec.type == 'o') {
            prefix = "0o";
        }
    }
    return pad(spec, sign_of(spec, negative) + prefix, digits, true);
}

std::string format_real(const Spec& spec, const FormatArg& arg) {
    double value = 0.0;
    switch (arg.kind()) {
        case FormatArg::Kind::real:
            value = arg.real();
            break;
        case FormatArg::Kind::integer:
        case FormatArg::Kind::boolean:
            value = static_cast<double>(arg.integer());
            break;
        case FormatArg::Kind::text:
            throw TypeError("must be real number, not str");
    }
    // NaN never shows a sign, as Python prints it.
    bool negative = std::signbit(value) && !std::isnan(value);
    int precision = static_cast<int>(std::min<std::size_t>(spec.precision.value_or(6), 1000));
    char conversion[8] = {'%'};
    std::size_t at = 1;
    if (spec.alternate) {
        conversion[at++] = '#';
    }
    conversion[at++] = '.';
    conversion[at++] = '*';
    conversion[at++] = spec.type;
    conversion[at] = '\0';
    int size = std::snprintf(nullptr, 0, conversion, precision, std::fabs(value));
    std::string body(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(body.data(), body.size(), conversion, precision, std::fabs(value));
    body.resize(static_cast<std::size_t>(size));
    return pad(spec, sign_of(spec, negative), body, true);
}

std::string format_char(const Spec& spec, const FormatArg& arg) {
    std::string body;
    if (arg.kind() == FormatArg::Kind::text) {
        if (cp_len(arg.text()) != 1) {
            throw TypeError("%c requires int or char");
        }
        body = arg.text();
    } else if (arg.kind() == FormatArg::Kind::real) {
        throw TypeError("%c requires int or char");
    } else {
        std::int64_t value = arg.integer();
        if (value < 0 || value >= 0x110000) {
            raise_overflow("%c arg not in range(0x110000)");
        }
        body = encode_utf8(static_cast<char32_t>(value));
    }
    return pad(spec, "", body, false);
}

std::string format_one(const Spec& spec, const FormatArg& arg) {
    switch (spec.type) {
        case 's':
        case 'r':
        case 'a': {
            std::string body = spec.type == 's'                      ? str_of(arg)
                               : spec.type == 'r'                    ? repr_of(arg)
                               : arg.kind() == FormatArg::Kind::text ? ascii_repr(arg.text())
                                                                     : str_of(arg);
            if (spec.precision) {
                body = cp_slice(body, 0, static_cast<std::ptrdiff_t>(*spec.precision));
            }
            return pad(spec, "", body, false);
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            return format_integer(spec, arg);
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            return format_real(spec, arg);
        case 'c':
            return format_char(spec, arg);
        default:
            return {};
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string percent_format(std::string_view format, const std::vector<FormatArg>& args) {
    std::string result;
    std::size_t next_arg = 0;
    auto take_arg = [&]() -> const FormatArg& {
        if (next_arg >= args.size()) {
            throw TypeError("not enough arguments for format string");
        }
        return args[next_arg++];
    };
    // A '*' width or precision: an int argument (a bool counts, as in Python).
    auto take_star = [&]() -> std::int64_t {
        const FormatArg& arg = take_arg();
        if (arg.kind() != FormatArg::Kind::integer && arg.kind() != FormatArg::Kind::boolean) {
            throw TypeError("* wants int");
        }
        return arg.integer();
    };
    auto read_number = [&](std::size_t& position) {
        std::size_t number = 0;
        while (position < format.size() && is_digit(format[position])) {
            number = number * 10 + static_cast<std::size_t>(format[position] - '0');
            if (number > 1'000'000'000) {
                throw ValueError("width too big");
            }
            ++position;
        }
        return number;
    };
    auto incomplete = [&](std::size_t position) {
        if (position >= format.size()) {
            throw ValueError("incomplete format");
        }
    };

    std::size_t position = 0;
    while (position < format.size()) {
        std::size_t percent = format.find('%', position);
        if (percent == std::string_view::npos) {
            result.append(format.substr(position));
            break;
        }
        result.append(format.substr(position, percent - position));
        position = percent + 1;
        incomplete(position);
        if (format[position] == '%') {
            result += '%';
            ++position;
            continue;
        }
        if (format[position] == '(') {
            throw TypeError("format requires a mapping");
        }
        Spec spec;
        for (bool more = true; more && position < format.size();) {
            switch (format[position]) {
                case '-':
                    spec.left = true;
                    break;
                case '+':
                    spec.plus = true;
                    break;
                case ' ':
                    spec.space = true;
                    break;
                case '#':
                    spec.alternate = true;
                    break;
                case '0':
                    spec.zero = true;
                    break;
                default:
                    more = false;
                    continue;
            }
            ++position;
        }
        incomplete(position);
        if (format[position] == '*') {
            std::int64_t width = take_star();
            if (width < 0) {
                spec.left = true;
                width = -width;
            }
            spec.width = static_cast<std::size_t>(width);
            ++position;
        } else if (is_digit(format[position])) {
            spec.width = read_number(position);
        }
        incomplete(position);
        if (format[position] == '.') {
            ++position;
            incomplete(position);
            if (format[position] == '*') {
                std::int64_t precision = take_star();
                spec.precision = static_cast<std::size_t>(precision < 0 ? 0 : precision);
                ++position;
            } else {
                spec.precision = read_number(position);
            }
        }
        incomplete(position);
        // Length modifiers are accepted and mean nothing, as in Python.
        while (position < format.size() &&
               (format[position] == 'h' || format[position] == 'l' || format[position] == 'L')) {
            ++position;
        }
        incomplete(position);
        spec.type = format[position];
        const FormatArg& arg = take_arg();
        if (std::string_view("sradiuxXofFeEgGc").find(spec.type) == std::string_view::npos) {
            char32_t shown = code_point_at(format, position).value;
            throw ValueError(fmt::format("unsupported format character '{}' ({:#x}) at index {}",
                                         encode_utf8(shown), static_cast<std::uint32_t>(shown),
                                         cp_len(format.substr(0, position))));
        }
        result += format_one(spec, arg);
        position += 1;
    }
    if (next_arg < args.size()) {
        throw TypeError("not all arguments converted during string formatting");
    }
    return result;
}

namespace {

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

void Logger::log(LogLevel level, const std::string& message) const {
    if (static_cast<int>(level) >= log_threshold.load(std::memory_order_relaxed)) {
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
    registry.records.erase(this);
}

std::vector<LogRecord> LogCapture::records() const {
    CaptureRegistry& registry = captures();
    std::lock_guard lock(registry.mutex);
    return registry.records.at(this);
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> result;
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
    registry.records.at(this).clear();
}

}  // namespace quillmere::support
