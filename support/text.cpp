/*
 * Gives byte strings the behaviour of Python's text functions: UTF-8 decoding and encoding,
 * character classes, stripping, splitting, slicing by code point, percent-unquoting and repr. Most
 * scans go through one decoding step, utf8_step, which reports either a code point or the span of
 * bytes an error covers. Strict callers such as decode_utf8 turn that error into an exception,
 * while lenient ones go through next_code_point, read the span as one U+FFFD and go on. Positions
 * and lengths are byte offsets unless a function counts code points, as cp_len and cp_slice do.
 * Character classes beyond ASCII and full lower-casing come from ICU. No state is kept between
 * calls.
 */
#include "support/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "support/errors.hpp"

namespace quillmere::support {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One step of UTF-8 decoding with the error ranges Python's strict decoder reports: `length` is
// the number of bytes consumed on success, or the bytes the error covers (what errors='replace'
// turns into a single U+FFFD).
struct Utf8Step {
    // Stays 0 on an error until next_code_point puts U+FFFD there, so a direct caller of utf8_step
    // has to look at `error` first.
    char32_t code_point = 0;
    // At least 1 on success and on error alike, which is what lets the scanning loops advance by
    // it without a check for standstill.
    std::size_t length = 1;
    // Null on success, otherwise a string literal, so it needs no freeing and outlives the step.
    const char* error = nullptr;
};

// Needs pos < text.size(), as the lead byte is read unchecked. Each continuation byte shifts six
// more bits in: for E2 82 AC the lead leaves 0x2, then 0x82, then 0x20AC, the euro sign, with
// length 3.
Utf8Step utf8_step(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return {lead, 1, nullptr};
    }
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms of ASCII,
    // and leads above 0xF4 would pass U+10FFFF. Refusing them here lets the next line tell the
    // sequence length from the lead by simple comparisons.
    if (lead < 0xC2 || lead > 0xF4) {
        return {0, 1, "invalid start byte"};
    }
    std::size_t trailing = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The second byte's range excludes overlongs (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead == 0xE0) {
        low = 0xA0;
    } else if (lead == 0xED) {
        high = 0x9F;
    } else if (lead == 0xF0) {
        low = 0x90;
    } else if (lead == 0xF4) {
        high = 0x8F;
    }
    // Keeps only the payload bits of the lead: five, four or three of them for one, two or three
    // trailing bytes.
    char32_t code_point = lead & (trailing == 1 ? 0x1F : trailing == 2 ? 0x0F : 0x07);
    for (std::size_t k = 1; k <= trailing; ++k) {
        if (pos + k >= text.size()) {
            // The bytes up to the end were all acceptable so far, so the whole tail is one error:
            // a text ending in E2 82 gives length 2.
            return {0, text.size() - pos, "unexpected end of data"};
        }
        const auto byte = static_cast<unsigned char>(text[pos + k]);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
            // The error covers the lead and the good continuation bytes but not the offending
            // byte, which may start a character of its own. In E2 82 41 the length is 2, and the
            // next step reads 'A'.
            return {0, k, "invalid continuation byte"};
        }
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    return {code_point, trailing + 1, nullptr};
}

// Lenient step for texts that are expected to be valid: a bad byte reads as U+FFFD.
Utf8Step next_code_point(std::string_view text, std::size_t pos) {
    Utf8Step step = utf8_step(text, pos);
    if (step.error != nullptr) {
        step.code_point = REPLACEMENT;
    }
    // The length of an error is kept, so a truncated sequence of several bytes is passed over as a
    // single U+FFFD.
    return step;
}

// The position of the first non-ASCII byte at or after `pos`, looking at whole eight-byte words
// only and never past `end`: most texts are mostly ASCII, so scans skip it eight bytes at a time
// and step through the rest one code point at a time.
std::size_t skip_ascii_words(std::string_view text, std::size_t pos, std::size_t end) {
    // Needs end <= text.size(). The result can still point at ASCII: a word holding a high byte is
    // not searched further, and a rest shorter than eight bytes is not looked at, so ten ASCII
    // bytes give 8. Callers therefore follow up with a normal decoding step.
    while (pos + 8 <= end) {
        std::uint64_t word = 0;
        // Copying the bytes avoids an unaligned read through a cast pointer. The mask tests the
        // top bit of every byte alike, so byte order does not matter.
        std::memcpy(&word, text.data() + pos, 8);
        if ((word & 0x8080808080808080ull) != 0) {
            break;
        }
        pos += 8;
    }
    return pos;
}

