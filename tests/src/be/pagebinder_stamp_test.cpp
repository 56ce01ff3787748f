// The pass on a small folder against the pages the weaver wrote before its indexes were
// reworked, and the stamp that lets a pass over pages it left unchanged stop after reading them.
#include "src/be/pagebinder_stamp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/be/pagebinder.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::be::pagebinder {
namespace {

using test::TempDir;
namespace core = dependency_analyzer::models::core;

// A module's name is the stem of its page, and a child's page lies in a folder named after its
// parent: "data model" under "core" is docs/core/data model.md. The names with a space and an
// underscore matter: WOVEN expects the first percent-encoded in new links and the second labelled
// "net io".
const char* TREE = R"({
    "core": {"components": ["core/engine.py::Engine", "core/engine.py::run_engine"], "children": {
        "data model": {"components": ["core/model.py::RecordSet"]},
        "parser": {"components": ["core/parser.py::parse_all"]}}},
    "io": {"components": ["io/files.py::FileStore"], "children": {
        "net_io": {"components": ["io/net.py::Socket"]}}}})";

// Edges between components turn into related links between the pages of their modules. Engine and
// Socket depend on each other, so WOVEN lists net io on core's page under both "Depends on" and
// "Used by". Engine also depends on FileStore, yet io is not in that list: the text of the page
// already links io.md.
const char* GRAPH = R"({
    "core/engine.py::Engine": {"depends_on": ["core/model.py::RecordSet", "io/files.py::FileStore",
                                              "io/net.py::Socket"]},
    "core/parser.py::parse_all": {"depends_on": ["io/files.py::FileStore"]},
    "io/net.py::Socket": {"depends_on": ["core/engine.py::Engine"]},
    "io/files.py::FileStore": {"depends_on": ["core/model.py::RecordSet"]}})";

// Folders two deep, a page name with a space (percent-encoded in links), a "\r\n" page, front
// matter, a stale block, links broken, stale, escaped, in code and beside the docs folder.
const std::map<std::string, std::string> PAGES = {
    {"docs/overview.md",
     "# Overview\n\nThe core runs the io layer; see [data model](core/data%20model.md#Fields) and "
     "[net](<io/net_io.md>).\n"},
    {"docs/core.md",
     "# Core\n\nThe Engine drives parser and `core/engine.py::run_engine()`.\n\n## Engine\n\n"
     "Calls [files](../io/io.md#missing), [gone](old/gone.md), [self](#engine), [bad](#Nothing "
     "Here) and ![img](pic.md).\nA `[not a link](x.md)` and [mail](mailto:a@b.c) and "
     "[back](core\\parser.md).\n\n    [indented](io.md)\n\n```\n[fenced](io.md)\n```\n"},
    {"docs/core/data model.md",
     "# Data model\r\n\r\n## RecordSet\r\n\r\nRecordSet rows for the Engine and io; FileStore "
     "keeps them.\r\n"},
    {"docs/core/parser.md",
     "# Parser\n\nparse_all reads data model files via FileStore.\n\n## Notes\n\nSee "
     "[overview](../overview.md) and the [outside](../../outside.md) note.\n"},
    {"docs/io.md",
     "---\ntitle: io\n---\n# IO\n\nThe FileStore and net_io. Socket talks to core.\n" +
         RELATED_START + "\nold\n" + RELATED_END + "\n"},
    {"docs/io/net_io.md",
     "# Net io\n\nSocket uses [Engine](../core.md#engine) and [data](../core/data model.md).\n"},
    {"outside.md", "outside\n"},
};

