// Expected values are what Python 3 gives for the same calls.
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/errors.hpp"

namespace quillmere::support {
namespace {

using Strings = std::vector<std::string>;

// Lowercasing needs the whole string, since one character may become two and a capital sigma
// depends on its neighbours. It turns into the final form when a cased letter stands before it and
// none after it, looking past case-ignorable marks on both sides.
TEST(TextLower, FullUnicodeMappingAndFinalSigma) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // U+0345 is both cased and case-ignorable. It is skipped when looking for a following letter,
    // so the sigma before it still takes the final form.
    const std::vector<Case> cases = {
        {"Hello WORLD 123", "hello world 123"},
        {"\u0130", "i\u0307"},                                     // 'İ' grows to two code points
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // ΟΔΟΣ -> οδος
        {"\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3.",
         "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2."},
        {"\u03a3", "\u03c3"},                          // a lone sigma is not final
        {"\u03a3.", "\u03c3."},                        // nor one with no cased letter before it
        {"A\u03a3b", "a\u03c3b"},                      // nor one inside a word
        {"\u0391\u03a3\u0301", "\u03b1\u03c2\u0301"},  // case-ignorable marks are skipped
        {"a\u03a3\u0345", "a\u03c2\u0345"},
        {"\u1e9e", "\u00df"},  // ẞ
        {"\u01c5", "\u01c6"},  // title-case ǅ
        {"\u216b", "\u217b"},  // Ⅻ
        {"\U00010400", "\U00010428"},
        {"\u00c9COLE \u00e9cole", "\u00e9cole \u00e9cole"},
        {"", ""},
    };
    // py_repr in the failure text makes combining marks and other hard-to-see characters readable.
    for (const auto& c : cases) {
        EXPECT_EQ(lower(c.input), c.expected) << py_repr(c.input);
    }
}

// Tests the set from both sides. The rejected code points include direct neighbours of the
// accepted ranges, such as 0x08 and 0x0E around 0x09 to 0x0D, or 0x84 and 0x86 around 0x85, so a
// range bound that is off by one shows up.
TEST(TextClasses, WhitespaceSetIsPythons) {
    const std::vector<char32_t> spaces = {
        0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,   0x85,
        0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    for (char32_t cp : spaces) {
        EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    // U+180E stopped being whitespace in Unicode 6.3; U+200B and U+FEFF never were.
    for (char32_t cp : {0x08u, 0x0Eu, 0x1Bu, 0x21u, 0x84u, 0x86u, 0x180Eu, 0x200Bu, 0xFEFFu,
                        0x2060u, 0x1FFFu, 0x200Cu}) {
        EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(TextClasses, AlnumCoversLettersAndEveryNumericType) {
    struct Case {
        std::string text;
        bool expected;
    };
    // A string passes when it is not empty and each of its characters is alphanumeric: "a b" fails
    // on its space, and "" fails although it holds no bad character.
    const std::vector<Case> cases = {
        {"\u00bd", true},                                      // ½ (No)
        {"\u00b2", true},                                      // ² (No)
        {"\u0663", true},                                      // ٣ (Nd)
        {"\u2177", true},                                      // ⅷ (Nl)
        {"\u4e00", true},                                      // 一 (Lo with a numeric value)
        {"a\u00e9Z9", true}, {"_", false}, {"\u0301", false},  // a combining mark
        {"a b", false},      {"", false},  {"-", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_alnum(c.text), c.expected) << py_repr(c.text);
    }
    // Of ASCII, the letters and digits only.
    std::string ascii_alnum;
    // Collecting the accepted characters into one string makes a failure show which of them are
    // extra or absent.
    for (char32_t cp = 0; cp < 0x80; ++cp) {
        if (is_alnum(cp)) {
            ascii_alnum += static_cast<char>(cp);
        }
    }
    EXPECT_EQ(ascii_alnum, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

TEST(TextClasses, WordCharactersAndWhitespaceWidths) {
    // A word character is an alphanumeric one or '_', so ½ counts here just as it does for
    // is_alnum, while a combining mark does not.
    for (char32_t cp : {U'a', U'Z', U'0', U'_', U'\u00e9', U'\u0663', U'\u00bd'}) {
        EXPECT_TRUE(is_word(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    for (char32_t cp : {U'-', U'.', U' ', U'\u0301', U'/', U'$'}) {
        EXPECT_FALSE(is_word(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    // Byte widths of Python whitespace at a position; 0 for anything else.
    const std::string text = "a \u00a0\u3000\u00e9\x1f";
    // The text is laid out as 'a' at byte 0, a space at 1, the no-break space at 2 and 3, the
    // ideographic space at 4 to 6, the accented letter at 7 and 8, and U+001F at 9.
    EXPECT_EQ(space_at(text, 0), 0u);
    EXPECT_EQ(space_at(text, 1), 1u);
    EXPECT_EQ(space_at(text, 2), 2u);
    EXPECT_EQ(space_at(text, 4), 3u);
    EXPECT_EQ(space_at(text, 7), 0u);
    // The widths 1, 2 and 3 add up from byte 1 to byte 7, where the accented letter stops the
    // skip. The next check runs to the end of the text and gives its size, 10.
    EXPECT_EQ(skip_spaces(text, 1), 7u);
    EXPECT_EQ(skip_spaces(text, 9), 10u);
}

TEST(TextUtf8, CodePointsAtAndBeforeAPosition) {
    // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all. The last is an invalid byte, which
    // reads as U+FFFD with length 1, so a caller that steps by the length still moves forward.
    const std::string text = "a\u00e9\u20ac\U0001F600\xff";
    const std::vector<std::pair<char32_t, std::size_t>> forward = {
        {U'a', 1}, {U'\u00e9', 2}, {U'\u20ac', 3}, {U'\U0001F600', 4}, {U'\uFFFD', 1}};
    std::size_t pos = 0;
    for (const auto& [value, length] : forward) {
        const CodePoint at = code_point_at(text, pos);
        EXPECT_EQ(at.value, value) << pos;
        EXPECT_EQ(at.length, length) << pos;
        pos += length;
    }
    // Starts from the position the forward loop left, the end of the text, and must find the same
    // characters and lengths in reverse.
    for (auto step = forward.rbegin(); step != forward.rend(); ++step) {
        const CodePoint before = code_point_before(text, pos);
        EXPECT_EQ(before.value, step->first) << pos;
        EXPECT_EQ(before.length, step->second) << pos;
        pos -= step->second;
    }
    // A stray continuation byte reads as one replacement character.
    EXPECT_EQ(code_point_before("a\x80", 2).value, U'\uFFFD');
    EXPECT_EQ(code_point_before("a\x80", 2).length, 1u);
}

TEST(TextClasses, CategoriesAndAlphabetic) {
    // A single letter selects a whole major category, so "M" takes in the combining accent. Two
    // letters select one subcategory: "Nl" admits the Roman numeral, while ½ and ² are "No" and
    // stay out.
    const CategorySet slug_kept({"L", "M", "Nd", "Nl", "Pc"});
    for (const char32_t kept : {U'a', U'\u00e9', U'\u0301', U'7', U'\u2162', U'_', U'\u203f'}) {
        EXPECT_TRUE(slug_kept.contains(kept)) << static_cast<unsigned>(kept);
    }
    for (const char32_t dropped : {U'-', U' ', U'\u00bd', U'\u00b2', U'\u24d0', U'!', U'\u0378'}) {
        EXPECT_FALSE(slug_kept.contains(dropped)) << static_cast<unsigned>(dropped);
    }
    // 0x110000 is one past the last code point. The lookup answers false for it instead of
    // failing.
    EXPECT_FALSE(slug_kept.contains(0x110000));
    // An unknown category name is refused on construction, so a typing mistake cannot quietly
    // produce a set that matches nothing.
    EXPECT_THROW(CategorySet({"Xx"}), ValueError);
    // Circled letters are symbols with the Alphabetic property; other numbers are not alphabetic.
    EXPECT_TRUE(is_alphabetic(U'\u24d0'));
    EXPECT_TRUE(is_alphabetic(U'\U0001f150'));
    EXPECT_FALSE(is_alphabetic(U'\u00bd'));
    EXPECT_FALSE(is_alphabetic(0x110000));
}

TEST(TextStrip, WhitespaceAndCharacterSets) {
    EXPECT_EQ(strip("  \x1c hi \u0085\u3000"), "hi");
    EXPECT_EQ(lstrip(" \t hi \n"), "hi \n");
    EXPECT_EQ(rstrip(" \t hi \u2029"), " \t hi");
    // Neither outer character is whitespace, so stripping stops at once and the inner spaces stay
    // too.
    EXPECT_EQ(strip("\u180e x \u200b"), "\u180e x \u200b");
    EXPECT_EQ(strip(" \t\n "), "");
    // The second argument is a set, not a prefix or suffix: "xx" goes from the front and "xyx"
    // from the back, whatever the order of the characters.
    EXPECT_EQ(strip("xxhixyx", "xy"), "hi");
    EXPECT_EQ(lstrip("\u00e9\u00e9a\u00e9", "\u00e9"), "a\u00e9");
    EXPECT_EQ(rstrip("\u00e9a\u00e9\u00e9", "\u00e9"), "\u00e9a");
    // A set is of code points: 'é' in the set does not strip a byte of 'è'.
    EXPECT_EQ(strip("\u00e8a\u00e8", "\u00e9"), "\u00e8a\u00e8");
    // An empty set strips nothing; it does not fall back to whitespace.
    EXPECT_EQ(strip("abc", ""), "abc");
    EXPECT_EQ(strip("aaa", "a"), "");
    // The view variant keeps the same part, inside the text it was given.
    const std::string padded = " \u3000code\n\n";
    const std::string_view kept = strip_view(padded);
    EXPECT_EQ(kept, "code");
    // The kept part starts at byte 4, after one byte of space and three of U+3000. Comparing
    // pointers shows that the view refers to the original text and not to a copy, so it is valid
    // only as long as that text.
    EXPECT_EQ(kept.data(), padded.data() + 4);
    EXPECT_EQ(strip_view(" \t "), "");
}

TEST(TextSplit, SeparatorsAndLimits) {
    // Runs of whitespace act as one separator and the ends give no empty pieces, unlike split()
    // with an explicit separator.
    EXPECT_EQ(split_whitespace("  a \x1f b\u2028c  "), (Strings{"a", "b", "c"}));
    EXPECT_EQ(split_whitespace(" \t "), Strings{});
    // The limit counts cuts, not pieces. After two cuts the rest stays whole, with its leading
    // comma.
    EXPECT_EQ(split("a,b,,c", ",", 2), (Strings{"a", "b", ",c"}));
    // An explicit separator gives at least one piece, even for an empty text, whereas
    // split_whitespace gives none for blank input.
    EXPECT_EQ(split("", ","), Strings{""});
    EXPECT_EQ(split("a::b::", "::"), (Strings{"a", "b", ""}));
    EXPECT_EQ(split("a,b", ",", 0), Strings{"a,b"});
    EXPECT_THROW(split("a", ""), ValueError);
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
    // Matches are taken from the left and do not overlap: the first two letters become "b" and the
    // third is left over.
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    // An empty search string matches at each code point boundary, both ends included, but never
    // between the two bytes of an accented letter.
    EXPECT_EQ(replace_all("\u00e9t\u00e9", "", "-"), "-\u00e9-t-\u00e9-");
}

TEST(TextSplitlines, PythonLineBoundaries) {
    // Each letter from a to l marks a line, with a different break between them; "\ve" is a
    // vertical tab followed by 'e'. "\r\n" counts as one break. U+001F is whitespace but no line
    // boundary, so it stays inside the last line.
    EXPECT_EQ(splitlines("a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\u0085j\u2028k\u2029l\x1fm"),
              (Strings{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l\x1fm"}));
    EXPECT_EQ(splitlines("a\nb\r\nc\r", true), (Strings{"a\n", "b\r\n", "c\r"}));
    EXPECT_EQ(splitlines("a\n\nb", true), (Strings{"a\n", "\n", "b"}));
    // The first '\r' is a break of its own and the second pairs with the '\n'. Pairing must look
    // at the next character and not treat the run as a unit.
    EXPECT_EQ(splitlines("\r\r\n", true), (Strings{"\r", "\r\n"}));
    EXPECT_EQ(splitlines(""), Strings{});
    // A break ends a line and does not open another, so a lone newline gives one empty line while
    // an empty text gives none.
    EXPECT_EQ(splitlines("\n"), Strings{""});
    EXPECT_EQ(splitlines("no end"), Strings{"no end"});
}

TEST(TextSlice, CodePointsWithPythonSliceRules) {
    const std::string text = "h\u00e9llo\U0001f600w";  // 7 code points
    EXPECT_EQ(cp_len(text), 7u);
    EXPECT_EQ(cp_len(""), 0u);
    // An absent bound means the slice has no limit on that side.
    struct Case {
        std::optional<std::ptrdiff_t> start;
        std::optional<std::ptrdiff_t> stop;
        std::string expected;
    };
    // Negative bounds count from the end and are then clamped: with 7 code points, -2 becomes 5,
    // -1 becomes 6, and -100 becomes 0. A start past the stop gives an empty slice.
    const std::vector<Case> cases = {
        {1, 3, "\u00e9l"},         {-2, std::nullopt, "\U0001f600w"},
        {-100, 2, "h\u00e9"},      {5, 1, ""},
        {3, 100, "lo\U0001f600w"}, {std::nullopt, -1, "h\u00e9llo\U0001f600"},
        {7, std::nullopt, ""},     {std::nullopt, std::nullopt, text},
    };
    for (const auto& c : cases) {
        // In the failure text, 999 stands for an absent bound; no row uses it as a real one.
        EXPECT_EQ(cp_slice(text, c.start, c.stop), c.expected)
            << c.start.value_or(999) << ":" << c.stop.value_or(999);
    }
}

TEST(TextSlice, LongTextsWithAsciiRunsAndInvalidBytes) {
    // ASCII is skipped in eight-byte words: every bound, around words and multi-byte characters,
    // must give the same as slicing the decoded code points. An invalid byte counts as one.
    const std::string text = "abcdefghijéklmnopq😀rstuvwxyz0123456中7";
    const std::u32string code_points = decode_utf8(text);
    ASSERT_EQ(cp_len(text), code_points.size());
    // The text has 37 code points, so bounds up to 40 also cover slices that begin or end past it.
    for (std::ptrdiff_t start = 0; start <= 40; ++start) {
        for (std::ptrdiff_t stop = start; stop <= 40; ++stop) {
            // Clamping keeps substr within range, since it throws when its start lies past the
            // end.
            const auto first = std::min<std::size_t>(start, code_points.size());
            const auto last = std::min<std::size_t>(stop, code_points.size());
            EXPECT_EQ(cp_slice(text, start, stop),
                      encode_utf8(code_points.substr(first, last - first)))
                << start << ":" << stop;
        }
    }
    // Counts 26: eight letters, the bad byte, eight letters, the truncated two-byte sequence as
    // one, and eight more letters.
    const std::string invalid = "abcdefgh\xffijklmnop\xe2\x82qrstuvwx";
    EXPECT_EQ(cp_len(invalid), 26u);
    // Slicing returns the original bytes. The bad byte comes back as it was, not as a replacement
    // character.
    EXPECT_EQ(cp_slice(invalid, 7, 10), "h\xffi");
    EXPECT_EQ(cp_slice(invalid, 16, 19), "p\xe2\x82q");
}

TEST(TextUtf8, StrictDecodingWithPythonMessages) {
    EXPECT_EQ(decode_utf8("a\u00e9\u20ac\U0001f600"), U"a\u00e9\u20ac\U0001f600");
    EXPECT_EQ(encode_utf8(U"a\u00e9\u20ac\U0001f600"), "a\u00e9\u20ac\U0001f600");
    EXPECT_EQ(encode_utf8(U'\u20ac'), "\u20ac");
    // Surrogates are not valid in UTF-8, so encoding refuses them just as decoding does.
    EXPECT_THROW(encode_utf8(static_cast<char32_t>(0xD800)), ValueError);
    struct Case {
        std::string bytes;
        std::string message;
    };
    // The reported range covers the bytes that still formed a valid beginning. In E2 82 41 the
    // first two fit and 41 does not, so the range is 0-1. In ED A0 80 the second byte is already
    // not allowed after ED, so just byte 0 is named.
    const std::vector<Case> cases = {
        {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        {"a\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
        {"\xe2\x82\x41",
         "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
        {"\xed\xa0\x80",  // a surrogate
         "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xc0\xaf",  // an overlong '/'
         "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xe0\x80\xaf",
         "'utf-8' codec can't decode byte 0xe0 in position 0: invalid "
         "continuation byte"},
        {"\xf4\x90\x80\x80",  // past U+10FFFF
         "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"ok\xf0\x9f\x98",
         "'utf-8' codec can't decode bytes in position 2-4: unexpected end of data"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.message;
        // The exact message and type name are compared, which EXPECT_THROW alone cannot do.
        // ADD_FAILURE catches the case where nothing is thrown.
        try {
            decode_utf8(c.bytes);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const UnicodeDecodeError& error) {
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.type_name(), "UnicodeDecodeError");
        }
    }
    EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));  // U+10FFFF
    // The explicit length keeps the NUL and the 'b' in the string. A NUL is valid UTF-8 and must
    // not end the check.
    EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
}

TEST(TextUrlUnquote, MatchesUrllib) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Escapes are turned into bytes first and then decoded as UTF-8, with U+FFFD for what does not
    // fit. A truncated sequence such as %E2%82 gives one replacement, but %ED%A0%80 gives three,
    // since A0 may not follow ED and each byte fails alone. Malformed escapes stay as written, and
    // "%%41" keeps its first percent sign and decodes the rest.
    const std::vector<Case> cases = {
        {"a%20b", "a b"},
        {"%E2%82%AC", "\u20ac"},
        {"%e2%82%ac", "\u20ac"},
        {"%E2%82", "\ufffd"},
        {"%FF%41", "\ufffdA"},
        {"%E2%82A", "\ufffdA"},
        {"%C3%28", "\ufffd("},
        {"%ED%A0%80", "\ufffd\ufffd\ufffd"},
        {"%F0%90%80", "\ufffd"},
        {"%F0%90%80A", "\ufffdA"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%%41", "%A"},
        {"\u00e9%41", "\u00e9A"},
        // A non-ASCII character splits the bytes into two separately decoded runs.
        {"%E2%82\u00e9%AC", "\ufffd\u00e9\ufffd"},
        {"plain \u00e9", "plain \u00e9"},
        {"%2F%2f", "//"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_unquote(c.input), c.expected) << c.input;
    }
}

TEST(TextRepr, QuotesAndEscapes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Single quotes are used unless the text has a single quote and no double quote. Characters
    // that do not print are escaped with two, four or eight hex digits, depending on their size.
    // The ASCII space stays as it is, while other spaces, such as U+00A0 and U+1680, are escaped.
    const std::vector<Case> cases = {
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'"},
        {std::string("\0\x1f\x7f", 3) + "\u0080\u009f\u00a0\u00ad",
         "'\\x00\\x1f\\x7f\\x80\\x9f\\xa0\\xad'"},
        {"\u00e9\u20ac\U0001f600", "'\u00e9\u20ac\U0001f600'"},
        {"\u200b\u2028\u2029\u3000\ue000\U000f0000\U0010ffff",
         "'\\u200b\\u2028\\u2029\\u3000\\ue000\\U000f0000\\U0010ffff'"},
        {"\u0378", "'\\u0378'"},  // unassigned
        {" \u1680", "' \\u1680'"},
        {"\x1c", "'\\x1c'"},
        {"", "''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_repr(c.input), c.expected);
    }
    EXPECT_EQ(py_repr("x"), "'x'");
    // An absent value prints as a bare None, so it cannot be confused with the quoted string
    // 'None'.
    EXPECT_EQ(py_repr(std::nullopt), "None");
    EXPECT_EQ(py_repr(std::optional<std::string>()), "None");
    EXPECT_EQ(py_repr(std::optional<std::string>("a'")), "\"a'\"");
    // Quotes are chosen for each item separately, as the mixed list shows.
    EXPECT_EQ(py_repr(Strings{"a", "it's", ""}), "['a', \"it's\", '']");
    EXPECT_EQ(py_repr(Strings{}), "[]");
}

TEST(TextIntOfDigits, DecimalDigitsOfAnyScript) {
    EXPECT_EQ(int_of_digits("0"), 0);
    EXPECT_EQ(int_of_digits("0042"), 42);
    EXPECT_EQ(int_of_digits("\u0664\u0662"), 42);  // Arabic-Indic
    EXPECT_EQ(int_of_digits("\uff11\uff12"), 12);  // full-width
    // The largest value that fits is accepted; one more is in the list of rejected inputs below.
    EXPECT_EQ(int_of_digits("9223372036854775807"), INT64_MAX);
    // Covers empty input, signs, spaces, a superscript that is a number but no decimal digit, a
    // value one past the 64-bit maximum, and an invalid byte after a good digit.
    for (const std::string& bad :
         {std::string(""), std::string("1a"), std::string("-1"), std::string(" 1"),
          std::string("\u00b2"), std::string("9223372036854775808"), std::string("1\xff")}) {
        EXPECT_THROW(int_of_digits(bad), ValueError) << bad;
    }
}

// The scans that look sixteen bytes at a time agree with a byte-by-byte reading wherever the
// byte sought stands: before, across and after a step's boundary, and in a short tail.
TEST(TextScans, FindAnyAndFindSpaceOrAgreeWithAPlainScan) {
    // The reference scan moves one byte at a time and stops at the stop character, at whitespace,
    // or at the end of the text.
    const auto plain_space_or = [](std::string_view text, std::size_t pos, char stop) {
        while (pos < text.size() && text[pos] != stop && space_at(text, pos) == 0) {
            ++pos;
        }
        return pos;
    };
    // Non-ASCII bytes that are no space (é, €) must not stop find_space_or; those of a
    // non-breaking space and an ideographic space must.
    const std::vector<std::string> fills = {"a", "\u00e9", "\u20ac"};
    // Most marks stop just one of the two scans: '!' and '[' are for find_any, ')' and the spaces
    // for find_space_or. U+007F stops neither, so the result for a search without a hit is
    // compared too.
    const std::vector<std::string> marks = {"!", "[", ")", " ", "\t", "\u00a0", "\u3000", "\x7f"};
    for (const std::string& fill : fills) {
        for (const std::string& mark : marks) {
            // Lengths up to 39 put the mark before, on and after the boundaries at 16 and 32.
            for (std::size_t before = 0; before < 40; ++before) {
                std::string text;
                // A multi-byte fill may overshoot: with a three-byte one, a target of 4 gives 6
                // bytes, so that characters stay whole.
                while (text.size() < before) {
                    text += fill;
                }
                text += mark;
                // The tail varies from 0 to 18 bytes, so the mark is sometimes followed by less
                // than a full sixteen-byte step and sometimes by more.
                text += std::string(before % 19, 'b');
                // Starting at each byte includes positions inside a multi-byte character and the
                // position at the very end.
                for (std::size_t pos = 0; pos <= text.size(); ++pos) {
                    const std::size_t any = find_any<'!', '['>(text, pos);
                    EXPECT_EQ(any, std::string_view(text).find_first_of("![", pos)) << text << pos;
                    EXPECT_EQ(find_space_or(text, pos, ')'), plain_space_or(text, pos, ')'))
                        << text << pos;
                }
            }
        }
    }
    // With no hit find_any returns npos, also for a start past the end, while find_space_or
    // returns the size of the text.
    EXPECT_EQ(find_any<'x'>("", 0), std::string_view::npos);
    EXPECT_EQ(find_any<'x'>("abc", 5), std::string_view::npos);
    EXPECT_EQ(find_space_or("abc", 3, ')'), 3u);
}

}  // namespace
}  // namespace quillmere::support

namespace quillmere::support {
namespace {

TEST(TextDecimalValue, AnyScriptsDigitsAsIntReadsThem) {
    struct Case {
        std::string digits;
        std::int64_t expected;
    };
    // Scripts may be mixed within one number: in the sixth row the digits are 1, 2, 3 and 3, as \U
    // takes exactly eight hex digits and leaves the last 3 as a plain character. Values past the
    // 64-bit maximum are held at it, whereas int_of_digits throws.
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"950", 950},
        {"\u0669\u0665\u0660", 950},                   // Arabic-Indic
        {"\u0967\u0968", 12},                          // Devanagari
        {"1\uff12\U0001D7D13", 1233},                  // fullwidth and mathematical digits mixed
        {"9223372036854775807", 9223372036854775807},  // the largest 64-bit value
        {"9223372036854775808", 9223372036854775807},  // saturates
        {"123456789012345678901234567890", 9223372036854775807},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decimal_value(c.digits), c.expected) << c.digits;
    }
    // Not decimal digits: empty, signs, superscripts and other numerals that \d does not match.
    for (const std::string bad : {"", "-1", "1 ", "\u00b2", "\u2167", "\u4e09"}) {
        try {
            decimal_value(bad);
            ADD_FAILURE() << bad;
        } catch (const ValueError& error) {
            // The message quotes the rejected text through py_repr, so an empty input shows as a
            // pair of quotes.
            EXPECT_EQ(error.message(), "invalid literal for int() with base 10: " + py_repr(bad));
        }
    }
}

}  // namespace
}  // namespace quillmere::support