// The byte position `count` code points after `pos` (or the end of the text).
std::size_t advance_code_points(std::string_view text, std::size_t pos, std::size_t count) {
    while (count > 0 && pos < text.size()) {
        // Each skipped byte is one code point, so capping the scan at `count` bytes keeps it from
        // overshooting. With count 10 in a long ASCII text, eight bytes go at once and the last
        // two one by one.
        const std::size_t skipped =
            skip_ascii_words(text, pos, pos + std::min(count, text.size() - pos));
        count -= skipped - pos;
        pos = skipped;
        if (count > 0 && pos < text.size()) {
            pos += next_code_point(text, pos).length;
            --count;
        }
    }
    return pos;
}

// The format must take exactly one unsigned value. The longest result asked for here, a backslash,
// 'U' and eight digits, is ten characters and fits the buffer with its terminator.
std::string hex_escape(const char* format, char32_t cp) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(cp));
    return buffer;
}

// append_utf8 encodes whatever it is given, so both encode_utf8 overloads call this first. It
// refuses values above U+10FFFF and surrogates, which have no valid UTF-8 form.
void check_encodable(char32_t cp) {
    if (cp > 0x10FFFF) {
        throw ValueError("chr() arg not in range(0x110000)");
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        throw ValueError("'utf-8' codec can't encode character " + hex_escape("'\\u%04x'", cp) +
                         ": surrogates not allowed");
    }
}

// The string serves as a small set that is searched linearly; order and duplicates make no
// difference. Bad bytes enter it as U+FFFD, and then match bad bytes in the text being stripped
// too.
std::u32string code_point_set(std::string_view chars) {
    std::u32string set;
    for (std::size_t pos = 0; pos < chars.size();) {
        const Utf8Step step = next_code_point(chars, pos);
        set += step.code_point;
        pos += step.length;
    }
    return set;
}

// The part of text left after stripping code points for which `strip_it` holds.
template <typename Predicate>
std::string_view strip_bytes(std::string_view text, bool left, bool right, Predicate strip_it) {
    // The result is a view into `text`, so it lives only as long as the caller's bytes. The
    // right-hand loop stops at `begin`, which makes a text that is stripped entirely come out
    // empty instead of crossing the bounds.
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (left) {
        while (begin < end) {
            const Utf8Step step = next_code_point(text, begin);
            if (!strip_it(step.code_point)) {
                break;
            }
            begin += step.length;
        }
    }
    if (right) {
        while (end > begin) {
            std::size_t start = end - 1;
            // UTF-8 can't be decoded backwards, so this walks over continuation bytes to a
            // possible lead and decodes forwards from there.
            while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
                --start;
            }
            const Utf8Step step = next_code_point(text, start);
            // A character found this way must end exactly at `end`. In 'a' followed by 0x80 the
            // walk reaches 'a', whose length 1 stops short of the end, so the last byte belongs to
            // no character and is judged as U+FFFD.
            if (start + step.length != end) {
                // A stray byte: read it on its own.
                start = end - 1;
                if (!strip_it(REPLACEMENT)) {
                    break;
                }
                end = start;
                continue;
            }
            if (!strip_it(step.code_point)) {
                break;
            }
            end = start;
        }
    }
    return text.substr(begin, end - begin);
}

std::string strip_set(std::string_view text, std::string_view chars, bool left, bool right) {
    const std::u32string set = code_point_set(chars);
    return std::string(strip_bytes(
        text, left, right, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; }));
}

// Narrower than is_space: tab, space and 0x1F are whitespace but do not end a line.
bool is_line_break(char32_t cp) {
    switch (cp) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// str.isprintable() for one code point.
bool is_printable(char32_t cp) {
    // The plain space is in category Zs, which the mask below refuses, so it has to be let through
    // first.
    if (cp == ' ') {
        return true;
    }
    const std::uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
    return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK |
                    U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK)) == 0;
}

