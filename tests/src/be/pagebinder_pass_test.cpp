// The whole cross-link pass, its write-back, and the `quillmere crosslink` subcommand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "src/be/pagebinder.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::be::pagebinder {
namespace {

using test::TempDir;

// Runs the cross-link pass over small docs folders in temporary directories and compares the
// resulting pages byte for byte. The fixture writes the pages and parses GRAPH once; pass() then
// joins that folder with TREE and returns the report, and because the pages live on disk, a second
// call works on the output of the first. The tests go on to cover undecodable input, line ends, a
// write that fails midway and very long lines. The last test drives the built program instead,
// through its arguments, exit status and output streams.
const char* TREE = R"({
    "storefront": {"components": ["shop/app.py::Storefront"], "children": {
        "catalog": {"components": ["shop/catalog.py::CatalogIndex"], "children": {
            "search": {"components": ["shop/search.py::search_all"]}}},
        "cart": {"components": ["shop/cart.py::Cart"]}}},
    "payments": {"components": ["shop/pay.py::PaymentService"]},
    "../outside": {}})";

// The pass lifts these component edges to the modules that own the components: Cart's two entries
// make the cart module depend on payments and on catalog, once each. The edge from CatalogIndex to
// search_all joins a module to its own descendant, and such a pair gives no dependency line on
// either page.
const char* GRAPH = R"({
    "shop/search.py::search_all": {"depends_on": ["shop/pay.py::PaymentService"]},
    "shop/catalog.py::CatalogIndex": {"depends_on": ["shop/search.py::search_all"]},
    "shop/cart.py::Cart": {"depends_on": ["shop/pay.py::PaymentService",
                                          "shop/catalog.py::CatalogIndex"]}})";

// A docs folder below root/docs: root and nested pages three levels deep, a page of no module
// with a stale block, and a file beside the docs folder that a module name points at.
class Pass : public ::testing::Test {
protected:
    Pass() {
        root.write("docs/overview.md", "# Shop\n\nThe storefront sells, payments charge.\n");
        // The target cart.md names nothing in docs/ itself, since that page lies in
        // docs/storefront/, so the repair has to find it by file name. The blank lines before the
        // old block must disappear together with the block.
        root.write("docs/storefront.md",
                   "# Storefront\n\nUses the `CatalogIndex` and [the cart](cart.md).\n\n\n\n" +
                       RELATED_START + "\nold block\n" + RELATED_END + "\n");
        root.write("docs/storefront/catalog.md",
                   "# Catalog\n\n## CatalogIndex\n\nAsks search_all; see [gone](gone.md).\n");
        root.write("docs/storefront/catalog/search.md",
                   "# Search\n\nCalls the PaymentService of payments.\n"
                   "```\n" +
                       RELATED_START + "\nan example in a fence\n" + RELATED_END + "\n```\n");
        // The path is right but the page has no such heading, so the repair drops the anchor and
        // keeps the link.
        root.write("docs/storefront/cart.md", "# Cart\n\n[Back](../storefront.md#nothing)\n");
        root.write("docs/payments.md", "# Payments\n\n## PaymentService\n\nCharges cards.\n");
        root.write("docs/notes.md",
                   "Notes on storefront.\n\n" + RELATED_START + "\nstale\n" + RELATED_END + "\n");
        root.write("outside.md", "Outside the docs folder: [storefront](docs/storefront.md)\n");
        graph = dependency_analyzer::models::core::graph_from_json(Json::parse(GRAPH));
    }
    std::string docs() const { return root / "docs"; }
    std::string read(const std::string& relative) const {
        return support::read_bytes(root / relative);
    }
    // Each call reads the folder from disk again. The graph is lent by pointer and has to stay
    // alive for the whole call, which the fixture member ensures.
    CrossLinkReport pass() const { return crosslink_docs(docs(), Json::parse(TREE), &graph); }

    TempDir root;
    ComponentGraph graph;
};

