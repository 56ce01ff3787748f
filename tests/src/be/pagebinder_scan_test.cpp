// The link weaver's Markdown scanning: slugs, lines, headings, plain heading text, the tree walk,
// and the linear scans held against the patterns they stand for.
#include <gtest/gtest.h>

#include <random>

#include "src/be/pagebinder.hpp"

namespace quillmere::be::pagebinder {
namespace {

// Checks the Markdown reading that the link weaver rests on, in two ways. The first half uses
// tables of small inputs with known results for slugs, code lines, headings, plain text and the
// walk over the module tree. The second half compares the hand-written scans with the regular
// expressions they replace: generated_lines() makes repeatable random lines, both sides read them,
// and counters make sure the rarer shapes really occurred. The last test feeds very long,
// never-closing input, where a scan that starts over after each failed match would take far too
// long.
TEST(GithubSlug, Table) {
    struct Case {
        std::string text, expected;
    };
    // Tags and comments go first, then dropped characters vanish without closing the gap around
    // them. In "Step 2.0 — notes" the dot and the dash disappear, and the two spaces that
    // surrounded the dash become two hyphens, giving "step-20--notes". Spaces at the ends are
    // trimmed instead of turned into hyphens.
    const Case cases[] = {
        {"Hello World!", "hello-world"},
        {"  Ünïcödé Straße ", "ünïcödé-straße"},
        {"Q&A Guide", "qa-guide"},
        {"Step 2.0 — notes", "step-20--notes"},
        {"<code>run</code> it", "run-it"},
        {"?!.", ""},
        {"A  B", "a--b"},
        {"Foo & Bar", "foo--bar"},
        {"`parse()` function", "parse-function"},
        {"snake_case and-dash", "snake_case-and-dash"},
        {"a < b > c", "a--b--c"},  // "< " is no tag
        {"a <b c", "a-b-c"},       // a tag that never closes stays text
        {"x <!-- note --> y", "x--y"},
        {"tab\there", "tabhere"},  // only a space becomes "-"
        // The classes where GitHub's anchors differ from "letters, marks and numbers".
        {"½ cup", "-cup"},         // other numbers are dropped
        {"x² and ①", "x-and-"},    // superscripts and circled numbers too
        {"a‿b＿c", "a‿b＿c"},      // connector punctuation stays
        {"ⓐ 🅐", "ⓐ-🅐"},            // alphabetic symbols stay
        {"Ⅻ and ٣", "ⅻ-and-٣"},    // letter numbers and decimal digits stay
        {"ΣΑΣ", "σας"},            // final sigma
        {"İstanbul", "i̇stanbul"},  // full lower-casing
        {"Emoji 🎉 time", "emoji--time"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(github_slug(c.text), c.expected) << c.text;
    }
}

// Reduces a text to one flag per line, so the tables below can state which lines count as code;
// fence lines and front matter delimiters are flagged too.
std::vector<bool> code_flags(const std::string& text) {
    std::vector<bool> flags;
    for (const Line& line : _iter_lines(text)) {
        flags.push_back(line.in_code);
    }
    return flags;
}

TEST(IterLines, SplitsAtLineFeedsOnly) {
    // A carriage return stays part of its line, so joining the lines with "\n" gives back the
    // exact text. For the same reason a final line feed yields one more, empty line, and an empty
    // text yields one line instead of none.
    const auto lines = _iter_lines("a\r\nb\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].line, "a\r");
    EXPECT_EQ(lines[1].index, 1u);
    EXPECT_EQ(lines[2].line, "");
    EXPECT_EQ(_iter_lines("").size(), 1u);
}

TEST(IterLines, FencedCode) {
    struct Case {
        std::string text;
        std::vector<bool> flags;
    };
    // A fence closes only on a run of its own character that is at least as long as the opening
    // and has nothing but spaces after it. Three backticks therefore do not end a fence of four,
    // tildes do not end backticks, and "``` extra" is still content. A fence that never closes
    // runs to the end of the text.
    const Case cases[] = {
        {"````\n```\nx\n````\ny", {true, true, true, true, false}},
        {"```\n~~~\nx\n```\ny", {true, true, true, true, false}},
        {"```json\n{}\n``` extra\nx\n```  \ny", {true, true, true, true, true, false}},
        {"text\n    ```\nafter", {false, false, false}},  // indented four: no fence
        {"```\n    ```\nstill", {true, true, true}},      // and no closing line either
        {"```\nnever closed\n# x", {true, true, true}},
        {"~~~~\n~~~\n~~~~~", {true, true, true}},
        {"  ```py\ncode\n   ```", {true, true, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_flags(c.text), c.flags) << c.text;
    }
}

TEST(IterLines, FrontMatterAndIndentedCode) {
    struct Case {
        std::string text;
        std::vector<bool> flags;
    };
    // A blank line between two indented chunks is not flagged itself, yet the code goes on after
    // it. Whether four columns mean code depends on the list above: in "1. item" the content
    // starts at column three, so four spaces are only one more than the item needs, while an
    // unindented "text" line ends the list and makes the same indent code again.
    const Case cases[] = {
        // Front matter runs from a first "---" line through the next "---" or "..." line.
        {"---\ntitle: x\n---\n# T", {true, true, true, false}},
        {"---\na: 1\n...\ntext", {true, true, true, false}},
        {"---\nno end\n# T", {false, false, false}},  // unclosed: a thematic break
        {"text\n---\nb: 1\n---", {false, false, false, false}},
        // Indented code: four columns after a blank line or more code, never inside a paragraph.
        {"para\n\n    code\n    more\n\n    again\ntext",
         {false, false, true, true, false, true, false}},
        {"para\n    lazy continuation", {false, false}},
        {"\tcode", {true}},
        {"  \tcode", {true}},  // a tab reaches column four
        {"   x", {false}},
        {"---\na: 1\n---\n    code", {true, true, true, true}},
        // A line that continues a list item is not code.
        {"- item\n\n    continued\n\n- next\n\n      nested",
         {false, false, false, false, false, false, false}},
        {"1. item\n\n   text\n\n    code?", {false, false, false, false, false}},
        {"- item\n\ntext\n\n    code", {false, false, false, false, true}},
        {"- a\n  - b\n\n      c", {false, false, false, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_flags(c.text), c.flags) << c.text;
    }
}

TEST(ParseHeadings, LevelsTextAndCode) {
    // The lines "##" and "## " together yield a single empty heading; if both counted, the second
    // would carry the slug "-1". "C#" keeps its "#" because no space precedes it, while the
    // closing run of "## Foo ##" is dropped. A missing space, seven signs or an indent of four
    // makes a line no heading, and a tab serves as well as a space after the sign.
    const auto headings = parse_headings(
        "# Title\n```\n# not\n```\n##\n## \n## C#\n## Foo ##\n#x\n####### seven\n   ### three\n"
        "    # indented after text\n\n    # indented code\n#\tTab");
    const std::vector<Heading> expected = {
        {1, "Title", "title"}, {2, "", ""},           {2, "C#", "c"},
        {2, "Foo", "foo"},     {3, "three", "three"}, {1, "Tab", "tab"},
    };
    EXPECT_EQ(headings, expected);
}

TEST(ParseHeadings, NumbersRepeatsAsGithubDoes) {
    struct Case {
        std::vector<std::string> titles, slugs;
    };
    // A repeat takes the lowest number whose slug is still free. In the echo row the second "echo"
    // takes echo-1, so "echo 1" becomes echo-1-1 and "echo-1" becomes echo-1-2, and the last
    // "echo" skips the taken echo-1 for echo-2. Titles that reduce to nothing are numbered in the
    // same way.
    const Case cases[] = {
        {{"Usage", "Usage", "Usage"}, {"usage", "usage-1", "usage-2"}},
        // A numbered slug is taken too, so a heading whose own slug it is moves on.
        {{"A", "A", "A-1"}, {"a", "a-1", "a-1-1"}},
        {{"A-1", "A", "A"}, {"a-1", "a", "a-2"}},
        {{"echo", "echo", "echo 1", "echo-1", "echo"},
         {"echo", "echo-1", "echo-1-1", "echo-1-2", "echo-2"}},
        {{"?", "!"}, {"", "-1"}},
    };
    for (const Case& c : cases) {
        // The titles have to form one text, because the numbers count repeats within a single
        // parse_headings call.
        std::string text;
        for (const std::string& title : c.titles) {
            text += "## " + title + "\n";
        }
        std::vector<std::string> slugs;
        for (const Heading& heading : parse_headings(text)) {
            slugs.push_back(heading.slug);
        }
        EXPECT_EQ(slugs, c.slugs) << text;
    }
}

TEST(Plain, Table) {
    EXPECT_EQ(_plain("`Config` and [the loader](loader.md)"), "Config and the loader");
    EXPECT_EQ(_plain("![logo](x.png) Title"), "logo Title");
    EXPECT_EQ(_plain("**Bold** `code`"), "Bold code");
    // Single underscores, reference links and HTML tags are kept as written; only backticks, "**"
    // and the wrapping of inline links and images are removed.
    EXPECT_EQ(_plain("_under_ [ref][x] <b>html</b>"), "_under_ [ref][x] <b>html</b>");
    EXPECT_EQ(_display_name("data_model_x"), "data model x");
}

TEST(Walk, PreOrderSkippingNonObjects) {
    // The value of "x" is an array, so it is no module and gives no item. "e" is one, and only its
    // children, being an array, are ignored.
    const Json tree = Json::parse(R"({"a": {"children": {"b": {}, "c": {"children": {"d": {}}}}},
        "x": [1], "e": {"children": []}})");
    std::vector<ModulePath> paths;
    for (const WalkItem& item : _walk(tree)) {
        paths.push_back(item.path);
    }
    const std::vector<ModulePath> expected = {
        {"a"}, {"a", "b"}, {"a", "c"}, {"a", "c", "d"}, {"e"}};
    EXPECT_EQ(paths, expected);
    // The second argument is a path to start from, which is put before the path of each item when
    // a subtree is walked on its own.
    EXPECT_EQ(_walk(tree["a"]["children"], {"a"}).front().path, (ModulePath{"a", "b"}));
}

// ---- The scans against their patterns ----

// Random lines from pieces that exercise every branch of the patterns.
std::vector<std::string> generated_lines(std::size_t count, std::uint32_t seed) {
    // No piece holds a line feed, so each result stays one line. The no-break, ideographic and
    // line-separator characters, U+180E and \x1c are there because both sides must agree on what
    // counts as white space.
    const std::vector<std::string> pieces = {
        "[",
        "]",
        "(",
        ")",
        "<",
        ">",
        "!",
        "`",
        "``",
        "```",
        "\"",
        " ",
        "a",
        "x.md",
        "#",
        "h",
        "http://",
        "https:",
        "mailto:",
        "<!--",
        "-->",
        "/",
        "\t",
        "\u00a0",
        "\u180e",
        "\u3000",
        "\xe2\x80\xa8",
        "é",
        "*",
        "_",
        "-",
        "#",
        "    ",
        "## ",
        "# ",
        "\x1c",
        // Whole and broken shapes, so that every alternative is reached.
        "](",
        "[a](x.md)",
        "[t [n] t](y.md#s)",
        "(<a b.md>",
        "(<a>",
        " \"t\")",
        "\"t\")",
        "\u00a0\"t\")",
        "![i](p.png)",
        "[r][s]",
        "[c]",
        "<b>",
        "</i>",
        "<http://a>",
        "<mailto:x>",
        "<!-- c -->",
        "`a`",
        "``b``",
        "https://e.org/x",
        "http://h/",
        "<!",
        "](<",
    };
    // For a given seed the standard fixes the output of mt19937, and the plain remainder below,
    // unlike the library's distributions, is the same on each platform. A failing line can
    // therefore be reproduced.
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line;
        // Lengths run from 0 to 17 pieces, so empty lines are tried as well.
        const std::size_t length = random() % 18;
        for (std::size_t k = 0; k < length; ++k) {
            line += pieces[random() % pieces.size()];
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

TEST(LineScanner, LinksMatchLinkPattern) {
    std::size_t titled = 0;
    std::size_t angled = 0;
    for (const std::string& line : generated_lines(40000, 7)) {
        detail::LineScanner scanner(line);
        const auto found = scanner.links();
        for (const auto& link : found) {
            titled += link.title ? 1 : 0;
            angled += link.href.of(line).starts_with("<") ? 1 : 0;
        }
        const auto expected = detail::LINK_RE.finditer(line);
        // The counts must be equal before the loop below may use one index for both lists.
        ASSERT_EQ(found.size(), expected.size()) << line;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const support::Match& m = expected[i];
            EXPECT_EQ(found[i].whole.of(line), m.group(0)) << line;
            EXPECT_EQ(found[i].img, !m.group("img").empty()) << line;
            EXPECT_EQ(found[i].text.of(line), m.group("text")) << line;
            EXPECT_EQ(found[i].href.of(line), m.group("href")) << line;
            // Whether the group took part is compared apart from its text, since an absent title
            // and an empty one would both read as "".
            EXPECT_EQ(found[i].title.has_value(), m.matched("title")) << line;
            if (found[i].title) {
                EXPECT_EQ(found[i].title->of(line), m.group("title")) << line;
            }
        }
    }
    // The table reaches the rarer shapes too.
    EXPECT_GT(titled, 20u);
    EXPECT_GT(angled, 20u);
}

TEST(LineScanner, ProtectedSpansMatchProtectedPattern) {
    // The order must follow the values of ProtectedMatch's kind, which is used as an index here
    // and in the counters; a new kind needs an entry in both.
    const char* names[] = {"code", "link", "ref", "comment", "auto", "html", "url"};
    std::vector<std::size_t> kinds(7, 0);
    for (const std::string& line : generated_lines(40000, 11)) {
        detail::LineScanner scanner(line);
        std::size_t pos = 0;
        const auto expected = detail::PROTECTED_RE.finditer(line);
        std::size_t index = 0;
        // Each search resumes where the last match ended, which is how finditer walks the line.
        // The scanner must not find more than the pattern, or the first assertion stops the loop,
        // and the check after the loop catches a scanner that finds fewer.
        while (auto match = scanner.next_protected(pos)) {
            ASSERT_LT(index, expected.size()) << line;
            const support::Match& m = expected[index++];
            EXPECT_EQ(match->whole.of(line), m.group(0)) << line;
            EXPECT_TRUE(m.matched(names[match->kind])) << line << " as " << names[match->kind];
            ++kinds[match->kind];
            if (match->kind == detail::ProtectedMatch::code) {
                EXPECT_EQ(match->body.of(line), m.group("body")) << line;
            }
            pos = match->whole.end;
        }
        EXPECT_EQ(index, expected.size()) << line;
    }
    // Agreement on a kind that hardly occurs would prove little, so each of the seven has to turn
    // up more than 20 times.
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
        EXPECT_GT(kinds[kind], 20u) << names[kind];
    }
}

TEST(LineScanner, HeadingsMatchHeadingPattern) {
    auto lines = generated_lines(40000, 13);
    // Added by hand because random pieces seldom hit them: closing runs with no title, two runs in
    // a row, a "#" attached to a word, wide spaces around the title, and the limits of three
    // columns and six signs.
    for (const std::string extra : {"## Foo ##", "# #", "#  #", "## Foo # ##", "# a #b#",
                                    "#\u00a0x\u00a0#\u3000", "   # x", "    # x", "####### x"}) {
        lines.push_back(extra);
    }
    for (const std::string& line : lines) {
        const auto found = detail::match_heading(line);
        const auto expected = detail::HEADING_RE.match(line);
        ASSERT_EQ(found.has_value(), expected.has_value()) << line;
        if (found) {
            EXPECT_EQ(found->level, static_cast<int>(expected->group(1).size())) << line;
            EXPECT_EQ(found->raw, expected->group(2)) << line;
        }
    }
}

// A search that starts inside a URL's scheme finds what the pattern finds from there.
TEST(LineScanner, ProtectedSearchFromEveryPosition) {
    for (const std::string line :
         {"xhttp://a b", "[a]https://b) c", "<https://c> http://d", "hhttps://e", "ahttp:/x"}) {
        // The end of the line is a valid start too, and neither side may read past it.
        for (std::size_t pos = 0; pos <= line.size(); ++pos) {
            // A new scanner for each start keeps what an earlier search may have remembered from
            // covering up a difference.
            detail::LineScanner scanner(line);
            const auto found = scanner.next_protected(pos);
            const auto expected = detail::PROTECTED_RE.search(line, pos);
            ASSERT_EQ(found.has_value(), expected.has_value()) << line << " from " << pos;
            if (found) {
                EXPECT_EQ(found->whole.of(line), expected->group(0)) << line << " from " << pos;
            }
        }
    }
}

TEST(LineScanner, DistinctiveNamesMatchDistinctivePattern) {
    // Beyond ASCII there are an accented letter in both cases, an Arabic digit, a combining
    // accent, a fraction and a line separator, where a byte-wise test and the pattern's character
    // classes could part ways.
    const std::vector<std::string> pieces = {"a",      "z",      "Q",      "0",      "_",
                                             ".",      "-",      " ",      "\u00e9", "\u00c9",
                                             "\u0663", "\u0301", "\u00bd", "\u2028"};
    std::mt19937 random(5);
    std::size_t distinctive = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string name;
        // One to six pieces, so the empty name is not tried.
        const std::size_t length = 1 + random() % 6;
        for (std::size_t i = 0; i < length; ++i) {
            name += pieces[random() % pieces.size()];
        }
        const bool expected = detail::DISTINCTIVE_RE.search(name).has_value();
        EXPECT_EQ(detail::is_distinctive(name), expected) << name;
        distinctive += expected ? 1 : 0;
    }
    // Both answers are well represented.
    EXPECT_GT(distinctive, 1000u);
    EXPECT_LT(distinctive, 18000u);
}

TEST(LineScanner, BackticksAndOpenBracketsStayLinear) {
    // Ten thousand backticks: the longest opening that recurs later, then what is left.
    const std::string ticks(10000, '`');
    detail::LineScanner scanner(ticks);
    const auto span = scanner.next_protected(0);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->kind, detail::ProtectedMatch::code);
    EXPECT_EQ(span->body.end - span->body.begin, 1u);
    // 4999 opening backticks, one as the body and 4999 closing ones make 9999. The one left over
    // has no partner, so the next search finds nothing.
    EXPECT_EQ(span->whole.end, 9999u);
    EXPECT_FALSE(scanner.next_protected(span->whole.end));

    // Link openings whose targets never close, and comment and tag openings that never end:
    // every failed match would rescan the rest of the line.
    std::string line;
    for (int i = 0; i < 200000; ++i) {
        line += "[a](x<!--<a";
    }
    detail::LineScanner hostile(line);
    EXPECT_TRUE(hostile.links().empty());
    std::size_t count = 0;
    std::size_t pos = 0;
    // Resuming after each short match makes the scanner meet 200000 openings that never end; it
    // must not look through the rest of the line again for each of them.
    while (const auto match = hostile.next_protected(pos)) {
        pos = match->whole.end;
        ++count;
    }
    EXPECT_EQ(count, 200000u);  // each "[a]" is a reference bracket
    // A "<" that starts no tag is dropped by itself, so a million of them leave just the letter.
    EXPECT_EQ(github_slug(std::string(1000000, '<') + "a"), "a");
    std::string tags;
    for (int i = 0; i < 200000; ++i) {
        tags += "<a";
    }
    EXPECT_EQ(github_slug(tags), std::string(200000, 'a'));  // no ">": no tag, "<" dropped
    // A heading line of spaces and words: the closing run is found without backtracking.
    std::string heading = "# ";
    for (int i = 0; i < 200000; ++i) {
        heading += "a  ";
    }
    const auto match = detail::match_heading(heading + "#");
    ASSERT_TRUE(match);
    // Four characters fall away from the heading: the sign and the space in front, and the two
    // spaces before the closing "#". That sign was only added in the call, so it is not part of
    // heading.size().
    EXPECT_EQ(match->raw.size(), heading.size() - 4);
}

}  // namespace
}  // namespace quillmere::be::pagebinder