// bytes.decode('utf-8', 'replace').
void decode_replace(std::string_view bytes, std::string& out) {
    // Appends to `out` without clearing it, so url_unquote can add one run after another. Valid
    // sequences are copied as bytes, and each error span becomes one U+FFFD.
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Step step = utf8_step(bytes, pos);
        if (step.error != nullptr) {
            append_utf8(out, REPLACEMENT);
        } else {
            out.append(bytes.substr(pos, step.length));
        }
        pos += step.length;
    }
}

}  // namespace

namespace {

// Accepts decimal digits of any script, but no sign, space or underscore. `saturate` decides
// whether a number too large for 64 bits becomes the largest value or raises ValueError.
std::int64_t parse_decimal(std::string_view digits, bool saturate) {
    const auto refuse = [&] {
        throw ValueError("invalid literal for int() with base 10: " + py_repr(digits));
    };
    // Checked before decoding, so bad bytes raise the same "invalid literal" message as other
    // malformed input and not the error of decode_utf8. py_repr can show such bytes.
    if (digits.empty() || !is_valid_utf8(digits)) {
        refuse();
    }
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool too_large = false;
    for (char32_t code_point : decode_utf8(digits)) {
        // u_charDigitValue returns -1 for a character that is no decimal digit, so the category is
        // tested before its result enters the sum.
        if (u_charType(static_cast<UChar32>(code_point)) != U_DECIMAL_DIGIT_NUMBER) {
            refuse();
        }
        const int digit = u_charDigitValue(static_cast<UChar32>(code_point));
        // Saturated values stay saturated; the digits after them are still checked.
        if (value > (largest - digit) / 10) {
            // The limit is tested before multiplying, so the signed sum can't overflow. With
            // 922337203685477580 read so far, a following 7 gives exactly the largest value, while
            // an 8 lowers the limit to 922337203685477579 and ends up here.
            too_large = true;
            value = largest;
        } else {
            value = value * 10 + digit;
        }
    }
    // Raised only after the loop, so a text that is both too long and malformed is reported as
    // malformed.
    if (too_large && !saturate) {
        throw ValueError("integer too large: " + py_repr(digits));
    }
    return value;
}

}  // namespace

// A number beyond 64 bits comes back as the largest std::int64_t; empty or malformed text still
// raises ValueError.
std::int64_t decimal_value(std::string_view digits) {
    return parse_decimal(digits, /*saturate=*/true);
}

// Unlike decimal_value, raises ValueError for a number that does not fit.
std::int64_t int_of_digits(std::string_view digits) {
    return parse_decimal(digits, /*saturate=*/false);
}

// Returns -1 for anything but a hex digit, which url_unquote uses to leave a malformed escape as
// it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Spreads the bits over one to four bytes, six per continuation byte: U+00E9 gives 0xC0 | 3 and
// 0x80 | 0x29, that is C3 A9. Surrogates and too large values are not refused here;
// check_encodable does that for encode_utf8.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Needs pos < text.size(). Unlike next_code_point, a bad sequence counts as one byte only, so a
// truncated E2 82 reads as two U+FFFD. The length also tells a bad byte (1) from a real U+FFFD in
// the text (3).
CodePoint code_point_at(std::string_view text, std::size_t pos) {
    const Utf8Step step = next_code_point(text, pos);
    return {step.code_point, step.error != nullptr ? 1 : step.length};
}

// Needs pos > 0, as the byte before it is read at once.
CodePoint code_point_before(std::string_view text, std::size_t pos) {
    if (static_cast<unsigned char>(text[pos - 1]) < 0x80) {
        return {static_cast<char32_t>(text[pos - 1]), 1};
    }
    // Back over at most three continuation bytes to the lead byte, then decode forwards.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    const CodePoint decoded = code_point_at(text, start);
    // The decoded character must end exactly at `pos`. If it ends earlier or later, the byte
    // before `pos` is taken alone as a U+FFFD of length 1, the same length code_point_at gives a
    // bad byte.
    if (start + decoded.length == pos) {
        return decoded;
    }
    return {REPLACEMENT, 1};
}

