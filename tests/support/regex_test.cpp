// Expected values are what Python 3's re module gives for the same patterns (with \w and \s
// spelled PY_WORD and PY_SPACE).
#include "support/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.hpp"

namespace quillmere::support {
namespace {

using Strings = std::vector<std::string>;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// PY_WORD is joined to the quantifier as plain text, so it has to be a single atom for the + to
// repeat the whole of it.
std::string word_run() {
    return std::string(PY_WORD) + "+";
}
std::string space_run() {
    return std::string(PY_SPACE) + "+";
}

// Copies each match's text into a string of its own, so the list stays usable after the matches
// and the subject are gone.
Strings all_matches(const Regex& regex, std::string_view subject) {
    Strings found;
    for (const Match& match : regex.finditer(subject)) {
        found.emplace_back(match.group());
    }
    return found;
}

// Spans are half-open byte ranges. An empty match shows as equal start and end, which tells where
// it stood; its text alone could not.
Spans spans_of(const Regex& regex, std::string_view subject) {
    Spans spans;
    for (const Match& match : regex.finditer(subject)) {
        spans.emplace_back(match.start(), match.end());
    }
    return spans;
}

TEST(RegexClasses, PythonWordAndSpace) {
    // Python's \w takes letters and numbers of any script and '_', but not combining marks.
    EXPECT_EQ(all_matches(Regex(word_run()), "na\u00efve \u6771\u4eac x\u00b2_y e\u0301"),
              (Strings{"na\u00efve", "\u6771\u4eac", "x\u00b2_y", "e"}));
    // Python's \s takes U+001C..U+001F, U+0085 and U+00A0, but not U+180E.
    EXPECT_EQ(all_matches(Regex(space_run()),
                          "a\x1c"
                          "b\u0085c\u00a0d\u180ee\x1f\x1d"),
              (Strings{"\x1c", "\u0085", "\u00a0", "\x1f\x1d"}));
    // U+180E is not whitespace, so it stays joined to the 'a', while the space and U+001E end
    // their runs.
    const Regex not_space(std::string(PY_NOT_SPACE) + "+");
    EXPECT_EQ(all_matches(not_space, "a\u180e b\x1e"), (Strings{"a\u180e", "b"}));
    // The combining accent opens a non-word run that the hyphen continues. '_' is a word
    // character, so "b_c" yields no second run.
    const Regex not_word(std::string(PY_NOT_WORD) + "+");
    EXPECT_EQ(all_matches(not_word, "a\u0301-b_c"), (Strings{"\u0301-"}));
    // \d is Nd only: '²' is a number but not a decimal digit.
    EXPECT_EQ(all_matches(Regex("\\d"), "\u0663\u00b25"), (Strings{"\u0663", "5"}));
}

TEST(RegexFlags, CaseLineAndVerbose) {
    struct Case {
        std::string pattern;
        std::uint32_t flags;
        std::string subject;
        bool matches;
    };
    // In the first VERBOSE row the blanks and the comment drop out, leaving ab[ ]c; a space inside
    // a class survives, so "ab c" matches. In the second, "a b" shrinks to ab and no longer
    // matches a subject with a space.
    const std::vector<Case> cases = {
        {"\u03c3", IGNORECASE, "\u03a3", true},
        {"\u03c2", IGNORECASE, "\u03a3", true},
        {"k", IGNORECASE, "\u212a", true},  // Kelvin sign
        {"\u017f", IGNORECASE, "S", true},  // long s
        {"\u00c9COLE", IGNORECASE, "\u00e9cole", true},
        {"stra\u00dfe", IGNORECASE, "STRASSE", false},  // no full case folding
        {"\u00c9COLE", NOFLAG, "\u00e9cole", false},
        {"a.b", NOFLAG, "a\nb", false},
        {"a.b", DOTALL, "a\nb", true},
        {"a.b", NOFLAG, "a\rb", true},  // only "\n" ends a line
        {"a  # comment\n   b [ ]c", VERBOSE, "ab c", true},
        {"a b", VERBOSE, "a b", false},
    };
    // match() is anchored at the start but not at the end, so a row passes when a prefix of its
    // subject fits.
    for (const auto& c : cases) {
        EXPECT_EQ(Regex(c.pattern, c.flags).match(c.subject).has_value(), c.matches)
            << c.pattern << " / " << c.subject;
    }
    EXPECT_EQ(all_matches(Regex("^" + std::string(PY_WORD), MULTILINE), "ab\ncd\n"),
              (Strings{"a", "c"}));
    // '^' in MULTILINE matches after a final newline too; '$' before it and at the end.
    EXPECT_EQ(Regex("^", MULTILINE).sub_literal("a\nb\n", "> "), "> a\n> b\n> ");
    // Without MULTILINE '$' matches twice here, before the final newline at offset 3 and at the
    // end at offset 4. The newline at offset 1 counts only with the flag, as the next check shows.
    EXPECT_EQ(Regex("$").sub_literal("a\nb\n", "<"), "a\nb<\n<");
    EXPECT_EQ(Regex("$", MULTILINE).sub_literal("a\nb\n", "<"), "a<\nb<\n<");
    // Unlike '$', \z does not accept a position before a final newline.
    EXPECT_EQ(Regex("a\\z").search("a\n"), std::nullopt);
}

TEST(RegexMatching, SearchMatchFullmatchAndPositions) {
    // The first alternative matches "a" alone. fullmatch must go back and try "ab" instead of
    // giving up because the first success stops short of the end.
    const auto fm = Regex("a|ab").fullmatch("ab");
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->group(), "ab");
    EXPECT_FALSE(Regex("a|ab").fullmatch("abc"));
    EXPECT_FALSE(Regex("b").match("ab"));
    // '^' does not match at a start position other than 0; lookbehind sees before it.
    EXPECT_FALSE(Regex("^b").search("ab", 1));
    const auto at_one = Regex("b").match("ab", 1);
    ASSERT_TRUE(at_one);
    // Offsets count from the start of the subject, not from the position where matching began.
    EXPECT_EQ(at_one->start(), 1u);
    EXPECT_TRUE(Regex("(?<=a)b").match("ab", 1));
    EXPECT_TRUE(Regex("b").fullmatch("ab", 1));
    // A start past the end is clamped, as Python clamps it.
    const auto past = Regex("").search("abc", 10);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->start(), 3u);
    // Offsets are bytes.
    const auto accented = Regex("b").search("\u00e9b");
    ASSERT_TRUE(accented);
    EXPECT_EQ(accented->start(), 2u);
    // Offset 1 falls between the two bytes of the accented letter. Such a start is refused, not
    // moved to a character boundary.
    EXPECT_THROW(Regex("b").search("\u00e9b", 1), ValueError);
    const std::string bad_byte = "\xff";
    EXPECT_THROW(Regex("b").search(bad_byte + "b"), ValueError);
    // A lookbehind reads the bad byte before the start position.
    EXPECT_THROW(Regex("(?<=..)b").search(bad_byte + "ab", 2), ValueError);
    EXPECT_THROW(Regex("(unclosed"), ValueError);
}

