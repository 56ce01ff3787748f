#include "support/json.hpp"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace quillmere::support {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += HEX_DIGITS[(unit >> 12) & 0xF];
    out += HEX_DIGITS[(unit >> 8) & 0xF];
    out += HEX_DIGITS[(unit >> 4) & 0xF];
    out += HEX_DIGITS[unit & 0xF];
}

// The two-character escapes Python prefers; 0 when the byte has none.
char short_escape(unsigned char byte) {
    switch (byte) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        default:
            return 0;
    }
}

// Length of the valid UTF-8 sequence starting at text[index], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t index, char32_t& code_point) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(index);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (index + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = at(index + i);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// A byte that is written as it is, needing no escape and no check.
bool is_plain_byte(unsigned char byte, bool ensure_ascii, bool strict_json) {
    if (byte < 0x20 || byte == '"' || byte == '\\') {
        return false;
    }
    if (byte < 0x7F) {
        return true;
    }
    return !ensure_ascii && (byte == 0x7F || !strict_json);
}

// The bytes among eight that may need more than a copy (below 0x20, a quote, a backslash, 0x7F
// and above), each marked by its top bit. The lowest mark is exact (marks above it may be false),
// which is all a scan needs to pass over plain ASCII, most of any text, a word at a time.
std::uint64_t special_bytes(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = ONES * 0x80;
    const std::uint64_t quotes = word ^ (ONES * '"');
    const std::uint64_t backslashes = word ^ (ONES * '\\');
    return (((word - ONES * 0x20) & ~word) | ((quotes - ONES) & ~quotes) |
            ((backslashes - ONES) & ~backslashes) | (word + ONES) | word) &
           HIGHS;
}

// The end of the run of plain bytes starting at `i`.
std::size_t plain_run_end(std::string_view text, std::size_t i, bool ensure_ascii,
                          bool strict_json) {
    const auto plain = [&](std::size_t at) {
        return is_plain_byte(static_cast<unsigned char>(text[at]), ensure_ascii, strict_json);
    };
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            const std::uint64_t marks = special_bytes(word);
            if (marks == 0) {
                i += 8;
                continue;
            }
            i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
            if (!plain(i)) {
                return i;
            }
            ++i;  // 0x7F and above are plain in some modes
        }
    }
    while (i < text.size() && plain(i)) {
        ++i;
    }
    return i;
}

void append_string_body(std::string& out, std::string_view text, bool ensure_ascii,
                        bool strict_json) {
    for (std::size_t i = 0; i < text.size();) {
        // Runs of plain bytes (most of a long text) are appended at once.
        const std::size_t run_end = plain_run_end(text, i, ensure_ascii, strict_json);
        if (run_end > i) {
            out.append(text, i, run_end - i);
            i = run_end;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (const char escape = short_escape(byte)) {
            out += '\\';
            out += escape;
            ++i;
        } else if (byte < 0x80) {
            // A control character, or DEL under ensure_ascii.
            append_u_escape(out, byte);
            ++i;
        } else {
            char32_t code_point = 0;
            const std::size_t length = utf8_sequence(text, i, code_point);
            if (length == 0 && strict_json) {
                // The rest with each maximal ill-formed subpart as one U+FFFD, as strict UTF-8
                // decoders read it; valid text up to here went out without a second pass.
                append_string_body(out, decode_utf8_replace(text.substr(i)), ensure_ascii, false);
                return;
            }
            if (length == 0) {
                // A byte that is not UTF-8 is written as Python writes a surrogate-escaped byte
                // (a file name read with errors="surrogateescape"): nothing is lost.
                append_u_escape(out, 0xDC00 | byte);
                ++i;
                continue;
            }
            if (!ensure_ascii) {
                out.append(text, i, length);
            } else if (code_point >= 0x10000) {
                const char32_t offset = code_point - 0x10000;
                append_u_escape(out, 0xD800 | (offset >> 10));
                append_u_escape(out, 0xDC00 | (offset & 0x3FF));
            } else {
                append_u_escape(out, code_point);
            }
            i += length;
        }
    }
}

void write_string(std::string& out, std::string_view text, bool ensure_ascii,
                  bool strict_json = false) {
    out += '"';
    append_string_body(out, text, ensure_ascii, strict_json);
    out += '"';
}

// float.__repr__: the shortest digits that read back to the same value, positional notation
// for decimal exponents from -4 to 15, otherwise d.ddde+XX.
void write_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string_view mantissa = scientific.substr(0, scientific.find('e'));
    const int exponent = std::atoi(std::string(scientific.substr(mantissa.size() + 1)).c_str());
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) {
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    const auto digit_count = static_cast<int>(digits.size());

    if (negative) {
        out += '-';
    }
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digit_count > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
        return;
    }
    // Digits before the point: exponent + 1 (zero or less means "0.000ddd").
    const int point = exponent + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= digit_count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - digit_count), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
}

