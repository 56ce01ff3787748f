// Text helpers that behave as Python 3.13's str methods do. Texts are UTF-8; lengths, slices and
// orders count code points (UTF-8 byte order is code-point order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere::support {

// UTF-8 <-> code points. decode_utf8 raises UnicodeDecodeError on invalid input.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);
std::string encode_utf8(char32_t code_point);
bool is_valid_utf8(std::string_view text);
// bytes.decode("utf-8", "replace"): each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);
// int() of a run of decimal digits of any script (what \d matches: Unicode category Nd), e.g. "42"
// or "\u0664\u0662", for numbers read out of outside text. Raises ValueError, with int()'s
// message, for an empty text or anything that is not such a digit. A value beyond a signed 64-bit
// number (which Python would still hold) saturates at INT64_MAX in decimal_value and raises
// ValueError("integer too large: ...") in int_of_digits.
std::int64_t decimal_value(std::string_view digits);
std::int64_t int_of_digits(std::string_view digits);
// Appends one code point's UTF-8 bytes (no check: the caller has a valid code point).
void append_utf8(std::string& out, char32_t code_point);
// The code point that starts at byte `pos` (< text.size()) and its length in bytes; a bad byte
// reads as U+FFFD. For scanners that walk outside text one character at a time.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 1;
};
CodePoint code_point_at(std::string_view text, std::size_t pos);
// The code point that ends right before byte `pos` (> 0), and its length in bytes.
CodePoint code_point_before(std::string_view text, std::size_t pos);

// str.lower(): full Unicode lower-casing ('İ' -> "i̇", final sigma as Python does it).
std::string lower(std::string_view text);

// str.isspace() for one code point: Python's whitespace set, U+001C..U+001F and U+0085 included.
bool is_space(char32_t code_point);
// The ASCII bytes that Python counts as whitespace.
inline constexpr std::array<bool, 128> ASCII_SPACE = [] {
    std::array<bool, 128> table{};
    for (const unsigned char c :
         {'\t', '\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e', '\x1f', ' '}) {
        table[c] = true;
    }
    return table;
}();
// The length in bytes of the non-ASCII whitespace character at byte `pos`, or 0. Whitespace is
// never a four-byte character.
std::size_t wide_space_at(std::string_view text, std::size_t pos);
// The length in bytes of the Python whitespace character at byte `pos`, or 0 for any other
// character. For scanners of outside text that step over white space without decoding it all.
inline std::size_t space_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    return lead < 0x80 ? std::size_t{ASCII_SPACE[lead]} : wide_space_at(text, pos);
}
// The first position at or after `pos` that does not start a whitespace character.
inline std::size_t skip_spaces(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const std::size_t width = space_at(text, pos);
        if (width == 0) {
            break;
        }
        pos += width;
    }
    return pos;
}
// The first position at or after `pos` of any of the bytes `Bytes`, or npos. For scanners that
// look for a few bytes along a line: find_first_of calls memchr on its set for every byte it
// passes, which costs a scan of a long line dearly. Sixteen bytes a step where the machine
// compares that many at once.
template <char... Bytes>
std::size_t find_any(std::string_view text, std::size_t pos = 0) {
#if defined(__SSE2__)
    for (; pos + 16 <= text.size(); pos += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
        const __m128i found =
            (_mm_setzero_si128() | ... | _mm_cmpeq_epi8(bytes, _mm_set1_epi8(Bytes)));
        if (const int mask = _mm_movemask_epi8(found); mask != 0) {
            return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (((c == Bytes) || ...)) {
            return pos;
        }
    }
    return std::string_view::npos;
}
// The first position at or after `pos` that holds `stop` or starts a whitespace character, or
// the text's size: where a run of anything else ends.
inline std::size_t find_space_or(std::string_view text, std::size_t pos, char stop) {
#if defined(__SSE2__)
    // Bytes below "!" read as signed are the ASCII controls and spaces and every byte of a
    // non-ASCII character: all that can start whitespace, and a few that are looked at closer.
    const __m128i below = _mm_set1_epi8('!');
    const __m128i stops = _mm_set1_epi8(stop);
    while (pos + 16 <= text.size()) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
        int mask = _mm_movemask_epi8(_mm_cmplt_epi8(bytes, below) | _mm_cmpeq_epi8(bytes, stops));
        for (; mask != 0; mask &= mask - 1) {
            const std::size_t at =
                pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            if (text[at] == stop || space_at(text, at) != 0) {
                return at;
            }
        }
        pos += 16;
    }
#endif
    while (pos < text.size() && text[pos] != stop && space_at(text, pos) == 0) {
        ++pos;
    }
    return pos;
}
// str.isalnum() for one code point, and for a whole text (false when empty).
bool is_alnum(char32_t code_point);
bool is_alnum(std::string_view text);
// Python's \w (and \b's word side) for one code point: str.isalnum() or "_".
bool is_word(char32_t code_point);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t code_point);
// A set of Unicode general categories named as the Unicode data files do: a major class ("L") or
// one category ("Nd"). Raises ValueError for an unknown name.
class CategorySet {
public:
    explicit CategorySet(std::initializer_list<std::string_view> names);
    bool contains(char32_t code_point) const;

private:
    std::uint32_t mask_ = 0;
};

// str.strip() / lstrip() / rstrip(): without a set, Python's whitespace; with one, its code points.
std::string strip(std::string_view text);
// strip() as the part of `text` it keeps, without a copy.
std::string_view strip_view(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
std::string strip(std::string_view text, std::string_view chars);
std::string lstrip(std::string_view text, std::string_view chars);
std::string rstrip(std::string_view text, std::string_view chars);

// str.split() without a separator: runs of whitespace separate, no empty items.
std::vector<std::string> split_whitespace(std::string_view text);
// str.split(sep) with a non-empty separator (maxsplit -1 means no limit).
std::vector<std::string> split(std::string_view text, std::string_view separator,
                               int maxsplit = -1);
std::string join(const std::vector<std::string>& items, std::string_view separator);
// str.replace(old, new) for every occurrence.
std::string replace_all(std::string_view text, std::string_view old_text,
                        std::string_view new_text);

// str.splitlines(): \n \r \r\n \v \f \x1c \x1d \x1e \x85 U+2028 U+2029 end a line.
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);

// len(text) in code points, and text[start:stop] with Python's slice rules (negatives count from
// the end, out-of-range bounds are clamped).
std::size_t cp_len(std::string_view text);
std::string cp_slice(std::string_view text, std::optional<std::ptrdiff_t> start,
                     std::optional<std::ptrdiff_t> stop = std::nullopt);

// urllib.parse.unquote(): %XX sequences decoded as UTF-8 (bad bytes become U+FFFD); a '%' without
// two hex digits stays as it is.
std::string url_unquote(std::string_view text);

// repr(): quotes and escapes as Python chooses them.
std::string py_repr(std::string_view text);
std::string py_repr(const std::string& text);
std::string py_repr(const char* text);
std::string py_repr(std::nullopt_t);  // "None"
std::string py_repr(const std::optional<std::string>& text);
std::string py_repr(const std::vector<std::string>& items);  // ['a', 'b']

}  // namespace quillmere::support
