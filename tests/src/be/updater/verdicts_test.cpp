/*
 * Checks how a model's free-form reply is turned into verdicts and notes. The fence scan is
 * compared with the regular expression it must agree with, first on chosen texts and then on
 * random ones. Further tests follow the path of a reply: candidate JSON texts are collected, one
 * of them becomes the block, and its entries are reduced to page stems with a verdict and a
 * reason. The last test feeds in very large or odd replies, which must still give a plain result.
 */
#include "src/be/updater/verdicts.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace vd = quillmere::be::updater::verdicts;
using quillmere::support::Json;
using quillmere::support::loads;
using Texts = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, vd::Verdict>>;

// The reference answer for the fence scan: group 1 of each match of the pattern, in text order.
Texts fence_groups_of_pattern(const std::string& text) {
    Texts groups;
    for (const auto& match : vd::detail::FENCE_RE.finditer(text)) {
        groups.emplace_back(match.group(1));
    }
    return groups;
}

// Copies each view into a string of its own, so that the result can be compared with a Texts
// value.
Texts candidates(const std::string& text) {
    Texts found;
    for (const std::string_view candidate : vd::_candidates(text)) {
        found.emplace_back(candidate);
    }
    return found;
}

TEST(Verdicts, FenceScanFindsThePatternsMatches) {
    // Both sides are computed from the same text, so a new case needs no expected value. Plain
    // strings without a fence would compare equal as two empty lists.
    const Texts cases = {
        "```json\n{\"a\": 1}\n```",
        "```{}```",
        "```json{ } ```x```{\"b\": 2}\n\n```",
        "````{}```",
        "```JSON\n{}\n```",
        "```python\n{}\n```",
        "```json\u3000{\"a\": \"}\"}\u3000```",
        "```json\n{\"a\": \"```\"} ```",
        "```{ } } ```",
        "```{ }x``` {} ```",
        "```json {\n```{}```",
        "```{\"open\": 1",
        "```jsonjson{}```",
        "``` \u00a0\u2028{}\u2029```",
        "```{}``````{}```",
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(candidates(text), fence_groups_of_pattern(text)) << text;
    }
    // Random texts over the pattern's own pieces.
    const Texts pieces = {"```", "json", "{", "}", " ", "\n", "\u3000", "x", "`", "\"", "J"};
    // The fixed seed gives the same texts on each run, so a failing round can be repeated.
    std::mt19937 random(20);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // The length is 0 to 13 pieces, so the empty text is covered too.
        const int length = static_cast<int>(random() % 14);
        for (int i = 0; i < length; ++i) {
            text += pieces[random() % pieces.size()];
        }
        // ASSERT stops at the first mismatch; EXPECT could print thousands of related failures.
        ASSERT_EQ(candidates(text), fence_groups_of_pattern(text)) << text;
    }
}

TEST(Verdicts, CandidatesInOrderOfTrial) {
    const std::string reply =
        "```json\n{\"verdicts\": {\"a\": \"keep\"}}\n```\n"
        "then {\"decisions\": [1], \"x\": {\"verdicts\": {\"b.md\": \"patch\"}}} and "
        "{\"decisions\": {}}";
    // The fenced object comes first, then one object for "verdicts" and one for "decisions". Each
    // key counts at its last place: the earlier {"decisions": [1], ...} is not listed.
    EXPECT_EQ(candidates(reply),
              (Texts{"{\"verdicts\": {\"a\": \"keep\"}}", "{\"verdicts\": {\"b.md\": \"patch\"}}",
                     "{\"decisions\": {}}"}));
    // The "decisions" object is tried first and is the block.
    EXPECT_EQ(vd::parse_json_block(reply), loads(R"({"decisions": {}})"));
    // No brace before the key, or a reply cut short: no key candidate.
    EXPECT_EQ(candidates("\"verdicts\": {}"), Texts{});
    // The braces never balance, so the object has no end and is not offered.
    EXPECT_EQ(candidates("{\"verdicts\": {\"a\": \"patch\""), Texts{});
}

TEST(Verdicts, BlockSearch) {
    // An empty optional means that no candidate gave a JSON object. Candidates are tried from the
    // last to the first: with {"b": 2} last, that one wins, but the broken {"b": } falls back to
    // {"a": 1}.
    const std::vector<std::pair<std::string, std::optional<Json>>> cases = {
        {"", std::nullopt},
        {"no block at all", std::nullopt},
        {"```json\n[1, 2]\n```", std::nullopt},
        {"```json\n{\"a\": 1}\n``` and ```{\"b\": 2}```", loads(R"({"b": 2})")},
        {"```json\n{\"a\": 1}\n``` and ```{\"b\": }```", loads(R"({"a": 1})")},
        // A brace in an earlier string cuts the key's object: the fenced copy is tried after.
        {"```\n{\"notes\": \"a { b\", \"verdicts\": {}}\n```",
         loads(R"({"notes": "a { b", "verdicts": {}})")},
        {"{\"notes\": \"a { b\", \"verdicts\": {\"x\": \"patch\"}}", std::nullopt},
        // A nested object before the key is a candidate of its own.
        {"{\"meta\": {\"k\": 1}, \"verdicts\": {}}", loads(R"({"k": 1})")},
        // A truncated reply: the complete fenced block earlier still counts.
        {"```json\n{\"verdicts\": {\"a\": \"keep\"}}\n```\nmore {\"verdicts\": {\"b\": \"pa",
         loads(R"({"verdicts": {"a": "keep"}})")},
    };
    for (const auto& [reply, expected] : cases) {
        EXPECT_EQ(vd::parse_json_block(reply), expected) << reply;
    }
}

TEST(Verdicts, PageStems) {
    // The stem is what follows the last slash or backslash, less one ".md" in lower case. So
    // "notes.md.md" keeps its inner ".md", and "client.MD" stays whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"docs/api/client.md", "client"},
        {"client.md", "client"},
        {"api\\client.md", "client"},
        {"client", "client"},
        {"client.MD", "client.MD"},
        {"notes.md.md", "notes.md"},
        {"docs/", ""},
        {".md", ""},
    };
    for (const auto& [page, stem] : cases) {
        EXPECT_EQ(vd::page_stem(page), stem) << page;
    }
}