struct Writer {
    const DumpOptions& options;
    std::string item_separator;
    std::string key_separator;
    std::string& out;
    // Python's repr() of the value instead of JSON: None, True, False, quoted texts as repr
    // quotes them, inf and nan.
    bool python_repr = false;

    void newline(int level) {
        out += '\n';
        const int width = *options.indent > 0 ? *options.indent : 0;
        out.append(static_cast<std::size_t>(width) * static_cast<std::size_t>(level), ' ');
    }

    void write_key(const std::string& key) {
        if (python_repr) {
            out += py_repr(std::string_view(key));
        } else {
            write_string(out, key, options.ensure_ascii, options.strict_json);
        }
    }

    void write(const Json& root);
};

// One open container while writing: the container and how far it has been written.
struct WriteFrame {
    const Json* container;
    std::vector<const Json::object_t::value_type*> sorted_items;  // with sort_keys only
    std::size_t next = 0;
    Json::const_iterator iterator;
};

void write_python_scalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "None";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            return;
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (std::isnan(number)) {
                out += "nan";
            } else if (std::isinf(number)) {
                out += number > 0 ? "inf" : "-inf";
            } else {
                write_float(out, number);
            }
            return;
        }
        case Json::value_t::string:
            out += py_repr(std::string_view(value.get_ref<const std::string&>()));
            return;
        default:
            throw TypeError("Object of type " + py_type_name(value) + " has no text form here");
    }
}

void write_scalar(Writer& writer, const Json& value) {
    std::string& out = writer.out;
    // Whole numbers read the same in both forms.
    if (writer.python_repr && !value.is_number_integer() && !value.is_number_unsigned()) {
        write_python_scalar(out, value);
        return;
    }
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            if (writer.options.strict_json) {
                // Rare in the texts written this way; nlohmann's own digits keep them as they were.
                out += Json(value.get<double>()).dump();
            } else {
                write_float(out, value.get<double>());
            }
            break;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), writer.options.ensure_ascii,
                         writer.options.strict_json);
            break;
        case Json::value_t::binary:
            throw TypeError("Object of type bytes is not JSON serializable");
        default:
            throw TypeError("Object of type discarded is not JSON serializable");
    }
}