// Strict: the first bad sequence raises UnicodeDecodeError and nothing is returned. Positions in
// the message are byte offsets with an inclusive end, so 'a' followed by a truncated E2 82 is
// reported as "bytes in position 1-2".
std::u32string decode_utf8(std::string_view text) {
    std::u32string result;
    // A code point takes at least one byte, so this is enough for any text and the string does not
    // grow in the loop.
    result.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        if (step.error != nullptr) {
            std::string where =
                step.length == 1
                    ? hex_escape("byte 0x%02x", static_cast<unsigned char>(text[pos])) +
                          " in position " + std::to_string(pos)
                    : "bytes in position " + std::to_string(pos) + "-" +
                          std::to_string(pos + step.length - 1);
            throw UnicodeDecodeError("'utf-8' codec can't decode " + where + ": " + step.error);
        }
        result += step.code_point;
        pos += step.length;
    }
    return result;
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t cp : code_points) {
        check_encodable(cp);
        append_utf8(out, cp);
    }
    return out;
}

std::string encode_utf8(char32_t code_point) {
    check_encodable(code_point);
    std::string out;
    append_utf8(out, code_point);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        // The skip can stop on ASCII, or at the end; the single step below then takes one code
        // point, so the loop moves on either way.
        pos = skip_ascii_words(text, pos, text.size());
        if (pos >= text.size()) {
            break;
        }
        const Utf8Step step = utf8_step(text, pos);
        if (step.error != nullptr) {
            return false;
        }
        pos += step.length;
    }
    return true;
}

std::string lower(std::string_view text) {
    // An empty text takes this path too, so the conversions below deal only with texts that hold a
    // non-ASCII byte.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    // UTF-8 -> UTF-16 (bad bytes as U+FFFD), full lower-casing with the root locale (which applies
    // the final-sigma rule as Python does), and back.
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t utf16_length = 0;
    // A sizing call: with no buffer, ICU only reports the length needed.
    u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(),
                         static_cast<std::int32_t>(text.size()), REPLACEMENT, nullptr, &status);
    // The sizing call leaves a buffer-overflow status behind, and ICU functions do nothing when
    // entered with a failure status, so it must be cleared before the real conversion.
    status = U_ZERO_ERROR;
    std::u16string source(static_cast<std::size_t>(utf16_length), u'\0');
    u_strFromUTF8WithSub(source.data(), utf16_length, nullptr, text.data(),
                         static_cast<std::int32_t>(text.size()), REPLACEMENT, nullptr, &status);
    if (U_FAILURE(status)) {
        throw ValueError(std::string("lower-casing failed: ") + u_errorName(status));
    }
    // Full lower-casing grows a text by at most a factor of three ('İ' -> "i̇" doubles it).
    std::u16string lowered(source.size() * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    const std::int32_t lowered_length =
        u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), source.data(),
                     static_cast<std::int32_t>(source.size()), "", &status);
    if (U_FAILURE(status)) {
        throw ValueError(std::string("lower-casing failed: ") + u_errorName(status));
    }
    std::string out;
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units, so this is room enough; the surplus is cut off below.
    out.resize(static_cast<std::size_t>(lowered_length) * 3);
    std::int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lowered.data(),
                lowered_length, &status);
    if (U_FAILURE(status)) {
        throw ValueError(std::string("lower-casing failed: ") + u_errorName(status));
    }
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

// The whitespace of Python's str.isspace, which includes the separators 0x1C to 0x1F. The
// zero-width space U+200B is not part of it: the range in the default case ends at U+200A.
bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Returns the byte length of a multi-byte whitespace character at `pos`, or 0; ASCII whitespace
// gives 0 as well. C2 A0 decodes to U+00A0 and gives 2, E3 80 80 to U+3000 and gives 3. Four-byte
// leads need no branch, since is_space accepts nothing above U+3000.
std::size_t wide_space_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if ((lead & 0xE0) == 0xC0 && pos + 1 < text.size()) {
        const char32_t code_point =
            (char32_t{lead} & 0x1F) << 6 | (static_cast<unsigned char>(text[pos + 1]) & 0x3F);
        return is_space(code_point) ? 2 : 0;
    }
    if ((lead & 0xF0) == 0xE0 && pos + 2 < text.size()) {
        const char32_t code_point = (char32_t{lead} & 0x0F) << 12 |
                                    (static_cast<unsigned char>(text[pos + 1]) & 0x3F) << 6 |
                                    (static_cast<unsigned char>(text[pos + 2]) & 0x3F);
        return is_space(code_point) ? 3 : 0;
    }
    return 0;
}

