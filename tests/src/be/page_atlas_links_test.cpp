// Relative links between pages and the rewrite of a page's links.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/be/page_atlas.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::be::page_atlas {
namespace {

// The link drops the leading folders both paths share, then climbs one ".." for each folder left
// on the from side. From a/b/c.md to a/d/e.md the shared part is "a", leaving b costs one "..",
// and d/e.md follows.
TEST(RelativeLink, Table) {
    struct Case {
        std::string from, to, expected;
    };
    // An empty from path behaves like a page at the root, and "." or empty parts are ignored. A
    // target equal to the folder of the page comes out as ".".
    const Case cases[] = {
        {"overview.md", "auth/login.md", "auth/login.md"},
        {"auth/login.md", "overview.md", "../overview.md"},
        {"auth/login.md", "auth/session.md", "session.md"},
        {"auth/login.md", "auth.md", "../auth.md"},
        {"a/b/c.md", "a/d/e.md", "../d/e.md"},
        {"a/b/c.md", "overview.md", "../../overview.md"},
        {"auth/login.md", "auth/login.md", "login.md"},
        {"./auth/./login.md", "auth//session.md", "session.md"},
        {"", "auth.md", "auth.md"},
        {"auth/login.md", "auth", "."},
        {"a/x.md", "A/y.md", "../A/y.md"},       // components compare case-sensitively
        {"ab/x.md", "abc/y.md", "../abc/y.md"},  // whole components, not characters
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relative_link(c.from, c.to), c.expected) << c.from << " -> " << c.to;
    }
    // An empty target has no link to express, so it is an error.
    EXPECT_THROW(relative_link("a.md", ""), support::ValueError);
}

// Maps a page name without ".md" to the docs-relative path. "Session" has a capital so that
// session.md can be found only through the case-insensitive fallback.
const StemMap STEMS = {{"overview", "overview.md"},
                       {"auth", "auth.md"},
                       {"login", "auth/login.md"},
                       {"Session", "auth/session.md"}};

