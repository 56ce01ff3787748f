#include "tern/brisk_tally.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/glob.hpp"
#include "support/misc.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::tern::brisk_tally {

namespace {

// ---------------------------------------------------------------------------------------------
// Patterns

// The field scanners match, at the leftmost place where they match at all, these patterns (\s is
// Python's whitespace, line ends included):
//   string   "KEY"\s*:\s*"((?:[^"\\]|\\.)*)"
//   number   "KEY"\s*:\s*([0-9eE.+-]+)
//   boolean  "KEY"\s*:\s*(true|false)
//   digits   "KEY"\s*:\s*([0-9]+)
// They are matched by hand: every match begins with the quoted key, which a plain text search
// finds, and none of the patterns can backtrack into a different match, so a direct walk over
// the text gives exactly the pattern's match at a small part of a pattern engine's cost (the
// fast path runs a dozen of them per file).
enum class ValueKind { string, number, boolean, digits };

struct Scanner {
    Scanner(std::string_view key, ValueKind kind, std::string_view before = "")
        : quoted(std::string(before) + "\"" + std::string(key) + "\""), kind(kind) {}
    std::string quoted;  // what a match begins with
    ValueKind kind;
};

struct ScanMatch {
    std::string_view value;  // the captured text
};

// The byte length of the Python whitespace character at `at`, or 0.
std::size_t space_length(std::string_view text, std::size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return (lead == ' ' || (lead >= 0x09 && lead <= 0x0D) || (lead >= 0x1C && lead <= 0x1F))
                   ? 1
                   : 0;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size() ||
        !support::is_valid_utf8(text.substr(at, length))) {
        return 0;
    }
    std::u32string code_point = support::decode_utf8(text.substr(at, length));
    return support::is_space(code_point[0]) ? length : 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        std::size_t length = space_length(text, at);
        if (length == 0) {
            break;
        }
        at += length;
    }
    return at;
}

// The byte length of the character starting at `at` (1 for a byte that starts none).
std::size_t char_length(std::string_view text, std::size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return std::min(length, text.size() - at);
}