bool is_alnum(char32_t cp) {
    // ASCII, most of what weaving asks about, without the Unicode tables.
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    }
    if (cp > 0x10FFFF) {
        return false;
    }
    const auto c = static_cast<UChar32>(cp);
    // isalpha (categories L*) or isdecimal / isdigit / isnumeric (any numeric type).
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// is_alnum plus the underscore. Only the ASCII underscore counts; other connector punctuation,
// such as U+203F, is refused.
bool is_word(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
               cp == '_';
    }
    return is_alnum(cp);
}

// Wider than the letter categories: the Unicode property also covers letter-like numbers such as
// the Roman numeral U+2167 and many combining vowel signs.
bool is_alphabetic(char32_t cp) {
    return cp <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

// Resolves the names once into a bit mask, so that contains() needs just one category lookup and
// an AND. ICU takes single categories such as "Lu" as well as groups such as "L".
CategorySet::CategorySet(std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        // ICU wants a terminated string, which a string_view does not promise.
        const std::string text(name);
        const std::int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, text.c_str());
        if (mask == UCHAR_INVALID_CODE) {
            throw ValueError("unknown general category: " + text);
        }
        mask_ |= static_cast<std::uint32_t>(mask);
    }
}

bool CategorySet::contains(char32_t cp) const {
    return cp <= 0x10FFFF && (U_GET_GC_MASK(static_cast<UChar32>(cp)) & mask_) != 0;
}

// As in Python, an empty text is not alphanumeric; a bad byte makes the answer false as well.
bool is_alnum(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = next_code_point(text, pos);
        if (step.error != nullptr || !is_alnum(step.code_point)) {
            return false;
        }
        pos += step.length;
    }
    return true;
}

// The view points into `text`, so the caller must keep those bytes alive; strip() is the copying
// form. A bad byte reads as U+FFFD, which is no whitespace, and so ends the stripping.
std::string_view strip_view(std::string_view text) {
    return strip_bytes(text, true, true, [](char32_t cp) { return is_space(cp); });
}

std::string strip(std::string_view text) {
    return std::string(strip_view(text));
}

std::string lstrip(std::string_view text) {
    return std::string(strip_bytes(text, true, false, [](char32_t cp) { return is_space(cp); }));
}

std::string rstrip(std::string_view text) {
    return std::string(strip_bytes(text, false, true, [](char32_t cp) { return is_space(cp); }));
}

std::string strip(std::string_view text, std::string_view chars) {
    return strip_set(text, chars, true, true);
}

std::string lstrip(std::string_view text, std::string_view chars) {
    return strip_set(text, chars, true, false);
}

std::string rstrip(std::string_view text, std::string_view chars) {
    return strip_set(text, chars, false, true);
}

// `item_start` is npos while between items, so runs of whitespace, leading ones included, yield no
// empty items. An empty or all-whitespace text gives an empty list.
std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> items;
    std::size_t item_start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = next_code_point(text, pos);
        if (is_space(step.code_point)) {
            if (item_start != std::string_view::npos) {
                items.emplace_back(text.substr(item_start, pos - item_start));
                item_start = std::string_view::npos;
            }
        } else if (item_start == std::string_view::npos) {
            item_start = pos;
        }
        pos += step.length;
    }
    if (item_start != std::string_view::npos) {
        items.emplace_back(text.substr(item_start));
    }
    return items;
}

// A negative `maxsplit` sets no limit. The items stored so far equal the cuts made, so "a,,b" on a
// comma gives "a", "", "b" without a limit and "a", ",b" with a limit of 1.
std::vector<std::string> split(std::string_view text, std::string_view separator, int maxsplit) {
    if (separator.empty()) {
        throw ValueError("empty separator");
    }
    std::vector<std::string> items;
    std::size_t start = 0;
    // UTF-8 is self-synchronising: a byte search for a valid separator only finds whole code
    // points.
    while (maxsplit < 0 || static_cast<int>(items.size()) < maxsplit) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            break;
        }
        items.emplace_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    // The rest is added even when empty, so the result has at least one item and "a," ends with an
    // empty one.
    items.emplace_back(text.substr(start));
    return items;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