TEST(RegexMatching, NamedGroups) {
    // In "x: k=;" the x is followed by a colon, so the match begins at k, byte 3, and ends after
    // the semicolon, at byte 6. The val group takes no part in it.
    const Regex regex("(?P<key>" + word_run() + ")=(?P<val>\\d+)?(?P<rest>;)?");
    const auto match = regex.search("x: k=;");
    ASSERT_TRUE(match);
    // Group 0, the whole match, is not counted.
    EXPECT_EQ(match->group_count(), 3u);
    EXPECT_EQ(match->start(), 3u);
    EXPECT_EQ(match->end(), 6u);
    EXPECT_EQ(match->group("key"), "k");
    // For a group that took no part, group() gives an empty string, the same as for a group that
    // matched nothing. Telling the two apart needs matched(), group_opt() or a start() of npos.
    EXPECT_FALSE(match->matched("val"));
    EXPECT_EQ(match->group("val"), "");
    EXPECT_EQ(match->group_opt("val"), std::nullopt);
    EXPECT_EQ(match->start(2), std::string_view::npos);
    EXPECT_EQ(match->group_opt("rest"), std::optional<std::string>(";"));
    EXPECT_TRUE(match->matched(3));
    try {
        (void)match->group("missing");
        ADD_FAILURE() << "unknown group name accepted";
    } catch (const PyError& error) {
        EXPECT_EQ(describe(error), "IndexError: no such group");
    }
    EXPECT_THROW((void)match->group(4), PyError);
}