// Iterative, so that a deeply nested document cannot exhaust the stack.
void Writer::write(const Json& root) {
    std::vector<WriteFrame> stack;
    const Json* value = &root;
    for (;;) {
        if (value != nullptr) {
            if (value->is_array() || value->is_object()) {
                if (value->empty()) {
                    out += value->is_array() ? "[]" : "{}";
                } else {
                    out += value->is_array() ? '[' : '{';
                    WriteFrame frame{value, {}, 0, value->cbegin()};
                    if (value->is_object() && options.sort_keys) {
                        for (const auto& item : value->get_ref<const Json::object_t&>()) {
                            frame.sorted_items.push_back(&item);
                        }
                        std::stable_sort(frame.sorted_items.begin(), frame.sorted_items.end(),
                                         [](const auto* left, const auto* right) {
                                             return left->first < right->first;
                                         });
                    }
                    stack.push_back(std::move(frame));
                }
            } else {
                write_scalar(*this, *value);
            }
            value = nullptr;
        }
        if (stack.empty()) {
            return;
        }
        WriteFrame& frame = stack.back();
        const Json& container = *frame.container;
        const int level = static_cast<int>(stack.size());
        if (frame.next == container.size()) {
            if (options.indent) {
                newline(level - 1);
            }
            out += container.is_array() ? ']' : '}';
            stack.pop_back();
            continue;
        }
        if (frame.next > 0) {
            out += item_separator;
        }
        if (options.indent) {
            newline(level);
        }
        if (container.is_array()) {
            value = &container[frame.next];
        } else if (!frame.sorted_items.empty()) {
            const auto* item = frame.sorted_items[frame.next];
            write_key(item->first);
            out += key_separator;
            value = &item->second;
        } else {
            write_key(frame.iterator.key());
            out += key_separator;
            value = &frame.iterator.value();
            ++frame.iterator;
        }
        ++frame.next;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Python's float(): correctly rounded, overflow to infinity, independent of the C locale.
double parse_double(const std::string& text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// One open container while reading.
struct ReadFrame {
    Json value;       // the array being read; an object is built from `items` when it closes
    std::string key;  // the key whose value is being read (objects)
    // An object's items so far. Their keys are not const, so the items move when the vector
    // grows; ordered_json's own items (const keys) would be copied, subtree and all, and the copy
    // recurses once per level of nesting.
    std::vector<std::pair<std::string, Json>> items;
    // Position of each key, once an object has enough keys that a linear search would cost.
    std::unordered_map<std::string, std::size_t> index;
};
// The stack of open containers must move, never copy, when it grows.
static_assert(std::is_nothrow_move_constructible_v<ReadFrame>);

constexpr std::size_t INDEX_THRESHOLD = 16;

// Python dict semantics: a repeated key keeps its first place and takes the last value.
void put_item(ReadFrame& frame, std::string key, Json value) {
    auto& vector = frame.items;
    if (vector.size() < INDEX_THRESHOLD) {
        for (auto& item : vector) {
            if (item.first == key) {
                item.second = std::move(value);
                return;
            }
        }
        vector.emplace_back(std::move(key), std::move(value));
        if (vector.size() == INDEX_THRESHOLD) {
            for (std::size_t i = 0; i < vector.size(); ++i) {
                frame.index.emplace(vector[i].first, i);
            }
        }
        return;
    }
    const auto [found, inserted] = frame.index.emplace(key, vector.size());
    if (!inserted) {
        vector[found->second].second = std::move(value);
        return;
    }
    vector.emplace_back(std::move(key), std::move(value));
}

// The object of a closed frame: its items moved, in order, into storage of their final size.
Json finish_object(ReadFrame& frame) {
    Json object = Json::object();
    // ordered_map is a vector of pairs; filling it directly spares its linear key search.
    auto& vector = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    vector.reserve(frame.items.size());
    for (auto& [key, value] : frame.items) {
        vector.emplace_back(std::move(key), std::move(value));
    }
    return object;
}

class Parser {
public:
    Parser(std::string_view text, const LoadOptions& options) : text_(text), options_(options) {}

    Json parse_document() {
        skip_space();
        Json value = parse_value();
        skip_space();
        if (pos_ != text_.size()) {
            fail("Extra data", pos_);
        }
        return value;
    }

    [[noreturn]] void fail(const std::string& message, std::size_t byte_pos) const {
        // Python counts positions in code points, lines by "\n" only.
        std::size_t char_pos = 0;
        std::size_t line = 1;
        std::size_t line_start_char = 0;  // char position just after the last "\n"
        for (std::size_t i = 0; i < byte_pos && i < text_.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text_[i]);
            if ((byte & 0xC0) == 0x80) {
                continue;
            }
            ++char_pos;
            if (byte == '\n') {
                ++line;
                line_start_char = char_pos;
            }
        }
        const std::size_t column = char_pos - line_start_char + 1;
        throw JSONDecodeError(message + ": line " + std::to_string(line) + " column " +
                              std::to_string(column) + " (char " + std::to_string(char_pos) + ")");
    }

private:
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool starts_with(std::string_view word) const {
        return text_.substr(pos_, word.size()) == word;
    }

    void skip_space() {
        while (pos_ < text_.size() && is_json_space(text_[pos_])) {
            ++pos_;
        }
    }

    // After '{' or ',' inside an object (whitespace skipped): "key" : — leaves pos_ at the
    // value and returns the key.
    std::string parse_key() {
        if (!at('"')) {
            fail("Expecting property name enclosed in double quotes", pos_);
        }
        std::string key = parse_string();
        skip_space();
        if (!at(':')) {
            fail("Expecting ':' delimiter", pos_);
        }
        ++pos_;
        skip_space();
        return key;
    }

    Json parse_value() {
        std::vector<ReadFrame> stack;
        for (;;) {
            // A value starts at pos_ (whitespace already skipped).
            Json value;
            if ((at('[') || at('{')) && stack.size() >= MAX_JSON_DEPTH) {
                throw JSONDepthError(
                    std::string("maximum recursion depth exceeded while decoding a "
                                "JSON ") +
                    (at('[') ? "array" : "object") + " from a unicode string");
            }
            if (at('[')) {
                ++pos_;
                skip_space();
                if (at(']')) {
                    ++pos_;
                    value = Json::array();
                } else {
                    stack.push_back(ReadFrame{Json::array(), {}, {}, {}});
                    continue;
                }
            } else if (at('{')) {
                ++pos_;
                skip_space();
                if (at('}')) {
                    ++pos_;
                    value = Json::object();
                } else {
                    std::string key = parse_key();
                    stack.push_back(ReadFrame{Json::object(), std::move(key), {}, {}});
                    continue;
                }
            } else {
                value = parse_scalar();
            }

            // Attach the finished value; close every container that ends here.
            for (;;) {
                if (stack.empty()) {
                    return value;
                }
                ReadFrame& frame = stack.back();
                const bool is_array = frame.value.is_array();
                if (is_array) {
                    frame.value.get_ref<Json::array_t&>().push_back(std::move(value));
                } else {
                    put_item(frame, std::move(frame.key), std::move(value));
                }
                skip_space();
                const char close = is_array ? ']' : '}';
                if (at(close)) {
                    ++pos_;
                    value = is_array ? std::move(frame.value) : finish_object(frame);
                    stack.pop_back();
                    continue;
                }
                if (!at(',')) {
                    fail("Expecting ',' delimiter", pos_);
                }
                const std::size_t comma = pos_;
                ++pos_;
                skip_space();
                if (at(close)) {
                    fail(is_array ? "Illegal trailing comma before end of array"
                                  : "Illegal trailing comma before end of object",
                         comma);
                }
                if (!is_array) {
                    frame.key = parse_key();
                }
                break;
            }
        }
    }

    Json parse_scalar() {
        const char c = peek();
        if (c == '"') {
            return parse_string();
        }
        if (c == 'n' && starts_with("null")) {
            pos_ += 4;
            return nullptr;
        }
        if (c == 't' && starts_with("true")) {
            pos_ += 4;
            return true;
        }
        if (c == 'f' && starts_with("false")) {
            pos_ += 5;
            return false;
        }
        if (c == 'N' && starts_with("NaN")) {
            pos_ += 3;
            return std::nan("");
        }
        if (c == 'I' && starts_with("Infinity")) {
            pos_ += 8;
            return HUGE_VAL;
        }
        if (c == '-' && text_.substr(pos_ + 1, 8) == "Infinity") {
            pos_ += 9;
            return -HUGE_VAL;
        }
        return parse_number();
    }

    Json parse_number() {
        const std::size_t start = pos_;
        std::size_t i = pos_;
        const std::size_t size = text_.size();
        if (i < size && text_[i] == '-') {
            ++i;
        }
        if (i < size && text_[i] >= '1' && text_[i] <= '9') {
            while (i < size && is_digit(text_[i])) {
                ++i;
            }
        } else if (i < size && text_[i] == '0') {
            ++i;
        } else {
            fail("Expecting value", start);
        }
        bool is_float = false;
        if (i + 1 < size && text_[i] == '.' && is_digit(text_[i + 1])) {
            is_float = true;
            i += 2;
            while (i < size && is_digit(text_[i])) {
                ++i;
            }
        }
        if (i + 1 < size && (text_[i] == 'e' || text_[i] == 'E')) {
            std::size_t j = i + 1;
            if (text_[j] == '-' || text_[j] == '+') {
                ++j;
            }
            const std::size_t digits_start = j;
            while (j < size && is_digit(text_[j])) {
                ++j;
            }
            if (j > digits_start) {
                is_float = true;
                i = j;
            }
        }
        pos_ = i;
        const std::string number(text_.substr(start, i - start));
        if (!is_float) {
            // Integers as nlohmann keeps them: unsigned when not negative.
            if (number.front() == '-') {
                std::int64_t integer = 0;
                const auto result =
                    std::from_chars(number.data(), number.data() + number.size(), integer);
                if (result.ec == std::errc()) {
                    return integer;
                }
            } else {
                std::uint64_t integer = 0;
                const auto result =
                    std::from_chars(number.data(), number.data() + number.size(), integer);
                if (result.ec == std::errc()) {
                    return integer;
                }
            }
            // Beyond 64 bits: the nearest double, as nlohmann stores it.
        }
        return parse_double(number);
    }

    // At the opening quote; leaves pos_ after the closing one.
    // The bytes from `from` (inside a string) to its closing quote, the first quote after an
    // even run of backslashes; to the end of the text when there is none (the parse then fails).
    std::size_t raw_length_from(std::size_t from) const {
        const char* const data = text_.data();
        const std::size_t size = text_.size();
        for (std::size_t at = from; at < size; ++at) {
            const void* const quote = std::memchr(data + at, '"', size - at);
            if (quote == nullptr) {
                break;
            }
            at = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
            std::size_t backslashes = 0;
            while (at - backslashes > from && data[at - 1 - backslashes] == '\\') {
                ++backslashes;
            }
            if (backslashes % 2 == 0) {
                return at - from;
            }
        }
        return size - from;
    }

    std::string parse_string() {
        const std::size_t begin = pos_;
        std::size_t i = pos_ + 1;
        const std::size_t size = text_.size();
        std::string out;
        for (;;) {
            std::size_t next = i;
            while (next < size && text_[next] != '"' && text_[next] != '\\') {
                if (static_cast<unsigned char>(text_[next]) <= 0x1F) {
                    fail("Invalid control character at", next);
                }
                ++next;
            }
            if (next >= size) {
                fail("Unterminated string starting at", begin);
            }
            if (out.empty() && text_[next] == '\\') {
                // A string with escapes is decoded piece by piece; its raw length bounds the
                // decoded one, so one allocation holds it instead of a doubling chain of copies
                // (a tool's output is tens of kilobytes of escaped lines).
                out.reserve(raw_length_from(i));
            }
            out.append(text_, i, next - i);
            if (text_[next] == '"') {
                pos_ = next + 1;
                return out;
            }
            ++next;  // past the backslash
            if (next >= size) {
                fail("Unterminated string starting at", begin);
            }
            const char escape = text_[next];
            if (escape != 'u') {
                char decoded = 0;
                switch (escape) {
                    case '"':
                    case '\\':
                    case '/':
                        decoded = escape;
                        break;
                    case 'b':
                        decoded = '\b';
                        break;
                    case 'f':
                        decoded = '\f';
                        break;
                    case 'n':
                        decoded = '\n';
                        break;
                    case 'r':
                        decoded = '\r';
                        break;
                    case 't':
                        decoded = '\t';
                        break;
                    default:
                        fail("Invalid \\escape", next - 1);
                }
                out += decoded;
                i = next + 1;
                continue;
            }
            // \uXXXX: Python wants a character after the four digits (the string cannot end
            // there anyway).
            const std::size_t escape_start = next - 1;
            ++next;
            if (next + 4 >= size) {
                fail("Invalid \\uXXXX escape", next - 1);
            }
            const auto read_unit = [&](std::size_t at) {
                char32_t unit = 0;
                for (std::size_t k = 0; k < 4; ++k) {
                    const int digit = hex_value(text_[at + k]);
                    if (digit < 0) {
                        fail("Invalid \\uXXXX escape", at - 1);
                    }
                    unit = (unit << 4) | static_cast<char32_t>(digit);
                }
                return unit;
            };
            char32_t code_point = read_unit(next);
            i = next + 4;
            if (code_point >= 0xD800 && code_point <= 0xDBFF && i + 6 < size && text_[i] == '\\' &&
                text_[i + 1] == 'u') {
                const char32_t low = read_unit(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            if (code_point >= 0xD800 && code_point <= 0xDFFF) {
                if (options_.refuse_lone_surrogates) {
                    std::string unit = "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) {
                        unit += HEX_DIGITS[(code_point >> shift) & 0xF];
                    }
                    fail("Lone surrogate " + unit + " has no UTF-8 form", escape_start);
                }
                // A lone surrogate has no UTF-8 form; Python keeps it in a str, we keep the
                // text valid with the replacement character.
                code_point = 0xFFFD;
            }
            append_utf8(out, code_point);
        }
    }

    std::string_view text_;
    const LoadOptions& options_;
    std::size_t pos_ = 0;
};

}  // namespace

void dump_to(std::string& out, const Json& value, const DumpOptions& options) {
    Writer writer{options, options.item_separator.value_or(options.indent ? "," : ", "),
                  options.key_separator.value_or(": "), out};
    writer.write(value);
}

std::string dumps(const Json& value, const DumpOptions& options) {
    std::string out;
    dump_to(out, value, options);
    return out;
}

std::string py_repr_json(const Json& value) {
    const DumpOptions options;
    std::string out;
    Writer writer{options, ", ", ": ", out, true};
    writer.write(value);
    return out;
}

std::string py_str(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return py_repr_json(value);
}

bool py_truth(const Json& value) {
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

Json loads(std::string_view text, const LoadOptions& options) {
    require_utf8(text);
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (text.substr(0, BOM.size()) == BOM) {
        Parser parser(text, options);
        if (options.refuse_bom) {
            parser.fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        }
        // Positions are then counted as Python counts them in text decoded with utf-8-sig.
        return Parser(text.substr(BOM.size()), options).parse_document();
    }
    return Parser(text, options).parse_document();
}

Json load_file(const std::string& path, const LoadOptions& options) {
    return loads(read_text(path), options);
}

std::string py_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "NoneType";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "str";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
        default:
            return "object";
    }
}

Json* json_member(Json& mapping, std::string_view key) {
    if (!mapping.is_object()) {
        return nullptr;
    }
    const auto found = mapping.find(key);
    return found == mapping.end() ? nullptr : &*found;
}

const Json& json_get(const Json& mapping, std::string_view key, const Json& fallback) {
    if (!mapping.is_object()) {
        throw PyError("AttributeError",
                      "'" + py_type_name(mapping) + "' object has no attribute 'get'");
    }
    const auto found = mapping.find(key);
    return found == mapping.end() ? fallback : *found;
}

}  // namespace quillmere::support
