// First-mention linking and the managed blocks' markers.
#include <gtest/gtest.h>

#include <random>

#include "src/be/pagebinder.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::be::pagebinder {
namespace {

using test::TempDir;

// A page body and what first-mention linking makes of it.
struct LinkCase {
    std::string body, expected;
};

// Modules api, data and data_loader, a module core with components (one heading per name), the
// page guide of no module; the terms built from them.
class Linking : public ::testing::Test {
protected:
    Linking() {
        docs.write("guide.md", "");
        docs.write("api.md", "");
        docs.write("data.md", "");
        docs.write("data_loader.md", "");
        docs.write("core.md", "# Core\n## Parser\n");
        binder.emplace(docs.path(), Json::parse(R"({"api": {}, "data": {}, "data_loader": {},
            "core": {"components": ["src/p.py::Parser", "src/p.py::parse_all"]}})"));
        std::tie(prose, code) = binder->_build_terms();
    }
    std::string link(const std::string& stem, const std::string& body, long long* added = nullptr) {
        CrossLinkReport report;
        std::string linked = binder->_link_inline(stem, body, prose, code, report);
        if (added != nullptr) {
            *added = report.links_added;
        }
        return linked;
    }
    template <std::size_t N>
    void expect_linked_in_guide(const LinkCase (&cases)[N]) {
        for (const LinkCase& c : cases) {
            EXPECT_EQ(link("guide", c.body), c.expected) << c.body;
        }
    }
    TempDir docs;
    std::optional<Pagebinder> binder;
    TermTable prose;
    TermTable code;
};

TEST_F(Linking, WordBoundaries) {
    const LinkCase cases[] = {
        {"api", "[api](api.md)"},
        {"myapi _api /api .api -api #api api2 api_x api-cli api.py API",
         "myapi _api /api .api -api #api api2 api_x api-cli api.py API"},
        {"see api.", "see [api](api.md)."},
        {"(api)", "([api](api.md))"},
        {"api, then", "[api](api.md), then"},
        {"**api**", "**[api](api.md)**"},
        {"*api*", "*[api](api.md)*"},
        {"_api_", "_api_"},
        {"[x](y.md)api", "[x](y.md)[api](api.md)"},
        {"api`x`", "[api](api.md)`x`"},
        {"the data loader reads data", "the [data loader](data_loader.md) reads [data](data.md)"},
        {"api.md and data_loader", "[api.md](api.md) and [data_loader](data_loader.md)"},
        {"", ""},
    };
    expect_linked_in_guide(cases);
}

TEST_F(Linking, OncePerSection) {
    long long added = 0;
    EXPECT_EQ(link("guide", "api api\n## S\napi\n### T\napi\n# U\napi", &added),
              "[api](api.md) api\n## S\n[api](api.md)\n### T\napi\n# U\n[api](api.md)");
    EXPECT_EQ(added, 3);
    // An existing link to the page, anywhere in the section and by any path, blocks the module.
    EXPECT_EQ(link("guide", "api and [API](../x/api.md#usage)"),
              "api and [API](../x/api.md#usage)");
    EXPECT_EQ(link("guide", "## See [api](api.md)\napi\n## Next\napi"),
              "## See [api](api.md)\napi\n## Next\n[api](api.md)");
    // A blocked longest term does not fall back to a shorter one; a later mention still links.
    EXPECT_EQ(link("guide", "[D](data_loader.md) the data loader, then data"),
              "[D](data_loader.md) the data loader, then [data](data.md)");
    // A prose mention and a code span of one target: only the first links.
    EXPECT_EQ(link("guide", "`api` then api"), "[`api`](api.md) then api");
}

// A link blocks a module's mention by its file name only when it names a page: a Markdown file
// beside the pages with that file name does not, however its path is written.
TEST_F(Linking, FileNamesOfOtherFilesDoNotBlock) {
    docs.write("notes/api.md", "not a page");
    const LinkCase cases[] = {
        {"[n](notes/api.md) then api", "[n](notes/api.md) then [api](api.md)"},
        {"[n](notes/%61pi.md) then api", "[n](notes/%61pi.md) then [api](api.md)"},
        {"[n](notes\\api.md) then api", "[n](notes\\api.md) then [api](api.md)"},
        {"[n](notes/api.md) [n](<notes/api.md>) api",
         "[n](notes/api.md) [n](<notes/api.md>) [api](api.md)"},
        // No file there: the link is taken for a link to the page.
        {"[n](gone/api.md) then api", "[n](gone/api.md) then api"},
        {"[n](notes/api.md) [p](./api.md) then api", "[n](notes/api.md) [p](./api.md) then api"},
        // Asked again in the next section, with the answer of the first.
        {"[n](notes/api.md)\n## S\n[n](notes/api.md) api",
         "[n](notes/api.md)\n## S\n[n](notes/api.md) [api](api.md)"},
    };
    expect_linked_in_guide(cases);
}

TEST_F(Linking, CodeSpans) {
    const LinkCase cases[] = {
        {"`parse_all()` runs", "[`parse_all()`](core.md) runs"},
        {"`Parser`", "[`Parser`](core.md#parser)"},
        {"`src/p.py::Parser`", "[`src/p.py::Parser`](core.md#parser)"},
        {"`x = Parser()` and `  api  `", "`x = Parser()` and [`  api  `](api.md)"},
        {"``data.md``", "[``data.md``](data.md)"},
        // Prose never links inside a span, a link, a reference, a tag or a web address.
        {"[api](x.md) [api] <b api> <!-- api --> https://e.org/api <https://api>",
         "[api](x.md) [api] <b api> <!-- api --> https://e.org/api <https://api>"},
    };
    expect_linked_in_guide(cases);
}

// A long page is read ahead of its weaving a run of lines at a time: sections that cross the
// runs' ends, and a run that ends mid-section, weave as each section would alone.
TEST_F(Linking, LongPagesWeaveAsTheirSectionsAlone) {
    std::string section = "## Part\n\n";
    for (int line = 0; line < 150; ++line) {
        section += line % 50 == 7 ? "```\napi `Parser`\n```\n" : "";
        section += "Uses `Parser` and the data loader, api and `data.md` here.\n";
    }
    const std::string alone = link("guide", section);
    ASSERT_NE(alone, section);
    std::string page;
    std::string expected;
    for (int part = 0; part < 40; ++part) {
        page += section;
        expected += alone;
    }
    long long added = 0;
    EXPECT_EQ(link("guide", page, &added), expected);
    EXPECT_EQ(added, 40 * 4);
}

TEST_F(Linking, LinesNeverLinked) {
    const std::string body =
        "---\ntitle: api\n---\n"
        "# api\n"
        "[r]: api\n"
        "  <div>api</div>\n"
        "```\napi\n```\n"
        "\n    api indented\n";
    EXPECT_EQ(link("guide", body), body);
}

TEST_F(Linking, OwnPage) {
    EXPECT_EQ(link("api", "api and api.md"), "api and api.md");
    // A component heading of the page is linked only from the other sections.
    EXPECT_EQ(link("core", "`Parser` first\n## Parser\n`Parser` here\n## Other\n`Parser`"),
              "[`Parser`](#parser) first\n## Parser\n`Parser` here\n## Other\n"
              "[`Parser`](#parser)");
}

TEST(TokenScan, MatchesTokenPattern) {
    const std::vector<std::string> pieces = {"a", "Z",  "0", "_",   "-",  ".", " ",      "é",
                                             "½", "中", "·", "x.y", "..", "#", "\u0301", "Ⅻ"};
    std::mt19937 random(5);
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        for (std::size_t k = random() % 12; k > 0; --k) {
            text += pieces[random() % pieces.size()];
        }
        std::vector<std::string> found;
        for (std::size_t pos = 0; const auto token = detail::next_token(text, pos);) {
            found.emplace_back(token->of(text));
            pos = token->end;
        }
        std::vector<std::string> expected;
        for (const support::Match& match : detail::TOKEN_RE.finditer(text)) {
            expected.emplace_back(match.group(0));
        }
        EXPECT_EQ(found, expected) << text;
    }
}