TEST(RegexIteration, PythonEmptyMatchRules) {
    struct Case {
        std::string pattern;
        std::string subject;
        std::string substituted;  // re.sub(pattern, '-', subject)
        Strings pieces;           // re.split(pattern, subject)
    };
    // An empty match may directly follow a non-empty one. In "abxd", x* matches empty at 0 and 1,
    // takes the x from 2 to 3, then matches empty at 3 and at 4. Those five matches give
    // "-a-b--d-" and cut the text into six pieces.
    const std::vector<Case> cases = {
        {"x*", "abxd", "-a-b--d-", {"", "a", "b", "", "d", ""}},
        {"x*", "axbc", "-a--b-c-", {"", "a", "", "b", "c", ""}},
        {"", "abc", "-a-b-c-", {"", "a", "b", "c", ""}},
        {"a|", "baac", "-b---c-", {"", "b", "", "", "c", ""}},
        {std::string(PY_SPACE) + "*", "a b  c", "-a--b--c-", {"", "a", "", "b", "", "c", ""}},
        {"x*", "", "-", {"", ""}},
        {",", "a,b,,c", "a-b--c", {"a", "b", "", "c"}},
        {"\\b", "ab cd", "-ab- -cd-", {"", "ab", " ", "cd", ""}},
    };
    for (const auto& c : cases) {
        const Regex regex(c.pattern);
        EXPECT_EQ(regex.sub_literal(c.subject, "-"), c.substituted) << c.pattern;
        EXPECT_EQ(regex.split(c.subject), c.pieces) << c.pattern;
    }
    EXPECT_EQ(spans_of(Regex("x*"), "axxb"), (Spans{{0, 0}, {1, 3}, {3, 3}, {4, 4}}));
    // After an empty match the scan moves on by a whole character, so no match is reported at
    // offset 1, inside the two-byte letter.
    EXPECT_EQ(spans_of(Regex(""), "\u00e9b"), (Spans{{0, 0}, {2, 2}, {3, 3}}));
    EXPECT_EQ(Regex("a").sub_literal("aaaa", "-", 2), "--aa");
    // Empty matches use up the count too: the two replacements go in at 0 and 1, and the x stays.
    EXPECT_EQ(Regex("x*").sub_literal("abxd", "-", 2), "-a-bxd");
    // The replacement is literal: no group references.
    EXPECT_EQ(Regex("(a)").sub_literal("a", "\\1$1"), "\\1$1");
    // Python's split would mix the captured text into the pieces. Here a pattern with a capture
    // group is refused.
    EXPECT_THROW(Regex("(,)").split("a,b"), ValueError);
}