// The pages as the weaver wrote them before.
const std::map<std::string, std::string> WOVEN = {
    {"docs/overview.md",
     "# Overview\n\nThe [core](core.md) runs the io layer; see [data model](core/data%20model.md) "
     "and [net](<io/net_io.md>).\n\n" +
         RELATED_START + "\n## Related pages\n\n- **Modules:** [io](io.md)\n" + RELATED_END + "\n"},
    {"docs/core.md",
     "# Core\n\nThe Engine drives [parser](core/parser.md) and `core/engine.py::run_engine()`.\n\n"
     "## Engine\n\nCalls [files](io.md), gone, [self](#engine), [bad](#Nothing Here) and "
     "![img](pic.md).\nA `[not a link](x.md)` and [mail](mailto:a@b.c) and "
     "[back](core\\parser.md).\n\n    [indented](io.md)\n\n```\n[fenced](io.md)\n```\n\n" +
         RELATED_START +
         "\n## Related pages\n\n- **Sub-modules:** [data model](core/data%20model.md)\n"
         "- **Depends on:** [net io](io/net_io.md)\n- **Used by:** [net io](io/net_io.md)\n" +
         RELATED_END + "\n"},
    {"docs/core/data model.md",
     "# Data model\r\n\r\n## RecordSet\r\n\r\nRecordSet rows for the Engine and io; "
     "[FileStore](../io.md) keeps them.\r\n\r\n" +
         RELATED_START + "\r\n## Related pages\r\n\r\n- **Parent:** [core](../core.md)\r\n" +
         RELATED_END + "\r\n"},
    {"docs/core/parser.md",
     "# Parser\n\nparse_all reads [data model](data%20model.md) files via [FileStore](../io.md)."
     "\n\n## Notes\n\nSee [overview](../overview.md) and the [outside](../../outside.md) "
     "note.\n\n" +
         RELATED_START + "\n## Related pages\n\n- **Parent:** [core](../core.md)\n" + RELATED_END +
         "\n"},
    {"docs/io.md",
     "---\ntitle: io\n---\n# IO\n\nThe FileStore and [net_io](io/net_io.md). Socket talks to "
     "[core](core.md).\n\n" +
         RELATED_START +
         "\n## Related pages\n\n- **Depends on:** [data model](core/data%20model.md)\n"
         "- **Used by:** [parser](core/parser.md)\n" +
         RELATED_END + "\n"},
    {"docs/io/net_io.md",
     "# Net io\n\nSocket uses [Engine](../core.md#engine) and [data](../core/data model.md).\n\n" +
         RELATED_START + "\n## Related pages\n\n- **Parent:** [io](../io.md)\n" + RELATED_END +
         "\n"},
    {"outside.md", "outside\n"},
};

// Serves both ways: equality shows that a repeated pass found no work, and inequality shows that a
// changed input really gave the pass some.
const std::string NOTHING =
    "0 page(s) changed: +0 inline links, 0 repaired, 0 dangling removed, +0 related-page links";

// A temporary root filled with PAGES, with outside.md beside the docs folder rather than in it.
// Each instance has its own root, so a test can hold two folders and compare them. The methods are
// const because they change the disk and no member.
class Folder {
public:
    Folder() {
        for (const auto& [path, text] : PAGES) {
            write(path, text);
        }
    }
    // Parent folders are made first, so a test can write to a path whose folder is not there yet.
    // The text must land byte for byte, or the "\r\n" page would no longer match WOVEN.
    void write(const std::string& relative, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(root / relative).parent_path());
        support::write_bytes(root / relative, text);
    }
    std::string read(const std::string& relative) const {
        return support::read_bytes(root / relative);
    }
    // The pass is given the docs folder and not the root, so links such as ../../outside.md lead
    // out of the folder it works on. The graph goes in by address and has to live until the call
    // returns.
    CrossLinkReport pass(const Json& tree, const core::ComponentGraph& graph) const {
        return crosslink_docs(root / "docs", tree, &graph);
    }
    // Parses both inputs anew on each call, so two passes in a row get equal but separate objects,
    // and a stamp has to hold by content.
    CrossLinkReport pass() const {
        return pass(Json::parse(TREE), core::graph_from_json(Json::parse(GRAPH)));
    }
    std::string stamp() const { return root / "docs/temp/crosslink_stamp.json"; }
    // Every file but the stamp's folder, by path below the root.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
            // Paths are made relative so that maps from two different roots can be compared. The
            // prefix ends in a slash, which leaves out what is below docs/temp but would keep a
            // page named docs/temp.md; the folder entry itself drops out as no regular file.
            const std::string path = std::filesystem::relative(entry.path(), root.path());
            if (entry.is_regular_file() && !path.starts_with("docs/temp/")) {
                found[path] = read(path);
            }
        }
        return found;
    }

    TempDir root;
};