// Matches are taken from left to right without overlap, and inserted text is not searched again:
// replacing "aa" by "b" in "aaa" gives "ba".
std::string replace_all(std::string_view text, std::string_view old_text,
                        std::string_view new_text) {
    std::string out;
    // An empty search text would be found at `start` for ever without progress, so it has its own
    // path: "ab" with "-" becomes "-a-b-".
    if (old_text.empty()) {
        // Python inserts the new text before every code point and at the end.
        out += new_text;
        for (std::size_t pos = 0; pos < text.size();) {
            const Utf8Step step = next_code_point(text, pos);
            out += text.substr(pos, step.length);
            out += new_text;
            pos += step.length;
        }
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(old_text, start);
        if (found == std::string_view::npos) {
            break;
        }
        out += text.substr(start, found - start);
        out += new_text;
        start = found + old_text.size();
    }
    out += text.substr(start);
    return out;
}

std::vector<std::string> splitlines(std::string_view text, bool keepends) {
    std::vector<std::string> lines;
    std::size_t line_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = next_code_point(text, pos);
        if (!is_line_break(step.code_point)) {
            pos += step.length;
            continue;
        }
        std::size_t break_end = pos + step.length;
        // CR followed by LF is one break; without this "a\r\nb" would yield an empty line in the
        // middle.
        if (step.code_point == '\r' && break_end < text.size() && text[break_end] == '\n') {
            ++break_end;
        }
        lines.emplace_back(text.substr(line_start, (keepends ? break_end : pos) - line_start));
        line_start = pos = break_end;
    }
    // Text after the last break is a line only if there is some, so "a\n" gives one line and an
    // empty text gives none, unlike split.
    if (line_start < text.size()) {
        lines.emplace_back(text.substr(line_start));
    }
    return lines;
}

std::size_t cp_len(std::string_view text) {
    std::size_t count = 0;
    // The increment in the loop head counts the code point decoded at the bottom of the body.
    // Skipped ASCII bytes are added separately, and the break leaves before the increment, so a
    // text ending in a skipped word is not counted one too high.
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        const std::size_t skipped = skip_ascii_words(text, pos, text.size());
        count += skipped - pos;
        pos = skipped;
        if (pos == text.size()) {
            break;
        }
        pos += next_code_point(text, pos).length;
    }
    return count;
}

std::string cp_slice(std::string_view text, std::optional<std::ptrdiff_t> start,
                     std::optional<std::ptrdiff_t> stop) {
    const auto length = static_cast<std::ptrdiff_t>(cp_len(text));
    // Python's slice bounds: a negative one counts from the end, then both are clamped. With
    // length 5, -2 becomes 3, 99 becomes 5, and -9 becomes -4 and then 0.
    auto clamp = [length](std::optional<std::ptrdiff_t> bound, std::ptrdiff_t fallback) {
        if (!bound) {
            return fallback;
        }
        std::ptrdiff_t value = *bound;
        if (value < 0) {
            value += length;
        }
        return std::clamp<std::ptrdiff_t>(value, 0, length);
    };
    const std::ptrdiff_t first = clamp(start, 0);
    const std::ptrdiff_t last = clamp(stop, length);
    if (first >= last) {
        return {};
    }
    const std::size_t begin = advance_code_points(text, 0, static_cast<std::size_t>(first));
    // Counted on from `begin`, so the part before the slice is not walked again.
    const std::size_t end =
        advance_code_points(text, begin, static_cast<std::size_t>(last - first));
    return std::string(text.substr(begin, end - begin));
}