TEST(RegexIteration, SubWithCallbackAndEarlyStop) {
    const Regex regex("(?P<key>" + word_run() + ")=(?P<val>\\d*)");
    // The callback's return value replaces the whole match, and the text between matches is copied
    // unchanged. In "c=" the val group matches empty, which gives ":c".
    const std::string result = regex.sub("a=1, b\u00e9=22, c=", [](const Match& match) {
        return std::string(match.group("val")) + ":" + std::string(match.group("key"));
    });
    EXPECT_EQ(result, "1:a, 22:b\u00e9, :c");

    Strings seen;
    // Returning false ends the scan. The second call makes the size 2, so "three" is never
    // visited.
    Regex(word_run()).for_each("one two three", [&](const Match& match) {
        seen.emplace_back(match.group());
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (Strings{"one", "two"}));
}

TEST(RegexEscape, OnlySpecialCharacters) {
    // The lengths are explicit because the text holds a NUL, which would end a plain literal
    // early. Nine of the 23 bytes gain a backslash, giving 32; the NUL, '_', '/' and the non-ASCII
    // letter stay as they are.
    EXPECT_EQ(regex_escape(std::string("a.b*c\t d-e_f~g#h&i\n\0\u00e9/", 23)),
              std::string("a\\.b\\*c\\\t\\ d\\-e_f\\~g\\#h\\&i\\\n\0\u00e9/", 32));
    EXPECT_EQ(regex_escape("()[]{}?+|^$\\"), "\\(\\)\\[\\]\\{\\}\\?\\+\\|\\^\\$\\\\");
    // An escaped text matches itself, also in VERBOSE mode where spaces and '#' are special.
    const std::string tricky = "a+b (c) [d] {2} # e $ \\ |";
    EXPECT_TRUE(Regex(regex_escape(tricky)).fullmatch(tricky));
    EXPECT_TRUE(Regex(regex_escape(tricky), VERBOSE).fullmatch(tricky));
}

// Nested repeats can divide 40 letters in a huge number of ways, and the final 'b' makes each of
// them fail. Giving up must surface as an error, since an empty result would claim that no match
// exists.
TEST(RegexLimits, CatastrophicBacktrackingRaisesInsteadOfNoMatch) {
    const std::string subject = std::string(40, 'a') + "b";
    EXPECT_THROW(Regex("(a+)+$").search(subject), RuntimeError);
    EXPECT_THROW(Regex("(a+)+$").match(subject), RuntimeError);
    EXPECT_THROW(Regex("(a|aa)+$").fullmatch(subject), RuntimeError);
    // A 'y' later in the subject defeats the required-character shortcut.
    EXPECT_THROW(Regex("(x+x+)+y").finditer(std::string(40, 'x') + "zy"), RuntimeError);
    // The same pattern on a run without the 'b' succeeds on its first try, so the error comes from
    // the backtracking and not from the pattern itself.
    EXPECT_EQ(Regex("(a+)+$").search(std::string(40, 'a'))->start(), 0u);
}

TEST(RegexLimits, DeepOrdinaryMatchSucceeds) {
    // Deeper than the JIT stack allows: the interpreter takes over instead of failing.
    std::string long_subject;
    // The repeated group goes round 400,000 times, once per letter, before it reaches the 'c'.
    for (int i = 0; i < 200000; ++i) {
        long_subject += "ab";
    }
    long_subject += "c";
    const auto repeated = Regex("(a|b)*c").search(long_subject);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->start(), 0u);
    // A repeated group keeps what its last round captured.
    EXPECT_EQ(repeated->group(1), "b");
}

TEST(RegexThreads, OneCompiledPatternFromManyThreads) {
    // One const Regex is shared by eight threads without a lock, so matching must not keep
    // per-call state in the object.
    const Regex regex("(?P<word>" + word_run() + ")(?P<tail>" + std::string(PY_SPACE) + "*)");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // other locals are shared by reference.
        threads.emplace_back([&, t] {
            const std::string subject = "w" + std::to_string(t) + " \u00e9t\u00e9 " +
                                        std::string(static_cast<std::size_t>(t + 1), 'x');
            for (int i = 0; i < 300; ++i) {
                const auto matches = regex.finditer(subject);
                // The size is tested first, so matches[2] is read only when there are three words.
                // The last word has t + 1 letters, so a result mixed up between threads would
                // show.
                if (matches.size() != 3 ||
                    matches[2].group("word").size() != static_cast<std::size_t>(t + 1)) {
                    ++failures;
                }
            }
        });
    }
    // Joining comes before the counter is read, and before the locals the threads refer to are
    // destroyed.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quillmere::support