TEST(Woven, PagesAsTheWeaverWroteThemBefore) {
    const Folder folder;
    // The counts can be traced in WOVEN. Inline links: one on overview, one on core, one on data
    // model, two on parser and two on io make 7. Repaired: "#missing" and "#Fields" name no
    // heading, so both links lose their fragment, and the first also gets a right path. Removed:
    // old/gone.md leaves the plain word "gone". Related links: 1 on overview, 3 on core, 1 each on
    // data model, parser and net io, and 2 on io make 9.
    EXPECT_EQ(folder.pass().summary(),
              "6 page(s) changed: +7 inline links, 2 repaired, 1 dangling removed, +9 "
              "related-page links");
    // The map includes outside.md, so this also shows that the file beside the docs folder was
    // left as it was.
    EXPECT_EQ(folder.files(), WOVEN);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.stamp()));
    // The second pass starts from woven pages, so its own links and related sections must not
    // count as new work.
    EXPECT_EQ(folder.pass().summary(), NOTHING);
    EXPECT_EQ(folder.files(), WOVEN);
}

// After a stamped pass, each change to an input: the pass must do what a pass without a stamp
// does on the same folder, and each change here gives it something to do.
TEST(Stamp, AnyChangedInputIsWoven) {
    // Clears the one dependency of parse_all, which is what puts parser under "Used by" on io's
    // page. The id must be in GRAPH, as the result of find is used unchecked.
    const auto remove_dependency = [] {
        core::ComponentGraph graph = core::graph_from_json(Json::parse(GRAPH));
        graph.find("core/parser.py::parse_all")->depends_on.clear();
        return graph;
    };
    // Drops the module from the tree only; docs/core/parser.md stays on disk, so the tree is the
    // one input that differs.
    const auto without_parser = [] {
        Json tree = Json::parse(TREE);
        tree["core"]["children"].erase("parser");
        return tree;
    };
    // The defaults equal what the stamped pass was given, so a case names only the input it
    // changes. Cases are filled in by position, which is why the graph case has to spell out the
    // unchanged tree before its own graph.
    struct Case {
        std::string name;
        std::function<void(const Folder&)> change;
        Json tree = Json::parse(TREE);
        core::ComponentGraph graph = core::graph_from_json(Json::parse(GRAPH));
    };
    // Each case touches a single input. The removal of outside.md is the least obvious: no page
    // and no file under docs changes, but parser.md links to it, so the stamp has to cover the
    // files that links name as well as the pages.
    const std::vector<Case> cases = {
        {"a page's text",
         [](const Folder& folder) {
             // The appended link leads to a file that does not exist, which gives the pass a
             // dangling link to remove.
             folder.write("docs/io.md", folder.read("docs/io.md") + "See [x](gone.md).\n");
         }},
        {"a new page", [](const Folder& folder) { folder.write("docs/extra.md", "On parser.\n"); }},
        {"a page removed",
         [](const Folder& folder) { std::filesystem::remove(folder.root / "docs/io/net_io.md"); }},
        {"the non-page file a link names, removed",
         [](const Folder& folder) { std::filesystem::remove(folder.root / "outside.md"); }},
        {"the module tree", [](const Folder&) {}, without_parser()},
        {"the component graph", [](const Folder&) {}, Json::parse(TREE), remove_dependency()},
    };
    for (const Case& c : cases) {
        const Folder stamped;
        stamped.pass();
        // Without a stamp here both folders would take the same path, and the comparison below
        // would show nothing.
        ASSERT_TRUE(std::filesystem::is_regular_file(stamped.stamp()));
        c.change(stamped);
        const Folder plain;
        // The constructor has already written PAGES, so the folder is emptied before the copy;
        // otherwise a file that the case removed would still be there. The copy is made after the
        // change and loses its stamp, which makes the stamp the only difference between the two.
        std::filesystem::remove_all(plain.root.path());
        std::filesystem::copy(stamped.root.path(), plain.root.path(),
                              std::filesystem::copy_options::recursive);
        std::filesystem::remove(plain.stamp());

        const CrossLinkReport expected = plain.pass(c.tree, c.graph);
        // Guards the case itself: if its change gave no work, a pass that wrongly trusted the
        // stamp would give the same summary and go unnoticed.
        EXPECT_NE(expected.summary(), NOTHING) << c.name;
        EXPECT_EQ(stamped.pass(c.tree, c.graph).summary(), expected.summary()) << c.name;
        EXPECT_EQ(stamped.files(), plain.files()) << c.name;
        // The new stamp holds for the pages as they now are.
        EXPECT_EQ(stamped.pass(c.tree, c.graph).summary(), NOTHING) << c.name;
    }
}