// The scanner's pattern matched at exactly `at`.
std::optional<ScanMatch> match_at(std::string_view text, std::size_t at, const Scanner& scanner) {
    std::size_t pos = skip_spaces(text, at + scanner.quoted.size());
    if (pos >= text.size() || text[pos] != ':') {
        return std::nullopt;
    }
    pos = skip_spaces(text, pos + 1);
    const std::size_t start = pos;
    switch (scanner.kind) {
        case ValueKind::string: {
            if (pos >= text.size() || text[pos] != '"') {
                return std::nullopt;
            }
            for (++pos; pos < text.size();) {
                char c = text[pos];
                if (c == '"') {
                    return ScanMatch{text.substr(start + 1, pos - start - 1)};
                }
                if (c == '\\') {
                    // A backslash takes the next character with it, but not a line feed.
                    if (pos + 1 >= text.size() || text[pos + 1] == '\n') {
                        return std::nullopt;
                    }
                    pos += 1 + char_length(text, pos + 1);
                } else {
                    ++pos;
                }
            }
            return std::nullopt;
        }
        case ValueKind::number:
        case ValueKind::digits: {
            const bool digits_only = scanner.kind == ValueKind::digits;
            while (pos < text.size()) {
                char c = text[pos];
                bool digit = c >= '0' && c <= '9';
                bool number_sign = c == 'e' || c == 'E' || c == '.' || c == '+' || c == '-';
                if (!digit && (digits_only || !number_sign)) {
                    break;
                }
                ++pos;
            }
            if (pos == start) {
                return std::nullopt;
            }
            return ScanMatch{text.substr(start, pos - start)};
        }
        case ValueKind::boolean: {
            std::string_view rest = text.substr(pos);
            if (rest.starts_with("true")) {
                return ScanMatch{rest.substr(0, 4)};
            }
            if (rest.starts_with("false")) {
                return ScanMatch{rest.substr(0, 5)};
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The leftmost match of the scanner in `text` at or after `from`.
std::optional<ScanMatch> scan(std::string_view text, const Scanner& scanner, std::size_t from = 0) {
    for (std::size_t at = text.find(scanner.quoted, from); at != std::string_view::npos;
         at = text.find(scanner.quoted, at + 1)) {
        if (auto match = match_at(text, at, scanner)) {
            return match;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Numbers

// Python's float() of a run of [0-9eE.+-]: sign, digits with at most one point (at least one
// digit), then an optional exponent with its own sign and digits.
bool is_decimal_number(std::string_view text) {
    std::size_t at = 0;
    auto digits = [&text, &at] {
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        return at - start;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        ++at;
    }
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0) {
        return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return at == text.size();
}

// Decimal text to double, correctly rounded, overflowing to infinity and underflowing to zero as
// Python does; independent of the process locale.
double decimal_to_double(const std::string& text) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// ---------------------------------------------------------------------------------------------
// Text

// UTF-8 with each invalid sequence (its maximal valid prefix, or one byte) replaced by U+FFFD,
// as Python's "replace" error handler does it. Valid input is returned as it is.
std::string decode_replace(std::string_view bytes) {
    if (support::is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    bool copied = false;
    std::size_t at = 0;
    std::size_t clean_from = 0;
    auto flush_bad = [&](std::size_t bad_end) {
        if (!copied) {
            out.reserve(bytes.size() + 16);
            copied = true;
        }
        out.append(bytes.substr(clean_from, at - clean_from));
        out.append(replacement);
        at = bad_end;
        clean_from = at;
    };
    while (at < bytes.size()) {
        unsigned char lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            flush_bad(at + 1);
            continue;
        }
        std::size_t next = at + 1;
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k, ++next) {
            if (next >= bytes.size()) {
                valid = false;
                break;
            }
            unsigned char byte = static_cast<unsigned char>(bytes[next]);
            unsigned char lo = k == 1 ? low : 0x80;
            unsigned char hi = k == 1 ? high : 0xBF;
            if (byte < lo || byte > hi) {
                valid = false;
                break;
            }
        }
        if (valid) {
            at = next;
        } else {
            flush_bad(next);
        }
    }
    if (!copied) {
        return std::string(bytes);
    }
    out.append(bytes.substr(clean_from));
    return out;
}

// A whole file's bytes as UTF-8 text, the encoding recognised from its first bytes as JSON allows
// (UTF-8 with or without a byte-order mark, UTF-16 or UTF-32 in either byte order). UTF-8 input
// is returned as a view into `bytes`, unchecked: the JSON reader refuses text that does not
// decode with the same kind of error, and one pass over a large file is enough. Other encodings
// are converted into `storage`; raises ValueError when they do not decode.
std::string_view decode_json_bytes(std::string_view bytes, std::string& storage) {
    auto starts = [&bytes](std::string_view prefix) {
        return bytes.substr(0, prefix.size()) == prefix;
    };
    auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    using namespace std::string_view_literals;

    int unit = 1;
    bool big_endian = false;
    std::size_t skip = 0;
    if (starts("\x00\x00\xFE\xFF"sv)) {
        unit = 4, big_endian = true, skip = 4;
    } else if (starts("\xFF\xFE\x00\x00"sv)) {
        unit = 4, skip = 4;
    } else if (starts("\xFE\xFF"sv)) {
        unit = 2, big_endian = true, skip = 2;
    } else if (starts("\xFF\xFE"sv)) {
        unit = 2, skip = 2;
    } else if (starts("\xEF\xBB\xBF"sv)) {
        skip = 3;
    } else if (bytes.size() >= 4) {
        if (byte(0) == 0) {
            unit = byte(1) != 0 ? 2 : 4, big_endian = true;
        } else if (byte(1) == 0) {
            unit = (byte(2) != 0 || byte(3) != 0) ? 2 : 4;
        }
    } else if (bytes.size() == 2) {
        if (byte(0) == 0) {
            unit = 2, big_endian = true;
        } else if (byte(1) == 0) {
            unit = 2;
        }
    }
    std::string_view body = bytes.substr(skip);
    auto fail = [] { throw support::UnicodeDecodeError("trajectory text does not decode"); };
    if (unit == 1) {
        return body;
    }

    if (body.size() % unit != 0) {
        fail();
    }
    auto read_unit = [&](std::size_t offset) {
        std::uint32_t value = 0;
        for (int k = 0; k < unit; ++k) {
            std::uint32_t part = static_cast<unsigned char>(body[offset + k]);
            value |= big_endian ? part << (8 * (unit - 1 - k)) : part << (8 * k);
        }
        return value;
    };
    std::u32string code_points;
    code_points.reserve(body.size() / unit);
    for (std::size_t offset = 0; offset < body.size(); offset += unit) {
        std::uint32_t value = read_unit(offset);
        if (unit == 2 && value >= 0xD800 && value <= 0xDBFF) {
            offset += unit;
            std::uint32_t low = offset < body.size() ? read_unit(offset) : 0;
            if (low < 0xDC00 || low > 0xDFFF) {
                fail();
            }
            value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        } else if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
            fail();
        }
        code_points.push_back(static_cast<char32_t>(value));
    }
    storage = support::encode_utf8(code_points);
    return storage;
}

// Python's truth of a JSON value.
bool truthy(const Json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        // nlohmann counts every scalar as one element: look at the text itself.
        return !value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading the two windows

struct Windows {
    std::string head;
    std::string tail;
};

// Reads up to `length` bytes at `offset` into `buffer`; fewer when the file ends first. The
// count read, or none on an OS error.
std::optional<std::size_t> read_at(int fd, char* buffer, std::size_t length, off_t offset) {
    std::size_t filled = 0;
    while (filled < length) {
        ssize_t got =
            ::pread(fd, buffer + filled, length - filled, offset + static_cast<off_t>(filled));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// The head and tail windows of a regular, non-empty file; none otherwise or on an OS error.
std::optional<Windows> read_windows(const std::string& path) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below anyway.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // Both windows fit on the stack: the bytes are only looked at while they are decoded.
    char bytes[detail::HEAD_BYTES + detail::TAIL_BYTES];
    Windows windows;
    if (size <= detail::HEAD_BYTES + detail::TAIL_BYTES) {
        // Head and the rest in one read; each part is decoded on its own, as two reads would be.
        std::optional<std::size_t> got = read_at(fd, bytes, size, 0);
        if (!got) {
            return std::nullopt;
        }
        std::string_view view(bytes, *got);
        std::size_t head_len = std::min(view.size(), detail::HEAD_BYTES);
        windows.head = decode_replace(view.substr(0, head_len));
        windows.tail = size <= detail::HEAD_BYTES
                           ? windows.head
                           : windows.head + decode_replace(view.substr(head_len));
        return windows;
    }
    std::optional<std::size_t> head = read_at(fd, bytes, detail::HEAD_BYTES, 0);
    if (!head) {
        return std::nullopt;
    }
    windows.head = decode_replace(std::string_view(bytes, *head));
    std::optional<std::size_t> tail =
        read_at(fd, bytes, detail::TAIL_BYTES, static_cast<off_t>(size - detail::TAIL_BYTES));
    if (!tail) {
        return std::nullopt;
    }
    windows.tail = decode_replace(std::string_view(bytes, *tail));
    return windows;
}

// The full parse; none when the file cannot be read, is not JSON, is not an object with a
// "model", or is refused by the trajectory record.
std::optional<models::Trajectory> parse_whole(const std::string& path) {
    try {
        const std::string bytes = support::read_bytes(path);
        std::string converted;
        Json data = support::loads(decode_json_bytes(bytes, converted));
        if (!data.is_object()) {
            return std::nullopt;
        }
        auto model = data.find("model");
        if (model == data.end() || !truthy(*model)) {
            return std::nullopt;
        }
        return models::Trajectory::from_dict(std::move(data));
    } catch (const support::OSError&) {
    } catch (const support::ValueError&) {
    } catch (const support::KeyError&) {
    } catch (const support::TypeError&) {
    } catch (const nlohmann::json::exception&) {
        // A value of an unexpected kind that the record's own checks let through.
    }
    return std::nullopt;
}

using support::glob::pattern_parts;
using support::glob::PatternWalk;
using support::glob::stat_is;

}  // namespace

// -------------------------------------------------------------------------------------------------
// Field scanners

namespace {

std::string string_value(std::string_view blob, const Scanner& scanner) {
    auto match = scan(blob, scanner);
    if (!match) {
        return "";
    }
    std::string_view captured = match->value;
    // Without a backslash there is nothing to resolve, and a raw control character would be
    // refused by the decoder and kept as it is anyway.
    if (captured.find('\\') == std::string_view::npos) {
        return std::string(captured);
    }
    try {
        Json decoded = support::loads("\"" + std::string(captured) + "\"");
        if (decoded.is_string()) {
            return decoded.get<std::string>();
        }
    } catch (const support::ValueError&) {
    }
    return std::string(captured);
}

double number_value(std::string_view blob, const Scanner& scanner, double default_value) {
    auto match = scan(blob, scanner);
    if (!match) {
        return default_value;
    }
    std::string captured(match->value);
    if (!is_decimal_number(captured)) {
        throw support::ValueError("could not convert string to float: " +
                                  support::py_repr(captured));
    }
    return decimal_to_double(captured);
}

bool boolean_value(std::string_view blob, const Scanner& scanner) {
    auto match = scan(blob, scanner);
    return match && match->value == "true";
}

// The scanners of the head-and-tail reading, compiled once.
struct FastScanners {
    Scanner model{"model", ValueKind::string};
    Scanner agent{"agent", ValueKind::string};
    Scanner session_id{"session_id", ValueKind::string};
    Scanner created_at{"created_at", ValueKind::string};
    Scanner completed_at{"completed_at", ValueKind::string};
    Scanner usage_limited{"usage_limited", ValueKind::boolean};
    Scanner cost_usd{"cost_usd", ValueKind::number};
    Scanner tokens[4] = {{"input_tokens", ValueKind::number},
                         {"output_tokens", ValueKind::number},
                         {"cache_read_tokens", ValueKind::number},
                         {"cache_write_tokens", ValueKind::number}};
    Scanner duration{"duration_ms", ValueKind::digits, "\n  "};
};

const FastScanners& fast_scanners() {
    static const FastScanners scanners;
    return scanners;
}

}  // namespace

std::string _str_field(std::string_view blob, std::string_view key) {
    return string_value(blob, Scanner(key, ValueKind::string));
}

double _num_field(std::string_view blob, std::string_view key, double default_value) {
    return number_value(blob, Scanner(key, ValueKind::number), default_value);
}

bool _bool_field(std::string_view blob, std::string_view key) {
    return boolean_value(blob, Scanner(key, ValueKind::boolean));
}

// -------------------------------------------------------------------------------------------------
// BriskTally

Json BriskTally::to_dict() const {
    Json out = Json::object();
    out["path"] = path ? Json(*path) : Json(nullptr);
    out["agent"] = agent;
    out["model"] = model;
    out["session_id"] = session_id;
    out["created_at"] = created_at;
    out["completed_at"] = completed_at;
    out["usage_limited"] = usage_limited;
    out["duration_ms"] = duration_ms;
    out["cost_usd"] = cost_usd;
    out["input_tokens"] = input_tokens;
    out["output_tokens"] = output_tokens;
    out["cache_read_tokens"] = cache_read_tokens;
    out["cache_write_tokens"] = cache_write_tokens;
    return out;
}

BriskTally BriskTally::from_trajectory(const models::Trajectory& trajectory,
                                       const std::optional<std::string>& path) {
    models::UsageStats total = trajectory.total_usage();
    return BriskTally{
        .path = path ? std::optional<std::string>(support::path_str(*path)) : std::nullopt,
        .agent = trajectory.agent,
        .model = trajectory.model,
        .session_id = trajectory.session_id,
        .created_at = trajectory.created_at,
        .completed_at = trajectory.completed_at,
        .usage_limited = trajectory.usage_limited,
        .duration_ms = trajectory.duration_ms,
        .cost_usd = total.cost_usd,
        .input_tokens = total.input_tokens,
        .output_tokens = total.output_tokens,
        .cache_read_tokens = total.cache_read_tokens,
        .cache_write_tokens = total.cache_write_tokens,
    };
}

std::optional<BriskTally> BriskTally::_fast_extract(std::string_view head, std::string_view tail,
                                                    const std::string& path) {
    const FastScanners& scanners = fast_scanners();
    std::string model = string_value(head, scanners.model);
    if (model.empty()) {
        return std::nullopt;
    }

    static constexpr std::string_view total_usage_line = "\n  \"total_usage\": {";
    static constexpr std::string_view usage_line = "\n  \"usage\": {";
    std::size_t anchor = tail.rfind(total_usage_line);
    if (anchor == std::string_view::npos) {
        anchor = tail.rfind(usage_line);
    }
    if (anchor == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view trailing = tail.substr(anchor);
    std::size_t end = trailing.find('}');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view usage_blob = trailing.substr(0, end);

    double cost_usd = number_value(usage_blob, scanners.cost_usd, 0.0);
    if (!std::isfinite(cost_usd)) {
        return std::nullopt;
    }
    std::int64_t tokens[4] = {};
    for (int k = 0; k < 4; ++k) {
        auto whole = support::whole_number(number_value(usage_blob, scanners.tokens[k], 0.0));
        if (!whole) {
            return std::nullopt;
        }
        tokens[k] = *whole;
    }

    // The first duration line after the usage object.
    std::int64_t duration_ms = 0;
    if (auto match = scan(trailing, scanners.duration, end)) {
        std::string digits(match->value);
        errno = 0;
        long long whole = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == ERANGE) {
            return std::nullopt;
        }
        duration_ms = whole;
    }

    return BriskTally{
        .path = support::path_str(path),
        .agent = string_value(head, scanners.agent),
        .model = std::move(model),
        .session_id = string_value(head, scanners.session_id),
        .created_at = string_value(head, scanners.created_at),
        .completed_at = string_value(head, scanners.completed_at),
        .usage_limited = boolean_value(head, scanners.usage_limited),
        .duration_ms = duration_ms,
        .cost_usd = cost_usd,
        .input_tokens = tokens[0],
        .output_tokens = tokens[1],
        .cache_read_tokens = tokens[2],
        .cache_write_tokens = tokens[3],
    };
}

std::optional<BriskTally> BriskTally::from_path(const std::string& path) {
    std::string file = support::path_str(path);
    std::optional<Windows> windows = read_windows(file);
    if (!windows) {
        return std::nullopt;
    }
    try {
        if (auto record = _fast_extract(windows->head, windows->tail, file)) {
            return record;
        }
    } catch (const support::ValueError&) {
        // A malformed number in the usage object: let the full parse decide.
    }
    std::optional<models::Trajectory> trajectory = parse_whole(file);
    if (!trajectory) {
        return std::nullopt;
    }
    BriskTally record = from_trajectory(*trajectory, file);
    if (!std::isfinite(record.cost_usd)) {
        // A non-finite cost would turn every sum it enters into nonsense.
        return std::nullopt;
    }
    return record;
}

void BriskTally::iter_directory(const std::string& directory, const Visitor& visit,
                                const IterOptions& options) {
    std::vector<std::vector<std::string>> patterns;
    for (const std::string& pattern : options.patterns) {
        patterns.push_back(pattern_parts(pattern));
    }
    const std::string root = support::path_str(directory);
    if (!stat_is(root, S_IFDIR, true)) {
        return;
    }
    const std::unordered_set<std::string> skip(options.skip_parts.begin(),
                                               options.skip_parts.end());
    std::unordered_set<std::string> seen;
    PatternWalk::Listings listings;

    auto on_match = [&](const std::string& rel) {
        std::string file = root == "." ? rel : (root == "/" ? root + rel : root + "/" + rel);
        // Only regular files become records: from_path refuses anything else, so a path that
        // is no regular file may join the seen set without changing what is reported.
        if (!seen.insert(file).second) {
            return true;
        }
        if (!skip.empty()) {
            for (const std::string& component : support::split(rel, "/")) {
                if (skip.count(component) != 0) {
                    return true;
                }
            }
        }
        std::optional<BriskTally> record = from_path(file);
        if (!record) {
            return true;
        }
        return visit(*record);
    };

    for (std::vector<std::string>& parts : patterns) {
        if (parts.empty()) {
            continue;
        }
        if (!PatternWalk(root, std::move(parts), on_match, listings).run()) {
            return;
        }
    }
}

double BriskTally::directory_total_cost(const std::string& directory, const IterOptions& options) {
    double total = 0.0;
    iter_directory(
        directory,
        [&total](BriskTally& record) {
            total += record.cost_usd;
            return true;
        },
        options);
    return total;
}

}  // namespace quillmere::tern::brisk_tally
