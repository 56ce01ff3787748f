/*
 * Checks the JSON writer and reader against Python's json module, and the writer's strict mode
 * against nlohmann's own output. Most tests are tables: a text goes through loads, or a value
 * through dumps, and the result is compared with an exact string, error texts and positions
 * included. Other tests take the printed and truth forms that Python gives the same values.
 * Several build very deep or wide values to show that reading stops at a fixed depth and that
 * writing does not use the stack once per level.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"

namespace quillmere::support {
namespace {

using namespace std::string_literals;

// Returns the message of the decode error, or a marker that no real message equals when the text
// is accepted. Other exception types pass through and fail the calling test.
std::string decode_error(std::string_view text, const LoadOptions& options = {}) {
    try {
        loads(text, options);
    } catch (const JSONDecodeError& error) {
        return error.message();
    }
    return "(no error)";
}

TEST(JsonDumps, FloatsAsPythonRepr) {
    // The digits are the shortest that read back as the same double. Plain notation runs from
    // 0.0001 up to just below 1e16, so 9999999999999998.0 is written out and 1e16 is not. Near
    // 12345678901234567 doubles lie 2 apart, so that literal is stored as ...568 and printed so.
    const std::vector<std::pair<double, std::string>> cases = {
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.234e-05, "1.234e-05"},
        {1e16, "1e+16"},
        {1e22, "1e+22"},
        {2.0, "2.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {3.14, "3.14"},
        {1.5e300, "1.5e+300"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {123456789012345.0, "123456789012345.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-28822.35454370668, "-28822.35454370668"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(dumps(value), expected) << expected;
    }
}

TEST(JsonDumps, Scalars) {
    // The largest unsigned and the smallest signed 64-bit values must be written as integers; a
    // detour through double would lose their last digits.
    EXPECT_EQ(dumps(Json::array({true, false, nullptr, std::numeric_limits<std::uint64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min(), 0, -1})),
              "[true, false, null, 18446744073709551615, -9223372036854775808, 0, -1]");
    EXPECT_EQ(dumps(Json("plain")), "\"plain\"");
}

TEST(JsonDumps, StringEscapes) {
    // The s suffix keeps the NUL inside the text; as a plain literal it would end there.
    const std::string text = "\x7f\u00e9\U0001F600\x00\x1f\"\\/\b\f\n\r\t\x0b"s;
    // Above U+FFFF an escape needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
    // ten bits give d83d and lower ten de00. DEL is escaped in this mode but written as it is when
    // ensure_ascii is off, and the slash is left alone in both.
    EXPECT_EQ(dumps(text), R"("\u007f\u00e9\ud83d\ude00\u0000\u001f\"\\/\b\f\n\r\t\u000b")");
    EXPECT_EQ(dumps(text, {.ensure_ascii = false}),
              "\"\x7f\u00e9\U0001F600\\u0000\\u001f\\\"\\\\/\\b\\f\\n\\r\\t\\u000b\"");
    // Bytes that are not UTF-8 come out as Python's surrogate escapes, not as garbage.
    EXPECT_EQ(dumps(std::string("a\xff")), R"("a\udcff")");
}

// Strict JSON is what nlohmann's dump writes with replacement of bad UTF-8, byte for byte, for
// every kind of ill-formed sequence: each maximal ill-formed subpart is one U+FFFD, and the byte
// that broke a sequence is read again on its own.
TEST(JsonDumps, StrictJsonWritesWhatNlohmannWrites) {
    const std::vector<std::string> texts = {
        "plain",
        "\x7f\u00e9\U0001F600\x00\x1f\"\\/\b\f\n\r\t\x0b"s,
        "a\xff",                     // never a lead byte
        "\x80\xbf",                  // stray continuations
        "\xc0\xaf\xc1\x81",          // overlong two-byte leads
        "\xe0\x80\x80",              // overlong three-byte form
        "\xed\xa0\x80",              // a surrogate
        "\xf4\x90\x80\x80",          // above U+10FFFF
        "\xf0\x80\x80\x80",          // overlong four-byte form
        "\xf5\x80",                  // lead byte out of range
        "\xe2\x82x",                 // cut short by ASCII
        "\xf0\x9f\x98\xe2\x82\xac",  // cut short by a valid sequence
        "\xe2\x82",                  // cut short by the end
        "\xf0\x9f\x98",              // cut short by the end
        "\xc3",                      // a lone lead at the end
        "ok\xc3\xa9\xff\n\xe2\x82\xac\xe2",
    };
    for (const std::string& text : texts) {
        // Each text serves as a key, as a member's value and as an array element, so all of these
        // paths through the writer are compared.
        const Json doc = {{text, text}, {"list", Json::array({text, 1, nullptr})}};
        for (const bool ensure_ascii : {false, true}) {
            // The separators carry no spaces because nlohmann's dump with indent -1 writes the
            // compact form.
            EXPECT_EQ(dumps(doc, {.ensure_ascii = ensure_ascii,
                                  .item_separator = ",",
                                  .key_separator = ":",
                                  .strict_json = true}),
                      doc.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace))
                << testing::PrintToString(text) << " ensure_ascii " << ensure_ascii;
        }
    }
    // Floats too, where nlohmann's digits differ from Python's, and NaN and infinities as null.
    const Json numbers = Json::array({0.1, 1e-5, 1e15, 9.5e15, 1e16, 1e22, -2.0, 5e-324,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()});
    // The key separator can be left out here, as an array of numbers has no keys.
    EXPECT_EQ(dumps(numbers, {.item_separator = ",", .strict_json = true}), numbers.dump());
}

// Long texts are scanned eight bytes at a time: a byte that needs an escape or a check must be
// found wherever it falls in a word or in the tail after the last whole word, in every mode, and
// the bytes just inside the plain range (space, '~') must pass. Each text is written as its
// special byte alone (too short for the word scan) between the plain text around it.
TEST(JsonDumps, SpecialBytesAtEveryOffsetOfAWord) {
    const std::vector<std::string> specials = {"\x01"s,    "\x1f"s, "\"",       "\\", "\x7f",
                                               "\xc3\xa9", "\xff",  "\xe2\x82", " ",  "~"};
    const std::vector<DumpOptions> modes = {
        {},
        {.ensure_ascii = false},
        {.ensure_ascii = false, .strict_json = true},
        {.ensure_ascii = true, .strict_json = true},
    };
    for (const DumpOptions& mode : modes) {
        for (const std::string& special : specials) {
            const std::string alone = dumps(special, mode);
            // Strips the two quotes, leaving what this mode writes for the special bytes.
            const std::string escaped = alone.substr(1, alone.size() - 2);
            // The plain text is 20 bytes long in total. For a one-byte special that makes 21:
            // offsets 0 to 7 fall in the first word, 8 to 15 in the second, and 16 and 17 in the
            // tail. Longer specials also straddle a word boundary, for example at offset 7.
            for (std::size_t offset = 0; offset <= 17; ++offset) {
                const std::string before(offset, 'a');
                const std::string after(20 - offset, 'b');
                EXPECT_EQ(dumps(before + special + after, mode),
                          "\"" + before + escaped + after + "\"")
                    << testing::PrintToString(special) << " at " << offset << " ensure_ascii "
                    << mode.ensure_ascii << " strict " << mode.strict_json;
            }
        }
    }
}

TEST(JsonDumps, LayoutOptions) {
    const Json doc = loads(R"({"z": {"b": 1, "a": [{"y": 2, "x": 3}]}, "a": "é"})");
    EXPECT_EQ(dumps(doc), R"({"z": {"b": 1, "a": [{"y": 2, "x": 3}]}, "a": "\u00e9"})");
    // Sorting reaches the nested objects too, while array elements keep their order.
    EXPECT_EQ(dumps(doc, {.sort_keys = true, .item_separator = ",", .key_separator = ":"}),
              R"({"a":"\u00e9","z":{"a":[{"x":3,"y":2}],"b":1}})");
    // With an indent and no item separator given, the comma is written without its usual space, so
    // lines do not end in one.
    EXPECT_EQ(dumps(doc, {.indent = 2, .ensure_ascii = false}),
              "{\n"
              "  \"z\": {\n"
              "    \"b\": 1,\n"
              "    \"a\": [\n"
              "      {\n"
              "        \"y\": 2,\n"
              "        \"x\": 3\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"a\": \"é\"\n"
              "}");
    // Separators given by the caller are used exactly as they stand, with the line break after the
    // item separator.
    EXPECT_EQ(dumps(doc, {.indent = 1, .item_separator = " ,", .key_separator = " = "}),
              "{\n"
              " \"z\" = {\n"
              "  \"b\" = 1 ,\n"
              "  \"a\" = [\n"
              "   {\n"
              "    \"y\" = 2 ,\n"
              "    \"x\" = 3\n"
              "   }\n"
              "  ]\n"
              " } ,\n"
              " \"a\" = \"\\u00e9\"\n"
              "}");
    // indent=0 (and below) still breaks lines, without spaces.
    EXPECT_EQ(dumps(loads(R"({"a": [1, 2]})"), {.indent = 0}), "{\n\"a\": [\n1,\n2\n]\n}");
    EXPECT_EQ(dumps(loads(R"({"a": [1, 2]})"), {.indent = -1}), "{\n\"a\": [\n1,\n2\n]\n}");
    // Empty containers stay on one line at any level, even inside an array that is itself broken
    // over lines.
    EXPECT_EQ(dumps(loads(R"({"a": [], "b": {}, "c": [[]]})"), {.indent = 3}),
              "{\n   \"a\": [],\n   \"b\": {},\n   \"c\": [\n      []\n   ]\n}");
    EXPECT_EQ(dumps(Json::array(), {.indent = 2}), "[]");
    EXPECT_EQ(dumps(Json::object(), {.indent = 2}), "{}");
}

TEST(JsonDumps, SortKeysInCodePointOrder) {
    // The fullwidth letter is U+FF5A and the emoji U+1F600, so the letter comes first by code
    // point. By UTF-16 units the emoji would lead, since its first unit is 0xD83D.
    const Json doc = loads(R"({"😀": 3, "ｚ": 4, "é": 1, "e": 2})");
    EXPECT_EQ(dumps(doc, {.ensure_ascii = false, .sort_keys = true}),
              R"({"e": 2, "é": 1, "ｚ": 4, "😀": 3})");
}

TEST(JsonLoads, KeyOrderAndRepeatedKeys) {
    // A repeated key keeps the place of its first appearance and takes the last value, so "b"
    // stays in front with 3.
    const Json doc = loads(R"({"b": 1, "a": 2, "b": 3})");
    EXPECT_EQ(dumps(doc), R"({"b": 3, "a": 2})");

    // Past a few keys the reader looks keys up differently: the same rule must hold there.
    std::string text = "{";
    for (int i = 0; i < 40; ++i) {
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    }
    text += R"("k3": "again", "k30": "again", "new": 1})";
    const Json big = loads(text);
    // Forty numbered keys and "new" make 41; the two repeats add no members.
    ASSERT_EQ(big.size(), 41u);
    auto item = big.begin();
    std::advance(item, 3);
    EXPECT_EQ(item.key(), "k3");
    EXPECT_EQ(item.value(), "again");
    // The iterator already stands at index 3, so 27 more steps lead to index 30, the place of
    // "k30".
    std::advance(item, 27);
    EXPECT_EQ(item.key(), "k30");
    EXPECT_EQ(item.value(), "again");
    EXPECT_EQ((--big.end()).key(), "new");
}

TEST(JsonLoads, Values) {
    const Json doc = loads(
        R"([NaN, Infinity, -Infinity, 1E400, -0, 0.5E+2, 18446744073709551615,
            -9223372036854775808, "\ud83d\ude00\u00e9\/\b", null, true, false])");
    EXPECT_TRUE(std::isnan(doc[0].get<double>()));
    EXPECT_EQ(doc[1].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(doc[2].get<double>(), -std::numeric_limits<double>::infinity());
    // 1E400 is beyond the range of a double and reads as infinity instead of failing.
    EXPECT_EQ(doc[3].get<double>(), std::numeric_limits<double>::infinity());
    // Without a fraction or exponent "-0" is an integer, which has no negative zero, so it is
    // written back as 0.
    EXPECT_TRUE(doc[4].is_number_integer());
    EXPECT_TRUE(doc[5].is_number_float());
    // This value does not fit a signed 64-bit integer and has to be held as an unsigned one.
    EXPECT_EQ(doc[6].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(doc[7].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(doc[8], "\U0001F600\u00e9/\b");
    EXPECT_EQ(dumps(doc),
              "[NaN, Infinity, -Infinity, Infinity, 0, 50.0, 18446744073709551615, "
              "-9223372036854775808, \"\\ud83d\\ude00\\u00e9/\\b\", null, true, false]");
    // "NaN" inside a string is text, not a number.
    EXPECT_EQ(loads(R"(["NaN", "-Infinity"])"), Json::array({"NaN", "-Infinity"}));
    // A lone surrogate has no UTF-8 form: it reads as U+FFFD.
    EXPECT_EQ(loads(R"("\ud800A\udc00")"), "\uFFFDA\uFFFD");
}

TEST(JsonLoads, ErrorMessagesAsPython) {
    // A number ends where its longest valid form ends, and the rest is reported as extra data.
    // "-01" reads as -0 and stops at the 1; "1.e5" stops at the dot, which has no digit after it;
    // "1.5e" stops at the 'e'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {" ", "Expecting value: line 1 column 2 (char 1)"},
        {"nul", "Expecting value: line 1 column 1 (char 0)"},
        {"[-]", "Expecting value: line 1 column 2 (char 1)"},
        {"[", "Expecting value: line 1 column 2 (char 1)"},
        {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{a:1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "Expecting ':' delimiter: line 3 column 7 (char 18)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"[1,]", "Illegal trailing comma before end of array: line 1 column 3 (char 2)"},
        {"[1, ]", "Illegal trailing comma before end of array: line 1 column 3 (char 2)"},
        {R"({"a":1,})", "Illegal trailing comma before end of object: line 1 column 7 (char 6)"},
        {"1 2", "Extra data: line 1 column 3 (char 2)"},
        {"[1] [2]", "Extra data: line 1 column 5 (char 4)"},
        {"-01", "Extra data: line 1 column 3 (char 2)"},
        {"1.e5", "Extra data: line 1 column 2 (char 1)"},
        {"1.5e", "Extra data: line 1 column 4 (char 3)"},
        {R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
        {"{\"a\": \"b\tc\"}", "Invalid control character at: line 1 column 9 (char 8)"},
        {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
        {R"("é\q")", "Invalid \\escape: line 1 column 3 (char 2)"},
        {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {R"("\u12x4")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {R"("\u00e9)", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        // Positions count code points, not bytes.
        {R"(["é😀", x])", "Expecting value: line 1 column 8 (char 7)"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decode_error(text), expected) << text;
    }
}

TEST(JsonLoads, ByteOrderMark) {
    const std::string text = "\xEF\xBB\xBF{\"a\": 1}";
    EXPECT_EQ(loads(text), Json::object({{"a", 1}}));
    // The same text that was accepted with the default options is refused when the caller asks for
    // it.
    EXPECT_EQ(decode_error(text, {.refuse_bom = true}),
              "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    // Positions after a skipped mark count from the text after it.
    EXPECT_EQ(decode_error("\xEF\xBB\xBF[x]"), "Expecting value: line 1 column 2 (char 1)");
}

// Broken UTF-8 has its own exception type, which decode_error would not catch, so this test
// handles it directly. The bracket, the quote and two letters come before the bad byte, which puts
// it at position 4.
TEST(JsonLoads, InvalidUtf8IsUnicodeDecodeError) {
    try {
        loads("[\"ab\xff\"]");
        FAIL() << "no error";
    } catch (const UnicodeDecodeError& error) {
        EXPECT_EQ(error.message(),
                  "'utf-8' codec can't decode byte 0xff in position 4: invalid start byte");
    }
}

TEST(JsonLoads, NestingBeyondTheLimitIsADecodeError) {
    const auto arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += "{\"a\": ";
        }
        return text + "1" + std::string(depth, '}');
    };
    // Arrays inside objects inside arrays...: every container counts.
    const auto mixed = [](std::size_t depth) {
        // Closers are inserted at the front, so they come out in the reverse order of the openers:
        // depth 2 gives "[{\"k\": " and "}]".
        std::string open;
        std::string close;
        for (std::size_t i = 0; i < depth; ++i) {
            open += i % 2 == 0 ? "[" : "{\"k\": ";
            close.insert(0, i % 2 == 0 ? "]" : "}");
        }
        return open + "null" + close;
    };
    struct Case {
        std::string text;
        bool accepted;
        std::string kind;  // what the refusal names
    };
    // The refusal names the container that passes the limit. In the mixed text that is the one at
    // index MAX_JSON_DEPTH counted from zero, and it is an array only while that constant is even,
    // so a change of the limit can change the expected kind.
    const std::vector<Case> cases = {
        {arrays(MAX_JSON_DEPTH), true, ""},
        {objects(MAX_JSON_DEPTH), true, ""},
        {mixed(MAX_JSON_DEPTH), true, ""},
        {arrays(MAX_JSON_DEPTH + 1), false, "array"},
        {objects(MAX_JSON_DEPTH + 1), false, "object"},
        {mixed(MAX_JSON_DEPTH + 2), false, "array"},
        // An empty container one level too deep counts too.
        {"[" + arrays(MAX_JSON_DEPTH) + "]", false, "array"},
        // Far too deep, and left unclosed: refused as soon as the limit is passed.
        {std::string(200000, '['), false, "array"},
    };
    for (const Case& c : cases) {
        // The texts can be 200000 bytes long, so a failure shows the start and the size.
        SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
        if (c.accepted) {
            // The accepted texts are built with Python's default spacing, so writing them back
            // must give the same bytes.
            EXPECT_EQ(dumps(loads(c.text)), c.text);
            continue;
        }
        try {
            loads(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const JSONDecodeError& error) {
            // A JSONDecodeError to every reader, named as Python names its failure.
            EXPECT_EQ(error.type_name(), "RecursionError");
            EXPECT_EQ(error.message(), "maximum recursion depth exceeded while decoding a JSON " +
                                           c.kind + " from a unicode string");
        }
    }
}

TEST(JsonDumps, DeepValuesBuiltInMemoryDoNotExhaustTheStack) {
    const std::size_t depth = 100000;
    Json doc = Json::array();
    // The value is moved into its new outer array at each step, as a copy would go through all the
    // levels below it. The first array already counts as one level, so the loop starts at 1.
    for (std::size_t i = 1; i < depth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(doc));
        doc = std::move(outer);
    }
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(dumps(doc), text);
    // There are two brackets per level, and each array but the innermost, which is empty, adds two
    // line breaks. For depth 2 the text is "[\n[]\n]": four brackets and two breaks.
    EXPECT_EQ(dumps(doc, {.indent = 0}).size(), depth * 2 + (depth - 1) * 2);
}

TEST(JsonLoads, LoneSurrogatesRefusedOnRequest) {
    const LoadOptions refuse{.refuse_lone_surrogates = true};
    // A proper pair still reads as one character.
    EXPECT_EQ(loads(R"(["\ud83d\ude00"])", refuse), Json::array({"\U0001F600"}));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\ud800")", "Lone surrogate \\ud800 has no UTF-8 form: line 1 column 2 (char 1)"},
        {R"(["é", "\uDC00x"])",
         "Lone surrogate \\udc00 has no UTF-8 form: line 1 column 8 (char 7)"},
        // A high surrogate followed by an escape that is not a low one.
        {R"("\ud800\u0041")", "Lone surrogate \\ud800 has no UTF-8 form: line 1 column 2 (char 1)"},
        {R"({"a\udbff": 1})", "Lone surrogate \\udbff has no UTF-8 form: line 1 column 4 (char 3)"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decode_error(text, refuse), expected) << text;
    }
}

TEST(JsonLoads, ObjectsWithDeepMembersGrowWithoutCopying) {
    // A deep value followed by more keys: growing the object must move the value, since copying
    // it would recurse once per level.
    const std::size_t depth = MAX_JSON_DEPTH - 1;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    std::string text = "{\"deep\": " + deep;
    for (int key = 0; key < 40; ++key) {
        text += ", \"k" + std::to_string(key) + "\": " + std::to_string(key);
    }
    text += ", \"k3\": \"last\"}";
    const Json doc = loads(text);
    // "deep" and forty numbered keys make 41; the second "k3" adds none.
    ASSERT_EQ(doc.size(), 41u);
    EXPECT_EQ(doc.begin().key(), "deep");
    EXPECT_EQ(doc["k3"], "last");  // a repeated key keeps its place and takes the last value
    // "deep" stands at index 0, so "k3" is found at index 4.
    EXPECT_EQ(std::next(doc.begin(), 4).key(), "k3");
    EXPECT_EQ(dumps(doc["deep"]), deep);
}

TEST(JsonPython, TruthValueAndTextForms) {
    // Numbers are false when zero, negative zero included. Strings and containers are false when
    // empty, whatever they hold otherwise: a single space, [0] and an object with a null member
    // are all true.
    const std::vector<std::pair<std::string, bool>> truth = {
        {"null", false},         {"false", false}, {"true", true}, {"0", false},
        {"-0.0", false},         {"0.5", true},    {"-1", true},   {"\"\"", false},
        {"\" \"", true},         {"[]", false},    {"[0]", true},  {"{}", false},
        {"{\"a\": null}", true},
    };
    for (const auto& [text, expected] : truth) {
        EXPECT_EQ(py_truth(loads(text)), expected) << text;
    }
    // What str() and repr() of the value json.loads gives print in Python.
    const std::vector<std::tuple<std::string, std::string, std::string>> forms = {
        {"null", "None", "None"},
        {"true", "True", "True"},
        {"1.0", "1.0", "1.0"},
        {"1e16", "1e+16", "1e+16"},
        {"-12", "-12", "-12"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"NaN", "nan", "nan"},
        {"-Infinity", "-inf", "-inf"},
        {"\"it's\"", "it's", "\"it's\""},
        {"[1, \"a\", null, [], {}]", "[1, 'a', None, [], {}]", "[1, 'a', None, [], {}]"},
        {"{\"k\": [0.1, false], \"\u00e9\": \"\\n\"}", "{'k': [0.1, False], '\u00e9': '\\n'}",
         "{'k': [0.1, False], '\u00e9': '\\n'}"},
    };
    for (const auto& [text, str_form, repr_form] : forms) {
        EXPECT_EQ(py_str(loads(text)), str_form) << text;
        EXPECT_EQ(py_repr_json(loads(text)), repr_form) << text;
    }
}

TEST(PyRepr, JsonValuesAsPythonShowsThem) {
    // These forms use Python's words, None, True and nan, where dumps would write null, true and
    // NaN for the same values.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "None"},
        {"true", "True"},
        {"-5", "-5"},
        {"1e16", "1e+16"},
        {"NaN", "nan"},
        {"-Infinity", "-inf"},
        {R"("it's")", R"("it's")"},
        {R"([1, "a", [], {}])", "[1, 'a', [], {}]"},
        {R"({"k": null, "é": [false]})", "{'k': None, 'é': [False]}"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(py_repr_json(loads(text)), expected) << text;
    }
    EXPECT_EQ(py_str(loads(R"("it's")")), "it's");
    EXPECT_EQ(py_str(loads("5")), "5");
    // The number zero is false both as an integer and as a float.
    for (const char* falsy : {"null", "false", "0", "0.0", R"("")", "[]", "{}"}) {
        EXPECT_FALSE(py_truth(loads(falsy))) << falsy;
    }
    for (const char* truthy : {"true", "-1", "0.5", R"(" ")", "[0]", R"({"": 0})"}) {
        EXPECT_TRUE(py_truth(loads(truthy))) << truthy;
    }
}

TEST(JsonLoadFile, ReadsAndReportsFileErrors) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qm_json_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "doc.json").string();
    // The file has "\r\n" line ends, which must not disturb the reading.
    write_bytes(path, "{\r\n  \"b\": [1.0, \"x\"],\r\n  \"a\": null\r\n}\r\n");
    EXPECT_EQ(dumps(load_file(path)), R"({"b": [1.0, "x"], "a": null})");
    // The colon after the key is missing, so the file can be read but its content cannot be
    // decoded.
    write_bytes(path, "{\r\n  \"b\" 1}");
    EXPECT_THROW(load_file(path), JSONDecodeError);
    std::filesystem::remove_all(folder);
    // The folder has to be removed first: the same path then fails at opening the file, not at
    // decoding it.
    EXPECT_THROW(load_file(path), FileNotFoundError);
}

TEST(JsonReading, GetTruthAndPrintedForm) {
    const Json mapping = {{"null", nullptr}, {"zero", 0}, {"text", "t"}};
    EXPECT_EQ(json_get(mapping, "null", JSON_EMPTY_TEXT), nullptr);  // present: as it is
    // The fallback applies to a missing key; without one, as in the next check, null is returned.
    EXPECT_EQ(json_get(mapping, "missing", JSON_EMPTY_TEXT), "");
    EXPECT_EQ(json_get(mapping, "missing"), nullptr);
    try {
        json_get(Json::array(), "key");
        FAIL() << "no error";
    } catch (const PyError& error) {
        // A value that is not an object fails as calling get on a Python list would, named by its
        // Python type.
        EXPECT_EQ(error.type_name(), "AttributeError");
        EXPECT_EQ(error.message(), "'list' object has no attribute 'get'");
    }

    struct Case {
        Json value;
        bool truth;
        std::string printed;
    };
    // Braces make an object when every element is a pair that starts with a string, and an array
    // otherwise. So {1, "a"} becomes a list, while the doubly braced "k" pair becomes an object
    // with one member.
    const std::vector<Case> cases = {
        {nullptr, false, "None"},
        {false, false, "False"},
        {true, true, "True"},
        {0, false, "0"},
        {-3, true, "-3"},
        {0.0, false, "0.0"},
        {0.5, true, "0.5"},
        {"", false, ""},
        {"é", true, "é"},
        {Json::array(), false, "[]"},
        {{1, "a"}, true, "[1, 'a']"},
        {Json::object(), false, "{}"},
        {{{"k", nullptr}}, true, "{'k': None}"},
        {Json(std::uint64_t{1} << 63), true, "9223372036854775808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(py_truth(c.value), c.truth) << c.value.dump();
        EXPECT_EQ(py_str(c.value), c.printed) << c.value.dump();
    }
}

}  // namespace
}  // namespace quillmere::support

namespace quillmere::support {
namespace {

// Takes each value through the three Python forms at once, including objects nested in objects and
// keys that need other quotes.
TEST(JsonPythonText, ReprStrAndTruth) {
    struct Case {
        Json value;
        // Holds the repr form; the expected str form is derived from it in the loop, so a case
        // needs one text.
        std::string repr;
        bool truth;
    };
    // Infinities and NaN are true, as they are not zero. A string is quoted with double quotes
    // when it holds a single one, as a value and as a key alike, and a line break inside it is
    // shown as a backslash and an n.
    const Case cases[] = {
        {nullptr, "None", false},
        {true, "True", true},
        {false, "False", false},
        {0, "0", false},
        {-12, "-12", true},
        {18446744073709551615u, "18446744073709551615", true},
        {0.0, "0.0", false},
        {2.0, "2.0", true},
        {1e-05, "1e-05", true},
        {std::numeric_limits<double>::infinity(), "inf", true},
        {-std::numeric_limits<double>::infinity(), "-inf", true},
        {std::nan(""), "nan", true},
        {"", "''", false},
        {"it's", "\"it's\"", true},
        {Json::array(), "[]", false},
        {Json::object(), "{}", false},
        {loads(R"({"error": {"message": "too long", "code": 400, "ok": false, "x": null,
                   "list": [1, 2.5, "\u00e9"], "e": {}}})"),
         "{'error': {'message': 'too long', 'code': 400, 'ok': False, 'x': None, "
         "'list': [1, 2.5, '\u00e9'], 'e': {}}}",
         true},
        {loads(R"({"it's": ["a\nb"]})"), "{\"it's\": ['a\\nb']}", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(py_repr_json(c.value), c.repr) << dumps(c.value);
        EXPECT_EQ(py_truth(c.value), c.truth) << dumps(c.value);
        // A string prints as its own content; for the other kinds of value str() gives the same
        // text as repr().
        EXPECT_EQ(py_str(c.value), c.value.is_string() ? c.value.get<std::string>() : c.repr);
    }
    // Deeper than a document may be read, as a value built in code can be.
    const std::size_t depth = 100000;
    Json deep = Json::array();
    for (std::size_t level = 1; level < depth; ++level) {
        Json outer = Json::array();
        // Moving keeps each step cheap; copying would walk through the levels built so far.
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    // The printer must reach the innermost of 100000 arrays without one nested call per level, as
    // the writer does in dumps.
    EXPECT_EQ(py_repr_json(deep), std::string(depth, '[') + std::string(depth, ']'));
}

}  // namespace
}  // namespace quillmere::support