// The pass checks its stamp against the pages as digested while they were read, and writes it
// from the pages as they are: the two agree on the same pages ("\r\n" ones included).
TEST(Stamp, PagesDigestAlikeWhenReadAndAfterwards) {
    const Folder folder;
    folder.pass();
    const Json tree = Json::parse(TREE);
    const core::ComponentGraph graph = core::graph_from_json(Json::parse(GRAPH));
    // Opened on pages that are already woven. The tree and the graph are named locals because the
    // binder is given the graph by address and uses it after construction.
    Pagebinder binder(Pagebinder::ReadOnly{}, folder.root / "docs", tree, &graph);
    EXPECT_EQ(binder._inputs_digest_as_read(), binder._inputs_digest());
    // Alters the text the binder holds, on the "\r\n" page, and not the file. The digest taken
    // while reading stays as it was and the other follows the held text, so the two must part.
    binder.docs.at("data model") += "\n";
    EXPECT_NE(binder._inputs_digest_as_read(), binder._inputs_digest());
}

// The texts are, in order, cut-off JSON, bytes that are not UTF-8, a list where an object belongs,
// a number for the inputs, and other_files entries of numbers. Each one must lead to a normal
// pass, without an exception.
TEST(Stamp, AnUnreadableStampIsIgnoredAndReplaced) {
    for (const std::string& text : {std::string("{"), std::string("\xFF\xFE"), std::string("[]"),
                                    std::string(R"({"inputs": 5, "other_files": []})"),
                                    std::string(R"({"inputs": "x", "other_files": [[1, 2]]})")}) {
        const Folder folder;
        folder.pass();
        folder.write("docs/temp/crosslink_stamp.json", text);
        // Gives the pass exactly one inline link to add, on the word parser, so the count below
        // shows that the pages were really worked on.
        folder.write("docs/io.md", folder.read("docs/io.md") + "On parser.\n");
        EXPECT_EQ(folder.pass().links_added, 1) << text;
        EXPECT_NE(folder.read("docs/temp/crosslink_stamp.json"), text);
        EXPECT_EQ(folder.pass().summary(), NOTHING) << text;
    }
}