std::filesystem::file_time_type modified(const std::string& path) {
    return std::filesystem::last_write_time(path);
}

TEST_F(Pass, WeavesEveryPageAndASecondRunChangesNothing) {
    const std::string outside = read("outside.md");
    const CrossLinkReport report = pass();
    // The report names pages by file stem in sorted order, so cart and catalog precede notes
    // although they lie in a deeper folder.
    EXPECT_EQ(report.pages_changed,
              (std::vector<std::string>{"cart", "catalog", "notes", "overview", "payments",
                                        "search", "storefront"}));
    EXPECT_EQ(report.links_repaired, 2);  // the cart link, the stale anchor
    EXPECT_EQ(report.links_removed, 1);   // gone.md
    EXPECT_GT(report.links_added, 0);
    EXPECT_GT(report.related_added, 0);

    EXPECT_EQ(read("docs/notes.md"), "Notes on [storefront](storefront.md).\n");
    // Its old block goes, and it gets none: its one sub-module with a page is linked already.
    EXPECT_EQ(read("docs/storefront.md"),
              "# Storefront\n\nUses the [`CatalogIndex`](storefront/catalog.md#catalogindex) and "
              "[the cart](storefront/cart.md).\n");
    // There is no Parent line because the Back link, once repaired, already leads to
    // storefront.md. Catalog and payments are each used once, so the tie is settled by name.
    EXPECT_EQ(read("docs/storefront/cart.md"),
              "# Cart\n\n[Back](../storefront.md)\n\n" + RELATED_START +
                  "\n## Related pages\n\n- **Depends on:** [catalog](catalog.md), [payments]("
                  "../payments.md)\n" +
                  RELATED_END + "\n");
    // The markers in a fence are an example: they stay, and a block follows the page's text.
    EXPECT_EQ(read("docs/storefront/catalog/search.md"),
              "# Search\n\nCalls the [PaymentService](../../payments.md#paymentservice) of "
              "[payments](../../payments.md).\n```\n" +
                  RELATED_START + "\nan example in a fence\n" + RELATED_END + "\n```\n\n" +
                  RELATED_START + "\n## Related pages\n\n- **Parent:** [catalog](../catalog.md)\n" +
                  RELATED_END + "\n");
    EXPECT_EQ(read("outside.md"), outside);

    // Times are kept for folders as well as files. Equal text alone would not show that the second
    // run skipped the write, whereas a rewritten page would get a new time.
    std::map<std::string, std::filesystem::file_time_type> times;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(docs())) {
        times[entry.path()] = modified(entry.path());
    }
    const std::string cart = read("docs/storefront/cart.md");
    const CrossLinkReport again = pass();
    EXPECT_EQ(again.summary(),
              "0 page(s) changed: +0 inline links, 0 repaired, 0 dangling removed, +0 "
              "related-page links");
    for (const auto& [path, time] : times) {
        EXPECT_EQ(modified(path), time) << path;
    }
    EXPECT_EQ(read("docs/storefront/cart.md"), cart);
}

TEST_F(Pass, BlankLinesBeforeABlockChangeThePageNotTheCount) {
    pass();
    const std::string woven = read("docs/storefront/cart.md");
    const std::size_t block = woven.find(RELATED_START);
    ASSERT_NE(block, std::string::npos);
    // The woven page has one blank line before its block and this makes it three. The pass must
    // restore the single one, so the page counts as changed, while the block's links are the same
    // as before and add nothing to related_added.
    root.write("docs/storefront/cart.md", woven.substr(0, block) + "\n\n" + woven.substr(block));
    const CrossLinkReport report = pass();
    EXPECT_EQ(report.pages_changed, std::vector<std::string>{"cart"});
    EXPECT_EQ(report.related_added, 0);
    EXPECT_EQ(read("docs/storefront/cart.md"), woven);
}