TEST(Verdicts, ObjectForm) {
    const auto [verdicts, notes] = vd::parse_verdicts(
        "Done.\n```json\n{\"verdicts\": {"
        "\"a/x.md\": \" Patch \", "
        "\"b.md\": {\"verdict\": \"\u3000KEEP\", \"reason\": \"  Stale Link \"}, "
        "\"n.md\": null, \"m.md\": 3, \"l.md\": [\"patch\"], "
        "\"c.md\": {\"reason\": \"r\"}, \"d.md\": {\"verdict\": null}, "
        "\"e.md\": {\"verdict\": true, \"reason\": 1.0}, "
        "\"b/x.md\": \"skip\"}, \"notes\": \" as is \"}\n```");
    // "a/x.md" and "b/x.md" share the stem x: the later verdict replaces the earlier one but keeps
    // its first place. Null, number and list values are dropped. A verdict is trimmed and
    // lower-cased, a reason only trimmed. A missing verdict gives "", while a null one gives
    // "none".
    EXPECT_EQ(verdicts, (Entries{{"x", {"skip", ""}},
                                 {"b", {"keep", "Stale Link"}},
                                 {"c", {"", "r"}},
                                 {"d", {"none", ""}},
                                 {"e", {"true", "1.0"}}}));
    // Unlike verdicts and reasons, notes keep their outer spaces.
    EXPECT_EQ(notes, " as is ");
}

TEST(Verdicts, ListFormAndDuplicateKeys) {
    const auto [verdicts, notes] = vd::parse_verdicts(R"({"verdicts": [
        "not an object", {"verdict": "patch"}, {"page": null, "verdict": "keep"},
        {"page": "docs\\guide.md", "verdict": "PATCH", "reason": "moved"}
    ], "notes": 3, "notes": 1e16})");
    // Entries that are no object or have no page are left out. A null page is present, so it
    // becomes the text "None" and its case is kept.
    EXPECT_EQ(verdicts, (Entries{{"None", {"keep", ""}}, {"guide", {"patch", "moved"}}}));
    EXPECT_EQ(notes, "1e+16");  // the later of two equal keys wins, as the JSON reader keeps it
}

TEST(Verdicts, WithoutUsableVerdicts) {
    // Notes are returned even when there are no verdicts. Null gives an empty text, and other
    // values that are not strings are written in Python's style, such as True or {'k': [1, None]}.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {R"({"verdicts": "all good", "notes": "n"})", "n"},
        {R"({"verdicts": 5, "notes": null})", ""},
        {R"({"verdicts": null, "notes": ""})", ""},
        {R"({"verdicts": {}, "notes": true})", "True"},
        {R"({"verdicts": false, "notes": {"k": [1, null]}})", "{'k': [1, None]}"},
    };
    for (const auto& [reply, notes] : cases) {
        const vd::ParsedVerdicts parsed = vd::parse_verdicts(reply);
        EXPECT_TRUE(parsed.verdicts.empty()) << reply;
        EXPECT_EQ(parsed.notes, notes) << reply;
    }
}

}  // namespace

namespace {

TEST(Verdicts, HostileReplies) {
    // Deep nesting, NUL bytes and long runs of unclosed fences give a plain answer.
    const std::string deep = "```json\n" + std::string(100000, '[') + "\n```" +
                             "{\"verdicts\": " + std::string(50000, '{') + std::string(50000, '}') +
                             "}";
    EXPECT_TRUE(vd::parse_verdicts(deep).verdicts.empty());
    std::string unclosed;
    for (int i = 0; i < 100000; ++i) {
        unclosed += "```json {";
    }
    // Each of the 100000 fences opens an object but no fence closes one, so nothing may be
    // offered.
    EXPECT_EQ(vd::_candidates(unclosed), std::vector<std::string_view>{});
    // The NUL is added as a counted string, since a literal passed as a plain pointer would end
    // there. The page name holds a second NUL as a JSON escape.
    const std::string with_nul =
        "prose" + std::string(1, '\0') + "```{\"verdicts\": {\"a\\u0000b.md\": \"patch\"}}```";
    const vd::ParsedVerdicts parsed = vd::parse_verdicts(with_nul);
    ASSERT_EQ(parsed.verdicts.size(), 1u);
    // The length 3 keeps the NUL and the b after it in the expected stem.
    EXPECT_EQ(parsed.verdicts[0].first, std::string("a\0b", 3));
}

}  // namespace