TEST(Stamp, NeverWrittenThroughALinkedTempFolder) {
    const Folder folder;
    const TempDir elsewhere;
    // The link has to be there before the first pass, which would otherwise make docs/temp as a
    // real folder. The pages must still be woven in full; only the stamp is given up.
    std::filesystem::create_directory_symlink(elsewhere.path(), folder.root / "docs/temp");
    folder.pass();
    EXPECT_EQ(folder.files(), WOVEN);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// The digest gathers texts into blocks: a change to any byte must reach it wherever the byte
// falls, before, across or after a block or the pending bytes' end.
TEST(Digest, EveryByteOfEveryTextCounts) {
    bool last = false;  // the text ends the stream, or a word follows
    // Reads last by reference, so the loop below switches its behaviour. With a word after the
    // text, the text's tail is followed by more input; without one, it is the end of the stream,
    // and both ways of finishing are covered.
    const auto digest = [&last](const std::string& before, const std::string& text) {
        detail::Digest digest;
        digest.add(before);
        digest.add(text);
        if (!last) {
            digest.word(7);
        }
        return digest.hex();
    };
    // The length of the first text shifts where the second begins. With 490 bytes ahead, a second
    // text of 23 bytes brings the total to 513, while the same text with nothing ahead stays
    // short.
    for (const auto& [before, ends] : std::vector<std::pair<std::size_t, bool>>{
             {0, false}, {5, false}, {490, false}, {0, true}, {5, true}, {490, true}}) {
        last = ends;
        for (const std::size_t size : {0, 1, 7, 8, 23, 24, 31, 32, 33, 64, 511, 512, 513, 1100}) {
            const std::string head(before, 'h');
            std::string text(size, 'x');
            const std::string base = digest(head, text);
            EXPECT_EQ(base.size(), 32u);
            // Equal input must give an equal digest, or the inequalities below would hold for any
            // random output.
            EXPECT_EQ(digest(head, text), base);
            // One byte at a time is changed and then put back, so each comparison differs from the
            // base in a single place. For size 0 the loop does not run and only the checks after
            // it count.
            for (std::size_t at = 0; at < size; ++at) {
                text[at] = 'y';
                EXPECT_NE(digest(head, text), base) << before << " " << size << " " << at;
                text[at] = 'x';
            }
            // The same bytes split otherwise between the two texts.
            if (before > 0) {
                // Moves one byte over the border: 5 and 7 bytes become 4 and 8 with the same
                // joined content. The digest has to take in where each text ends.
                EXPECT_NE(digest(head.substr(1), "h" + text), base) << before << " " << size;
            }
            // A zero byte at the end must not look like the padding of a shorter text.
            EXPECT_NE(digest(head, text + '\0'), base) << before << " " << size;
        }
    }
}

// Neighbouring documents differ in one respect: the type of a value (1, 1.0, "1", true), the order
// of keys, the nesting of empty lists, or where a string ends ("ab", "c" against "a", "bc"). In
// the last pair the same keys appear, with "b" once inside "children" and once beside "a".
TEST(Digest, DocumentsDigestAlikeOnlyWhenEqualInTheirOrder) {
    const std::vector<std::string> documents = {
        R"({})",
        R"([])",
        R"(null)",
        R"({"a": 1})",
        R"({"a": -1})",
        R"({"a": 1.0})",
        R"({"a": "1"})",
        R"({"a": true})",
        R"({"a": [1]})",
        R"({"b": 1})",
        R"({"a": 1, "b": 2})",
        R"({"b": 2, "a": 1})",
        R"({"a": {"b": 2}})",
        R"([[], []])",
        R"([[[]]])",
        R"(["ab", "c"])",
        R"(["a", "bc"])",
        R"({"a": {"children": {"b": {}}}})",
        R"({"a": {"children": {}}, "b": {}})",
    };
    std::set<std::string> seen;
    for (const std::string& text : documents) {
        // Two separate parses show that the digest depends on the content and not on the object in
        // memory.
        detail::Digest first;
        first.add_json(Json::parse(text));
        detail::Digest again;
        again.add_json(Json::parse(text));
        EXPECT_EQ(first.hex(), again.hex()) << text;
        // The insert reports false when an earlier document gave the same digest, so every pair is
        // compared without a double loop.
        EXPECT_TRUE(seen.insert(first.hex()).second) << text;
    }
}

}  // namespace
}  // namespace quillmere::be::pagebinder