TEST_F(Pass, ANonUtf8PageFailsBeforeAnyWriteAndIsNamed) {
    // The bytes "bad " fill positions 0 to 3, so 0xC3 stands at position 4; it opens a two-byte
    // sequence that 0x28 cannot continue.
    root.write("docs/zz.md", "bad \xC3\x28 bytes");
    // A normal run would rewrite notes.md, and its name sorts before zz.md. Finding it unchanged
    // afterwards shows that decoding is finished for the whole folder before the first write.
    const std::string notes = read("docs/notes.md");
    try {
        pass();
        ADD_FAILURE() << "no error";
    } catch (const support::UnicodeDecodeError& error) {
        EXPECT_EQ(error.message(), "the page '" + docs() +
                                       "/zz.md' is not UTF-8: 'utf-8' codec can't decode byte "
                                       "0xc3 in position 4: invalid continuation byte");
    }
    EXPECT_EQ(read("docs/notes.md"), notes);
}

TEST_F(Pass, EachPageKeepsItsLineEnds) {
    // A page of nothing to link, with mixed line ends: left as it is, never normalised.
    root.write("docs/quiet.md", "Nothing here.\r\nA line\nand\r");
    // The folder as it stands, all "\n", woven in a copy: what every page must become.
    TempDir plain;
    // The copy has to be taken before the line ends are altered below, as it supplies the "\n"
    // form of the expected result.
    std::filesystem::copy(root.path(), plain / "root", std::filesystem::copy_options::recursive);
    const CrossLinkReport plain_report =
        crosslink_docs(plain / "root/docs", Json::parse(TREE), &graph);
    // Some pages written with "\r\n" (the block of storefront.md is rewritten, cart.md gets
    // one added, notes.md loses its own) or a lone "\r".
    const std::map<std::string, std::string> line_ends = {{"docs/storefront.md", "\r\n"},
                                                          {"docs/storefront/cart.md", "\r\n"},
                                                          {"docs/notes.md", "\r\n"},
                                                          {"docs/payments.md", "\r"}};
    for (const auto& [page, line_end] : line_ends) {
        root.write(page, support::replace_all(read(page), "\n", line_end));
    }
    const CrossLinkReport report = pass();
    // A changed line end must not make a page count as changed, nor hide a change that the "\n"
    // form would get.
    EXPECT_EQ(report.pages_changed, plain_report.pages_changed);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "docs")) {
        const std::string page = std::filesystem::relative(entry.path(), root.path()).string();
        if (!entry.is_regular_file() || !page.ends_with(".md")) {
            continue;
        }
        std::string expected = support::read_bytes(plain / ("root/" + page));
        // A page listed above must equal its "\n" counterpart with each line end swapped, which
        // covers the lines the pass adds itself, such as those of a new block. The other pages
        // must match the copy exactly.
        if (const auto line_end = line_ends.find(page); line_end != line_ends.end()) {
            expected = support::replace_all(expected, "\n", line_end->second);
        }
        EXPECT_EQ(read(page), expected) << page;
    }
}

TEST_F(Pass, AFailedWriteLeavesTheEarlierPagesWritten) {
    const std::string storefront = read("docs/storefront.md");
    // The constructor has already read the pages, so run() still holds the text of payments.md
    // when its file is gone and fails only on writing it.
    Pagebinder binder(docs(), Json::parse(TREE), &graph);
    // payments.md becomes a folder once read: writing it fails midway through the stems.
    std::filesystem::remove(root / "docs/payments.md");
    root.write("docs/payments.md/keep", "");
    EXPECT_THROW(binder.run(), support::OSError);
    // Pages are written in stem order without rollback: notes comes before payments and keeps its
    // new text, while storefront comes after it and is never reached.
    EXPECT_EQ(read("docs/notes.md"), "Notes on [storefront](storefront.md).\n");
    EXPECT_EQ(read("docs/storefront.md"), storefront);
}