TEST(ManagedBlocks, MarkersOnTheirOwnLinesOutsideCode) {
    const std::string start = RELATED_START;
    const std::string end = RELATED_END;
    struct Case {
        std::string text;
        std::vector<std::string> removed;  // what removing each block takes out
    };
    const Case cases[] = {
        {"a\n\n\n" + start + "\nx\n" + end + "\nb", {"\n\n\n" + start + "\nx\n" + end + "\n"}},
        {"a\n  " + start + " \nx\n\t" + end + "  \n", {start + " \nx\n\t" + end}},
        // A stray start marker: the later one pairs, the text between stays.
        {start + "\nkeep\n\n" + start + "\nx\n" + end + "\n",
         {"\n\n" + start + "\nx\n" + end + "\n"}},
        // Markers in a fence, inside a line, or an end marker alone are text.
        {"```\n" + start + "\nx\n" + end + "\n```\n", {}},
        {"see " + start + "\nx\n" + end + "\n", {}},
        {end + "\n" + start + "\n", {}},
        // Two blocks: each is removed, the line ends between them once.
        {start + "\n" + end + "\n" + start + "\n" + end + "\n",
         {start + "\n" + end + "\n", start + "\n" + end + "\n"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> removed;
        for (const detail::ManagedBlock& block : detail::managed_blocks(c.text)) {
            removed.emplace_back(block.removal.of(c.text));
            EXPECT_TRUE(block.block.of(c.text).starts_with(start));
            EXPECT_TRUE(block.block.of(c.text).ends_with(end));
        }
        EXPECT_EQ(removed, c.removed) << c.text;
    }
}

}  // namespace
}  // namespace quillmere::be::pagebinder