// A text without a percent sign comes back byte for byte, bad bytes included. A plus sign is not
// turned into a space.
std::string url_unquote(std::string_view text) {
    if (text.find('%') == std::string_view::npos) {
        return std::string(text);
    }
    // Runs of ASCII characters are unquoted to bytes and decoded together; everything else is
    // kept as it is, so a percent sequence split by a non-ASCII character decodes on its own.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t run_end = pos;
        if (static_cast<unsigned char>(text[pos]) >= 0x80) {
            while (run_end < text.size() && static_cast<unsigned char>(text[run_end]) >= 0x80) {
                ++run_end;
            }
            out += text.substr(pos, run_end - pos);
            pos = run_end;
            continue;
        }
        while (run_end < text.size() && static_cast<unsigned char>(text[run_end]) < 0x80) {
            ++run_end;
        }
        // Escapes are collected as raw bytes before decoding because one character may span
        // several: "%C3%A9" must be decoded as a pair to give U+00E9. Bytes that are not valid
        // UTF-8, as from "%FF", become U+FFFD.
        std::string bytes;
        for (std::size_t i = pos; i < run_end; ++i) {
            // Both digits must lie within the run. An incomplete or non-hex escape, as in "100%"
            // or "%zz", is copied literally.
            if (text[i] == '%' && i + 2 < run_end) {
                const int high = hex_value(text[i + 1]);
                const int low = hex_value(text[i + 2]);
                if (high >= 0 && low >= 0) {
                    bytes += static_cast<char>(high * 16 + low);
                    i += 2;
                    continue;
                }
            }
            bytes += text[i];
        }
        decode_replace(bytes, out);
        pos = run_end;
    }
    return out;
}

// Python's quoting: single quotes, unless the text holds a single quote and no double one. With
// both kinds present, single quotes are used and those inside are escaped. The strict step is used
// so that bad bytes stay distinguishable from a real U+FFFD.
std::string py_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        if (step.error != nullptr) {
            // Not a Python text; show the stray bytes rather than lose them.
            for (std::size_t i = 0; i < step.length; ++i) {
                out += hex_escape("\\x%02x", static_cast<unsigned char>(text[pos + i]));
            }
            pos += step.length;
            continue;
        }
        const char32_t cp = step.code_point;
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += hex_escape("\\x%02x", cp);
        } else if (cp < 0x7F || is_printable(cp)) {
            out += text.substr(pos, step.length);
        } else if (cp <= 0xFF) {
            out += hex_escape("\\x%02x", cp);
        } else if (cp <= 0xFFFF) {
            out += hex_escape("\\u%04x", cp);
        } else {
            out += hex_escape("\\U%08x", cp);
        }
        pos += step.length;
    }
    out += quote;
    return out;
}

// Without exact overloads for std::string and const char*, such arguments would convert equally
// well to a string_view and to an optional string, and the call would be ambiguous.
std::string py_repr(const std::string& text) {
    return py_repr(std::string_view(text));
}

std::string py_repr(const char* text) {
    return py_repr(std::string_view(text));
}

std::string py_repr(std::nullopt_t) {
    return "None";
}

// An absent text gives None without quotes, which keeps it apart from an empty one, shown as a
// pair of quotes.
std::string py_repr(const std::optional<std::string>& text) {
    return text ? py_repr(std::string_view(*text)) : "None";
}

std::string py_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += py_repr(std::string_view(items[i]));
    }
    out += ']';
    return out;
}

// Replaces errors with the same granularity as decode_replace, but in a loop of its own that
// copies runs of ASCII in one go.
std::string decode_utf8_replace(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT_BYTES = "\xEF\xBF\xBD";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    // Only a starting size: a single bad byte grows to three, so the output can be longer than the
    // input.
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            std::size_t end = i + 1;
            while (end < n && s[end] < 0x80) {
                ++end;
            }
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        // Continuation bytes needed, and the range allowed for the first of them (which rules
        // out overlong forms, surrogates and code points above U+10FFFF).
        std::size_t needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2;
            high = 0x9F;
        } else if (lead == 0xF0) {
            needed = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3;
            high = 0x8F;
        } else {
            out.append(REPLACEMENT_BYTES);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        std::size_t got = 0;
        while (got < needed && end < n) {
            const unsigned char next = s[end];
            // The narrowed range holds for the first continuation byte only; later ones may be
            // anything from 0x80 to 0xBF.
            if (next < (got == 0 ? low : 0x80) || next > (got == 0 ? high : 0xBF)) {
                break;
            }
            ++got;
            ++end;
        }
        if (got == needed) {
            out.append(bytes.substr(i, end - i));
        } else {
            out.append(REPLACEMENT_BYTES);  // the maximal invalid prefix counts as one
        }
        // `end` stands on the byte that broke the sequence, not after it, so that byte is read
        // again as a possible lead: E2 82 41 gives U+FFFD and then 'A'.
        i = end;
    }
    return out;
}

}  // namespace quillmere::support