TEST(PassHostile, LongLinesInLinearTime) {
    TempDir docs;
    docs.write("api.md", "");
    std::string words;
    // About 5 MB on a single line, followed below by 2.5 MB of link, comment and code openings
    // that never close. No time limit is asserted; a scan of quadratic cost would show as a test
    // that does not finish in reasonable time.
    for (int i = 0; i < 1300000; ++i) {
        words += "api ";
    }
    std::string brackets;
    for (int i = 0; i < 250000; ++i) {
        brackets += "[a](x<!--`";
    }
    const std::string ticks(10000, '`');
    docs.write("big.md", words + "\n" + ticks + "\n" + brackets);
    const CrossLinkReport report = crosslink_docs(docs.path(), Json::parse(R"({"api": {}})"));
    // Only the first mention of a module on a page is linked, however often the name recurs, so
    // substr(3) below is the rest of the words after that first "api".
    EXPECT_EQ(report.links_added, 1);
    EXPECT_EQ(support::read_bytes(docs / "big.md"),
              "[api](api.md)" + words.substr(3) + "\n" + ticks + "\n" + brackets);
}

// Starts the built program from QM_BINARY_DIR as a separate process, with the given arguments
// after the subcommand name.
support::RunResult crosslink(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{QM_BINARY_DIR "/quillmere", "crosslink"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return support::run({.argv = argv});
}

TEST_F(Pass, TheCrosslinkCommand) {
    // The tree without the module whose page lies outside: its warning is no error line.
    Json tree = Json::parse(TREE);
    tree.erase("../outside");
    // The first call passes no --tree, so the program has to pick up this file from the docs
    // folder; the second names the same file explicitly and must find nothing left to do.
    root.write("docs/unit_outline.json", tree.dump());
    root.write("graph.json", GRAPH);
    const auto first = crosslink({docs(), "--graph", root / "graph.json"});
    ASSERT_EQ(first.returncode, 0) << first.stderr_text;
    EXPECT_EQ(first.stdout_text.substr(0, first.stdout_text.find(':')), "7 page(s) changed");
    EXPECT_NE(read("docs/storefront/cart.md").find("**Depends on:** [catalog]"), std::string::npos);
    const auto second = crosslink(
        {docs(), "--tree", root / "docs/unit_outline.json", "--graph", root / "graph.json"});
    EXPECT_EQ(second.stdout_text,
              "0 page(s) changed: +0 inline links, 0 repaired, 0 dangling removed, +0 "
              "related-page links\n");

    // Errors: one line on standard error, status 1, no page written.
    const std::string notes = read("docs/notes.md");
    // The new text holds a linkable "storefront", so a run that wrote anything before failing
    // would alter this page.
    root.write("docs/notes.md", "changed storefront notes\n");
    root.write("docs/zz.md", "\xFF");
    const auto bad_page = crosslink({docs()});
    EXPECT_EQ(bad_page.returncode, 1);
    EXPECT_EQ(bad_page.stdout_text, "");
    EXPECT_TRUE(bad_page.stderr_text.starts_with("quillmere: error: the page '" + docs() +
                                                 "/zz.md' is not UTF-8: "))
        << bad_page.stderr_text;
    EXPECT_EQ(std::count(bad_page.stderr_text.begin(), bad_page.stderr_text.end(), '\n'), 1);
    EXPECT_EQ(read("docs/notes.md"), "changed storefront notes\n");
    // With the undecodable page gone, the failures below can come only from the arguments.
    std::filesystem::remove(root / "docs/zz.md");
    // The first case names a tree file that does not exist, the second a graph file that exists
    // but holds Markdown instead of JSON.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{docs(), "--tree", root / "missing.json"},
          std::vector<std::string>{docs(), "--graph", root / "docs/notes.md"}}) {
        const auto failed = crosslink(arguments);
        EXPECT_EQ(failed.returncode, 1) << arguments.back();
        EXPECT_EQ(std::count(failed.stderr_text.begin(), failed.stderr_text.end(), '\n'), 1)
            << failed.stderr_text;
        EXPECT_EQ(read("docs/notes.md"), "changed storefront notes\n");
    }
}

}  // namespace
}  // namespace quillmere::be::pagebinder
