// Link repair: links between pages pointed at the right page and heading, or unwrapped.
#include <gtest/gtest.h>

#include "src/be/pagebinder.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::be::pagebinder {
namespace {

using test::TempDir;

// guide.md and "my page.md" in the docs root, api and other under ref/, Auth.md beside auth.md;
// a README beside the docs folder, a non-page Markdown file inside it and another outside it.
class Repair : public ::testing::Test {
protected:
    Repair() {
        root.write("docs/guide.md", "# Guide\n## Getting Started\n## Über\n");
        root.write("docs/my page.md", "# Mine\n");
        root.write("docs/ref/api.md", "# API\n## Usage\n");
        root.write("docs/ref/other.md", "# Other\n");
        root.write("docs/Auth.md", "");
        root.write("docs/auth.md", "");
        root.write("docs/guides/setup.md", "a nested guide, not a page");
        root.write("README.md", "the repository's readme");
        root.write("other/api.md", "some other api.md outside the docs folder");
    }
    Pagebinder binder() const {
        return Pagebinder(root / "docs",
                          Json::parse(R"({"ref": {"children": {"api": {}, "other": {}}}})"));
    }
    TempDir root;
};

struct Case {
    std::string stem, input, expected;
    long long repaired = 0, removed = 0;
};

void check(Pagebinder& binder, const Case& c) {
    CrossLinkReport report;
    EXPECT_EQ(binder._repair_links(c.stem, c.input, report), c.expected) << c.input;
    EXPECT_EQ(report.links_repaired, c.repaired) << c.input;
    EXPECT_EQ(report.links_removed, c.removed) << c.input;
    // A second run over its own output changes and counts nothing.
    CrossLinkReport again;
    EXPECT_EQ(binder._repair_links(c.stem, c.expected, again), c.expected) << c.input;
    EXPECT_EQ(again.links_repaired + again.links_removed, 0) << c.input;
}

TEST_F(Repair, InPageLinks) {
    Pagebinder pages = binder();
    const Case cases[] = {
        {"guide", "[Setup](#Getting Started)", "[Setup](#Getting Started)"},  // no link at all
        {"guide", "[Setup](<#Getting Started>)", "[Setup](#getting-started)", 1, 0},
        {"guide", "[Setup](#getting-started \"t\")", "[Setup](#getting-started \"t\")"},
        {"guide", "[x](#) [y]()", "[x](#) [y]()"},
        {"guide", "[x](#nowhere) ![x](#nowhere)", "x ![x](#nowhere)", 0, 1},
        {"guide", "[u](#%C3%BCber)", "[u](#%C3%BCber)"},  // decodes to a slug of the page
        {"guide", "[u](#%C3%9Cber)", "[u](#über)", 1, 0},
        {"guide", "[c](#%E2%9C%93) [f](#%FF)", "c f", 0, 2},
    };
    for (const Case& c : cases) {
        check(pages, c);
    }
}

TEST_F(Repair, LinksToPages) {
    Pagebinder pages = binder();
    const Case cases[] = {
        {"guide", "[api](../old/api.md)", "[api](ref/api.md)", 1, 0},
        {"guide", "[api](../old/api.md  \"The API\")", "[api](ref/api.md  \"The API\")", 1, 0},
        {"other", "[api](./api.md)", "[api](api.md)", 1, 0},
        {"other", "[api](<api.md>)", "[api](<api.md>)"},
        {"other", "[api](api.md#Usage)", "[api](api.md#usage)", 1, 0},
        {"other", "[api](api.md#nothing)", "[api](api.md)", 1, 0},
        {"other", "[g](../guide.md#%C3%BCber)", "[g](../guide.md#%C3%BCber)"},
        {"guide", "[old](removed.md) [old](removed.md#intro)", "old old", 0, 2},
        {"other", "[x](API.MD)", "[x](api.md)", 1, 0},
        {"guide", "[x](AUTH.md) [y](Auth.md)", "[x](auth.md) [y](Auth.md)", 1, 0},
        // Backslashes read as "/": a right path so written stays as written.
        {"guide", "[x](ref\\api.md) [y](x\\api.md)", "[x](ref\\api.md) [y](ref/api.md)", 1, 0},
        {"guide", "[g](guide.md)", "[g](guide.md)"},
        {"api", "[g](guide.md)", "[g](../guide.md)", 1, 0},
        // A page path with a space is written percent-encoded and read decoded.
        {"guide", "[p](my%20page.md)", "[p](my%20page.md)"},
        {"guide", "[p](./my%20page.md)", "[p](my%20page.md)", 1, 0},
        {"api", "[p](<my page.md>)", "[p](../my%20page.md)", 1, 0},
        {"guide", "[x](api%FF.md)", "x", 0, 1},
    };
    for (const Case& c : cases) {
        check(pages, c);
    }
}

TEST_F(Repair, LinksLeftAlone) {
    Pagebinder pages = binder();
    const Case cases[] = {
        {"guide", "[w](https://x.org/a.md) [m](mailto:a@b) [h](<http://x/a.md>)",
         "[w](https://x.org/a.md) [m](mailto:a@b) [h](<http://x/a.md>)"},
        {"guide", "[n](notes.txt) [q](api.md?x=1) [d](ref/)",
         "[n](notes.txt) [q](api.md?x=1) [d](ref/)"},
        {"guide", "![img](missing.md)", "![img](missing.md)"},
        // Existing files that are not pages stay as written.
        {"guide", "[r](../README.md) [s](guides/setup.md)",
         "[r](../README.md) [s](guides/setup.md)"},
        {"guide", "[a](../other/api.md)", "[a](../other/api.md)"},
        // A link that starts inside a code span is literal text; one that contains the
        // backtick of a span that would start inside it is a link.
        {"guide", "`[x](missing.md)` and ``[y](missing.md)``",
         "`[x](missing.md)` and ``[y](missing.md)``"},
        {"guide", "[a `b](missing.md)` c", "a `b` c", 0, 1},
    };
    for (const Case& c : cases) {
        check(pages, c);
    }
}

// Whether a link names a file beside the pages is asked of its folder first: a missing folder
// (or a file where the folder would be) holds no file, an existing one is asked for the file.
TEST_F(Repair, FilesInMissingAndExistingFolders) {
    Pagebinder pages = binder();
    const Case cases[] = {
        {"guide", "[g](guides/gone.md) [s](guides/setup.md)", "g [s](guides/setup.md)", 0, 1},
        {"guide", "[a](gone/setup.md) [b](gone/other.md)", "a [b](ref/other.md)", 1, 1},
        {"guide", "[s](guide.md/setup.md) [r](ref/../../README.md)", "s [r](ref/../../README.md)",
         0, 1},
    };
    for (const Case& c : cases) {
        check(pages, c);
    }
}

TEST_F(Repair, CodeLinesPassUnchanged) {
    Pagebinder pages = binder();
    const std::string text =
        "---\nlink: [x](missing.md)\n---\n"
        "[a](missing.md)\n"
        "```md\n[b](missing.md)\n```\n"
        "\n    [c](missing.md)\n\n"
        "- item\n\n    [d](missing.md)\n";
    CrossLinkReport report;
    const std::string repaired = pages._repair_links("guide", text, report);
    EXPECT_EQ(repaired,
              "---\nlink: [x](missing.md)\n---\n"
              "a\n"
              "```md\n[b](missing.md)\n```\n"
              "\n    [c](missing.md)\n\n"
              "- item\n\n    d\n");
    EXPECT_EQ(report.links_removed, 2);
}

TEST(RepairMissing, ReadmeBesideTheDocsGoesByFileName) {
    TempDir root;
    root.write("docs/guide.md", "");
    root.write("docs/README.md", "");
    Pagebinder pages(root / "docs", Json());
    CrossLinkReport report;
    // No README outside the folder: the link goes to the page of that file name.
    EXPECT_EQ(pages._repair_links("guide", "[r](../README.md) [m](../missing.md)", report),
              "[r](README.md) m");
    EXPECT_EQ(report.links_repaired, 1);
    EXPECT_EQ(report.links_removed, 1);
}

}  // namespace
}  // namespace quillmere::be::pagebinder