// The folders written in a link are ignored: its last component without ".md" is looked up, and
// the path from the current page to the found page is put in its place. So "../auth.md#top" looks
// up "auth" and becomes "auth.md#top", with fragment, title, spaces and angle brackets kept.
TEST(RewritePageLinks, FromTheRoot) {
    struct Case {
        std::string input, expected;
    };
    // Links with a scheme, a leading slash, an unknown name, an upper-case extension or a query
    // stay as they are. A backslash does not separate folders, so "dir\login" is looked up whole
    // and not found. "%6C" decodes to "l", which makes "%6Cogin" the name login.
    const Case cases[] = {
        {"[a](login.md)", "[a](auth/login.md)"},
        {"[b](../auth.md#top)", "[b](auth.md#top)"},
        {"[b](../auth.md#top \"Title here\")", "[b](auth.md#top \"Title here\")"},
        {"[x](LOGIN.md)", "[x](auth/login.md)"},
        {"[x](session.md)", "[x](auth/session.md)"},
        {"[x](<./login.md#s>)", "[x](<auth/login.md#s>)"},
        {"![i](login.md)", "![i](auth/login.md)"},
        {"[x]( login.md )", "[x]( auth/login.md )"},
        {"[x](https://example.org/login.md)", "[x](https://example.org/login.md)"},
        {"[x](/abs/login.md)", "[x](/abs/login.md)"},
        {"[x](nope.md)", "[x](nope.md)"},
        {"[x](login.MD)", "[x](login.MD)"},
        {"[x](login.md?q)", "[x](login.md?q)"},
        {"[x](dir\\login.md)", "[x](dir\\login.md)"},
        {"see [a](x/login.md) and [b](y/auth.md).", "see [a](auth/login.md) and [b](auth.md)."},
        {"[a](%6Cogin.md)", "[a](auth/login.md)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rewrite_page_links(c.input, "overview.md", STEMS), c.expected) << c.input;
    }
}

// The same link text gives different results from a nested page: login is in the same folder,
// while auth is one level up.
TEST(RewritePageLinks, FromANestedPage) {
    EXPECT_EQ(rewrite_page_links("[a](login.md)", "auth/session.md", STEMS), "[a](login.md)");
    EXPECT_EQ(rewrite_page_links("[b](auth.md)", "auth/session.md", STEMS), "[b](../auth.md)");
}

// A fence line flips the state whatever its marker, length or indentation, with no pairing of like
// markers. So "```" opens, "~~~" closes, the indented "```py" opens again and "````" closes, which
// leaves b and d untouched.
TEST(RewritePageLinks, FencesSwitchOnAnyMarker) {
    const std::string text =
        "[a](login.md)\n"
        "```\n"
        "[b](login.md)\n"
        "~~~\n"
        "[c](login.md)\n"
        "    ```py\n"
        "[d](login.md)\n"
        "````\n"
        "[e](login.md)\n";
    const std::string expected =
        "[a](auth/login.md)\n"
        "```\n"
        "[b](login.md)\n"
        "~~~\n"
        "[c](auth/login.md)\n"
        "    ```py\n"
        "[d](login.md)\n"
        "````\n"
        "[e](auth/login.md)\n";
    EXPECT_EQ(rewrite_page_links(text, "overview.md", STEMS), expected);
}

TEST(RewritePageLinks, LineBoundariesAreKeptByteForByte) {
    // Every kind of line end survives, and a fence ends at any of them.
    const std::string text =
        "a\r\n[x](login.md)\rb\x0b```\xe2\x80\xa8[y](login.md)\xc2\x85```\f[z](login.md)";
    // The vertical tab ends a line, so the first marker starts one and opens a fence; U+2028 ends
    // that marker line. U+0085 then puts the second marker at a line start, where it closes the
    // fence, so x and z are rewritten and y is not.
    const std::string expected =
        "a\r\n[x](auth/login.md)\rb\x0b```\xe2\x80\xa8[y](login.md)\xc2\x85```\f[z](auth/login.md)";
    EXPECT_EQ(rewrite_page_links(text, "overview.md", STEMS), expected);
    // Text with nothing to rewrite comes back identical, including empty text and a last line
    // without a line end.
    for (const std::string& unchanged :
         {std::string(), std::string("no links\r\nhere\rat all"), std::string("[x](nope.md)\r\n"),
          std::string("tail [x](other/nope.md) \xe2\x80\xa8 no final newline")}) {
        EXPECT_EQ(rewrite_page_links(unchanged, "overview.md", STEMS), unchanged);
    }
}

// An exact match is tried first, so "Auth" and "auth" stay separate pages. "AUTH" matches neither,
// and both names share the lower-case form "auth", where the later entry replaces the earlier.
TEST(RewritePageLinks, CaseInsensitiveLookupTakesTheLaterStem) {
    const StemMap stems = {{"Auth", "one/Auth.md"}, {"auth", "two/auth.md"}};
    EXPECT_EQ(rewrite_page_links("[x](AUTH.md)", "overview.md", stems), "[x](two/auth.md)");
    EXPECT_EQ(rewrite_page_links("[x](Auth.md)", "overview.md", stems), "[x](one/Auth.md)");
}

// The target is decoded for the look-up and encoded again when written. A raw space or parenthesis
// would end the link target early, and the link would no longer read back.
TEST(RewritePageLinks, TargetsWithSpacesOrParenthesesStayLinks) {
    const StemMap stems = {{"my page", "sub/my page.md"}, {"f(x)", "f(x).md"}};
    EXPECT_EQ(rewrite_page_links("[x](my%20page.md)", "overview.md", stems),
              "[x](sub/my%20page.md)");
    EXPECT_EQ(rewrite_page_links("[x](sub/my%20page.md)", "overview.md", stems),
              "[x](sub/my%20page.md)");
    // The link is already right for this page, so the rewrite reproduces it, escapes included.
    EXPECT_EQ(rewrite_page_links("[x](../f%28x%29.md)", "sub/a.md", stems), "[x](../f%28x%29.md)");
    EXPECT_EQ(rewrite_page_links("[x](f%28x%29.md)", "sub/a.md", stems), "[x](../f%28x%29.md)");
}

TEST(RewritePageLinks, TargetsWithPercentHashOrControlCharactersReadBackAsTheSamePage) {
    // Names keep "#" and "%" (they are file-safe); a tab or a no-break space may stand inside.
    const StemMap stems = {{"C#", "langs/C#.md"},
                           {"100%", "stats/100%.md"},
                           {"tab\there", "tab\there.md"},
                           {"nb\xc2\xa0sp", "x/nb\xc2\xa0sp.md"},
                           {"a%20b", "a%20b.md"}};
    struct Case {
        std::string text, page, rewritten;
    };
    // "#" has to be written as "%23", or the rest of the name would be read as a fragment.
    // Decoding happens just once: "a%2520b" gives the name "a%20b", whose "%" is written as "%25"
    // again, so it is not confused with a name that holds a space.
    const std::vector<Case> cases = {
        {"[x](C%23.md)", "overview.md", "[x](langs/C%23.md)"},
        // The fragment is never encoded.
        {"[x](../C%23.md#a%b)", "a/b.md", "[x](../langs/C%23.md#a%b)"},
        {"[x](100%25.md)", "overview.md", "[x](stats/100%25.md)"},
        {"[x](tab%09here.md \"T\")", "a/b.md", "[x](../tab%09here.md \"T\")"},
        {"[x](nb%C2%A0sp.md)", "overview.md", "[x](x/nb%C2%A0sp.md)"},
        // A literal "%20" in a name is not a space.
        {"[x](../a%2520b.md)", "overview.md", "[x](a%2520b.md)"},
    };
    for (const Case& c : cases) {
        const std::string once = rewrite_page_links(c.text, c.page, stems);
        EXPECT_EQ(once, c.rewritten) << c.text;
        // The rewritten target is one link target, and a second pass changes nothing.
        const auto match = detail::LINK_RE.search(once);
        ASSERT_TRUE(match) << once;
        // The match must cover the whole output; a badly encoded character would cut it short.
        EXPECT_EQ(match->group(0), once);
        // The target starts at index 4, after "[x](", and runs to the first "#", ")" or space.
        EXPECT_EQ(match->group(2), c.rewritten.substr(4, c.rewritten.find_first_of("#) ", 4) - 4));
        EXPECT_EQ(rewrite_page_links(once, c.page, stems), once) << once;
    }
}

// Checks 22 by 22 pages against relative_link. The paths include folders that share letters but
// not components, such as a/b and a/bc, doubled slashes, "." parts, an absolute path, and pages
// named like a folder of other pages.
TEST(RewritePageLinks, TargetsAreTheRelativeLinksForEveryPairOfPages) {
    const std::vector<std::string> pages = {
        "overview.md", "a.md",       "a/b.md",       "a/b/c.md", "a/bc/d.md",  "ab/e.md",
        "x y.md",      "a/b/f g.md", "a/b.md/h.md",  "q/a/b.md", "a/./b/i.md", "a//j.md",
        "a/b/k(1).md", "A/l.md",     "a/b/c/d/m.md", "a/b/n.md", "a",          "a/b",
        "a/bc",        "/abs/o.md",  "a/b/c",        "ab",
    };
    StemMap stems;
    for (const std::string& page : pages) {
        // The size before the insertion numbers the stems t0, t1 and so on, so they are unique and
        // unrelated to the page names.
        stems.set("t" + std::to_string(stems.size()), page);
    }
    for (const std::string& from : pages) {
        for (const auto& [stem, to] : stems) {
            std::string expected = relative_link(from, to);
            // Spaces and parentheses are the only characters in these names that need encoding. A
            // page added with "%" or "#" in its name would need its own replacement here.
            for (const auto& [raw, encoded] :
                 {std::pair<std::string, std::string>{" ", "%20"}, {"(", "%28"}, {")", "%29"}}) {
                std::string::size_type at = 0;
                while ((at = expected.find(raw, at)) != std::string::npos) {
                    expected.replace(at, 1, encoded);
                    at += encoded.size();
                }
            }
            EXPECT_EQ(rewrite_page_links("[x](" + stem + ".md)", from, stems),
                      "[x](" + expected + ")")
                << from << " -> " << to;
        }
    }
}

// The rewrite written straight from the link and fence patterns, for comparison with the
// page operation on generated text.
std::string pattern_rewrite(const std::string& text, const std::string& page_rel,
                            const StemMap& relpaths) {
    // Plain assignment lets a later stem overwrite an earlier one with the same lower-case form,
    // as the case-insensitive look-up requires.
    std::unordered_map<std::string, std::string> lower_index;
    for (const auto& [stem, path] : relpaths) {
        lower_index[support::lower(stem)] = path;
    }
    auto fix = [&](const support::Match& m) {
        const std::string target(m.group(2));
        if (target.find("://") != std::string::npos || target.starts_with("/")) {
            return std::string(m.group(0));
        }
        // Decoding comes before the split at "/", so an encoded slash separates folders as well.
        std::string stem = support::url_unquote(target);
        stem = stem.substr(stem.rfind('/') == std::string::npos ? 0 : stem.rfind('/') + 1);
        // Cuts the last three code points, the ".md", so "login.md" becomes "login".
        stem = support::cp_slice(stem, std::nullopt, -3);
        const std::string* found = relpaths.find(stem);
        // An exact entry with an empty path counts as not found and goes on to the lower-case
        // index.
        if (found == nullptr || found->empty()) {
            const auto lower = lower_index.find(support::lower(stem));
            found = lower == lower_index.end() ? nullptr : &lower->second;
        }
        if (found == nullptr) {
            return std::string(m.group(0));
        }
        std::string link = relative_link(page_rel, *found);
        // Encodes fewer characters than rewrite_page_links does, so the stem maps compared through
        // this function must not lead to pages with "#", "%" or control characters in their names.
        link = support::replace_all(link, " ", "%20");
        link = support::replace_all(link, "(", "%28");
        link = support::replace_all(link, ")", "%29");
        // Groups 1 and 3 are copied as matched, which preserves the label, brackets, spaces,
        // fragment and title.
        return std::string(m.group(1)) + link + std::string(m.group(3));
    };
    std::string result;
    bool in_fence = false;
    // Keeping the line ends means the joined pieces restore the text exactly. Working line by line
    // also means that a link cannot span a line end.
    for (const std::string& line : support::splitlines(text, true)) {
        // The marker line itself is copied as it stands and flips the state for the lines after
        // it.
        if (detail::FENCE_RE.match(line)) {
            in_fence = !in_fence;
            result += line;
        } else if (in_fence || line.find(".md") == std::string::npos) {
            result += line;
        } else {
            result += detail::LINK_RE.sub(line, fix);
        }
    }
    return result;
}

TEST(RewritePageLinks, AgreesWithThePatternsOnGeneratedText) {
    const StemMap stems = {{"overview", "overview.md"},
                           {"auth", "auth.md"},
                           {"login", "auth/login.md"},
                           {"Session", "auth/session.md"},
                           {"my page", "a/my page.md"},
                           {"f(x)", "a/b/f(x).md"},
                           {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9.md"}};
    const std::vector<std::string> pages = {"overview.md", "auth/login.md", "a/b/c.md", "x.md"};
    // Pieces chosen to hit every branch of the link syntax, white space of several widths and
    // every line end.
    const std::vector<std::string> pieces = {"[",
                                             "]",
                                             "(",
                                             ")",
                                             "<",
                                             ">",
                                             "#",
                                             "\"",
                                             " ",
                                             "\t",
                                             "\xc2\xa0",
                                             "\xe3\x80\x80",
                                             "\x1f",
                                             "!",
                                             "a",
                                             "/",
                                             "://",
                                             "%20",
                                             "%28x%29",
                                             ".md",
                                             ".MD",
                                             "login.md",
                                             "LOGIN.md",
                                             "session.md",
                                             "my%20page.md",
                                             "../auth.md",
                                             "nope.md",
                                             "f%28x%29.md",
                                             "%C3%A9t%C3%A9.md",
                                             "\xc3\xa9t\xc3\xa9.md",
                                             "[t](",
                                             "](",
                                             "](<",
                                             "#top",
                                             " \"T\"",
                                             "\"",
                                             ")",
                                             "```",
                                             "~~~",
                                             "    ```py",
                                             "\n",
                                             "\r\n",
                                             "\r",
                                             "\x0b",
                                             "\xe2\x80\xa8",
                                             "\xc2\x85",
                                             "\x1c"};
    // The fixed seed repeats the same texts on every run with the same build, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    auto pick = [&](const std::vector<std::string>& options) {
        return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(random)];
    };
    // A link built part by part, each part sometimes malformed.
    auto link = [&] {
        // A value listed twice is drawn more often: "[" has two of four places, and a plain ")"
        // three of five. That keeps enough links well formed while the rest break the syntax at
        // one point or another.
        return pick({"[", "![", "[", "x ["}) + pick({"t", "", "a]b", "a\nb", "[t"}) +
               pick({"](", "](", "] (", "]("}) + pick({"", "", " ", "\t", "\xc2\xa0", "\x1f"}) +
               pick({"", "", "<", "< "}) +
               pick({"login.md", "LOGIN.md", "session.md", "../auth.md", "auth/./login.md",
                     "my%20page.md", "f%28x%29.md", "%C3%A9t%C3%A9.md", "\xc3\xa9t\xc3\xa9.md",
                     "nope.md", "x://login.md", "/abs/auth.md", ".md", "a.md.md", "login.MD",
                     "log in.md", "login.md?q", "a\\login.md", "%zz.md"}) +
               pick({"", "", "#top", "#", "#a<b", "#x y"}) + pick({"", "", ">"}) +
               pick({"", "", " \"Title\"", "\t\"T\" ", " \"open", "\"T\"", " \"a\" \"b\""}) +
               pick({"", "", " ", "\xe3\x80\x80"}) + pick({")", ")", ")", "", "))"});
    };
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    // Zero is included, so empty text is tested too.
    std::uniform_int_distribution<int> length(0, 12);
    std::uniform_int_distribution<std::size_t> page(0, pages.size() - 1);
    int changed = 0;
    for (int round = 0; round < 10000; ++round) {
        std::string text;
        for (int i = length(random); i > 0; --i) {
            // About one step in three adds a whole link. Loose pieces alone would seldom line up
            // into something that gets rewritten.
            text += random() % 3 == 0 ? link() : pieces[piece(random)];
        }
        const std::string& page_rel = pages[page(random)];
        const std::string expected = pattern_rewrite(text, page_rel, stems);
        // Stops at the first mismatch and prints the text escaped, because line ends and wide
        // spaces would not be visible otherwise.
        ASSERT_EQ(rewrite_page_links(text, page_rel, stems), expected)
            << support::py_repr(text) << " in " << page_rel;
        changed += expected != text;
    }
    // The generated texts must exercise actual rewrites, not only pass-through.
    EXPECT_GT(changed, 500);
}

// Lines built to make the link pattern backtrack: a run of "[", link heads whose target, fragment
// or title never closes, and heads that all reach one unclosed tail.
std::vector<std::string> pathological_lines(std::size_t repeat) {
    const auto times = [repeat](const std::string& piece) {
        std::string line;
        for (std::size_t i = 0; i < repeat; ++i) {
            line += piece;
        }
        return line;
    };
    // The rows with trailing spaces have no closing ")", so a scan that starts afresh at each head
    // walks the same run again and again. In the last row many labels could begin at any "[a", and
    // all lead to one long target that is not closed either.
    return {
        times("["),
        times("[]("),
        times("[](x"),
        times("[](a.md#"),
        times("[x](a.md \""),
        times("[](](") + "a.md",
        times("[](x") + "a.md" + std::string(repeat, ' '),
        times("[](a.md#x") + std::string(repeat, ' '),
        times("[a") + "](" + std::string(repeat, 'y') + ".md",
    };
}

// Sixty repeats are few enough for the pattern itself to finish, so its result can serve as the
// reference.
TEST(RewritePageLinks, PathologicalLinesFindThePatternsMatches) {
    const StemMap stems = {{"a", "sub/a.md"}, {"login", "auth/login.md"}};
    for (const std::string& line : pathological_lines(60)) {
        // Besides the bare line, a valid link is placed after it and before it, so that giving up
        // on an unclosed head must not swallow a real link nearby.
        for (const std::string& text : {line, line + "[l](login.md) end", "[l](a.md)" + line}) {
            EXPECT_EQ(rewrite_page_links(text, "overview.md", stems),
                      pattern_rewrite(text, "overview.md", stems))
                << text;
        }
    }
}

TEST(RewritePageLinks, PathologicalLinesAreScannedInLinearTime) {
    // A 200 KB line of such text took the pattern-equivalent scan seconds to minutes; a linear
    // scan takes milliseconds, so a quadratic one shows here as a test that does not finish.
    const StemMap stems = {{"login", "auth/login.md"}};
    for (const std::string& line : pathological_lines(50000)) {
        const std::string text = line + " x [l](login.md)\n";
        const std::string rewritten = rewrite_page_links(text, "overview.md", stems);
        // Only the final link resolves, as login is the one known stem, and the added "auth/" is
        // five bytes long.
        EXPECT_EQ(rewritten.size(), text.size() + 5) << line.substr(0, 20);
        EXPECT_TRUE(rewritten.ends_with("[l](auth/login.md)\n")) << line.substr(0, 20);
    }
}

// The three groups join up to the full match, so replacing group 2 alone leaves everything around
// the target in place. Group 1 runs through the opening "<", and group 3 from the fragment to the
// closing parenthesis.
TEST(LinkPatterns, GroupsCoverTheWholeLink) {
    const auto m = detail::LINK_RE.search("text [t]( <a/b.md#s> \"T\" ) end");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "[t]( <");
    EXPECT_EQ(m->group(2), "a/b.md");
    EXPECT_EQ(m->group(3), "#s> \"T\" )");
    // A fence marker may be indented, longer than three characters and followed by text, but
    // nothing except white space may stand before it.
    EXPECT_TRUE(detail::FENCE_RE.match("\t  ~~~~ text"));
    EXPECT_FALSE(detail::FENCE_RE.match("x ```"));
}

}  // namespace
}  // namespace quillmere::be::page_atlas
