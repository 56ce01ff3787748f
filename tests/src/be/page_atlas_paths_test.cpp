// Layouts, page paths, the module tree walk and the two documents the page operations read.
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/be/page_atlas.hpp"
#include "support/json.hpp"
#include "tests/src/be/layout_fixture.hpp"

namespace quillmere::be::page_atlas {
namespace {

using testing::TempDocs;

// The match is exact and case-sensitive: absent, empty, unknown and differently cased names all
// fall back to hierarchical. The result is a reference to one of the layout constants, so it stays
// valid after a temporary argument is gone.
TEST(NormalizeLayout, OnlyExactFlatIsFlat) {
    EXPECT_EQ(normalize_layout(std::nullopt), LAYOUT_HIERARCHICAL);
    EXPECT_EQ(normalize_layout(""), LAYOUT_HIERARCHICAL);
    EXPECT_EQ(normalize_layout("nested"), LAYOUT_HIERARCHICAL);
    EXPECT_EQ(normalize_layout("Flat"), LAYOUT_HIERARCHICAL);
    EXPECT_EQ(normalize_layout("flat"), LAYOUT_FLAT);
    EXPECT_EQ(normalize_layout("hierarchical"), LAYOUT_HIERARCHICAL);
    // The constant itself comes back, not a copy of the argument.
    EXPECT_EQ(&normalize_layout(std::string("flat")), &LAYOUT_FLAT);
}

// A default-constructed Config has no layout set, and a set one passes through the same exact
// match, so "FLAT" does not select flat.
TEST(ConfigLayout, MissingLayoutIsHierarchical) {
    config::Config config;
    EXPECT_EQ(config_layout(config), LAYOUT_HIERARCHICAL);
    config.layout = "flat";
    EXPECT_EQ(config_layout(config), LAYOUT_FLAT);
    config.layout = "FLAT";
    EXPECT_EQ(config_layout(config), LAYOUT_HIERARCHICAL);
}

// The values are spelled out as literals because the expected paths and file names in the other
// tests rest on them; a changed constant fails here first.
TEST(Constants, DerivedFromHostConfiguration) {
    EXPECT_EQ(OVERVIEW_STEM, "overview");
    EXPECT_EQ(LAYOUTS[0], LAYOUT_HIERARCHICAL);
    EXPECT_EQ(LAYOUTS[1], LAYOUT_FLAT);
    EXPECT_EQ(DEFAULT_LAYOUT, "hierarchical");
    EXPECT_EQ(METADATA_FILENAME, "metadata.json");
    EXPECT_EQ(TEMP_DIR, "temp");
    EXPECT_EQ(logger().name(), "quillmere.src.be.page_atlas");
}

// Hierarchical turns every name but the last into a folder, while flat keeps only the last name,
// so under flat two modules with the same last name share one file. An empty path stands for the
// root and gives the overview page under either layout.
TEST(ModuleDocRelpath, Table) {
    struct Case {
        ModulePath path;
        std::optional<std::string> layout;
        std::string expected;
    };
    const Case cases[] = {
        {{}, std::nullopt, "overview.md"},
        {{}, "flat", "overview.md"},
        {{"auth", "session", "store"}, std::nullopt, "auth/session/store.md"},
        {{"auth", "session", "store"}, "hierarchical", "auth/session/store.md"},
        {{"auth", "session", "store"}, "flat", "store.md"},
        {{"auth"}, "hierarchical", "auth.md"},
        {{"auth"}, "flat", "auth.md"},
        // A POSIX join: an empty folder adds no separator, an absolute name restarts the path.
        {{"", "x"}, std::nullopt, "x.md"},
        {{"a", "/b", "c"}, std::nullopt, "/b/c.md"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(module_doc_relpath(c.path, c.layout), c.expected)
            << c.path.size() << " names, layout " << c.layout.value_or("none");
    }
}

// The name counts only when the path is absent or empty, and then it gives "auth.md" where
// module_doc_relpath would give the overview. With a non-empty path the path decides alone:
// "session" with auth/login gives login.md.
TEST(ModuleDocFile, WholeRepositoryAgentWritesItsNameInTheRoot) {
    EXPECT_EQ(module_doc_file("auth", std::nullopt, "flat"), "auth.md");
    EXPECT_EQ(module_doc_file("auth", ModulePath{}, "hierarchical"), "auth.md");
    EXPECT_EQ(module_doc_file("session", ModulePath{"auth", "login"}, "hierarchical"),
              "auth/login.md");
    EXPECT_EQ(module_doc_file("session", ModulePath{"auth", "login"}, "flat"), "login.md");
}

// The walk emits a whole level, stacks the children of each entry, then takes the newest stacked
// level. Here zeta, alpha and mid come out first; alpha's level was stacked after zeta's, so a1
// and a0 follow, then a2 from below a1, and z1 last.
TEST(IterTreePaths, AllKeysOfALevelThenLevelsLastPushedFirst) {
    // Keys deliberately not in alphabetical order: the document's order must be kept.
    const Json tree = Json::parse(R"({
        "zeta": {"children": {"z1": {}}},
        "alpha": {"children": {"a1": {"children": {"a2": {}}}, "a0": {}}},
        "mid": {"children": {}}
    })");
    const std::vector<ModulePath> expected = {
        {"zeta"},       {"alpha"}, {"mid"}, {"alpha", "a1"}, {"alpha", "a0"}, {"alpha", "a1", "a2"},
        {"zeta", "z1"},
    };
    EXPECT_EQ(iter_tree_paths(tree), expected);

    // b's children are stacked last, so its whole branch down to b2 is finished before a1 is
    // reached.
    const Json spec_tree = {
        {"a", {{"children", {{"a1", Json::object()}}}}},
        {"b", {{"children", {{"b1", {{"children", {{"b2", Json::object()}}}}}}}}}};
    EXPECT_EQ(iter_tree_paths(spec_tree),
              (std::vector<ModulePath>{{"a"}, {"b"}, {"b", "b1"}, {"b", "b1", "b2"}, {"a", "a1"}}));
}

// A root that is not an object yields no paths. Below the root, an entry of the wrong kind still
// counts as a module, but nothing under it is walked: the "x" in a children array is no module.
TEST(IterTreePaths, MalformedEntriesAreLeaves) {
    EXPECT_TRUE(iter_tree_paths(Json()).empty());
    EXPECT_TRUE(iter_tree_paths(Json::object()).empty());
    EXPECT_TRUE(iter_tree_paths(Json::array({"a"})).empty());
    EXPECT_EQ(iter_tree_paths(Json{{"a", 5}}), (std::vector<ModulePath>{{"a"}}));
    const Json odd_children = {{"list", {{"children", Json::array({"x"})}}},
                               {"none", {{"children", nullptr}}},
                               {"empty", {{"children", Json::object()}}}};
    EXPECT_EQ(iter_tree_paths(odd_children),
              (std::vector<ModulePath>{{"list"}, {"none"}, {"empty"}}));
}

// Returning false ends the walk after the current path has been delivered, so b is seen and a1,
// which would come next, is not.
TEST(IterTreePaths, VisitorStopsEarly) {
    const Json tree = {{"a", {{"children", {{"a1", Json::object()}}}}}, {"b", Json::object()}};
    std::vector<ModulePath> seen;
    iter_tree_paths(tree, [&](const ModulePath& path) {
        seen.push_back(path);
        return path.back() != "b";
    });
    EXPECT_EQ(seen, (std::vector<ModulePath>{{"a"}, {"b"}}));
}

TEST(DocRelpaths, OverviewFirstAndFirstPlaceWins) {
    EXPECT_EQ(doc_relpaths(Json::object(), "flat"), (StemMap{{"overview", "overview.md"}}));
    const Json tree = {{"a", {{"children", {{"dup", Json::object()}}}}},
                       {"dup", Json::object()},
                       {"overview", Json::object()}};
    // Walk order meets the top-level "dup" before a's child; the overview entry is never replaced.
    EXPECT_EQ(doc_relpaths(tree, "hierarchical"),
              (StemMap{{"overview", "overview.md"}, {"a", "a.md"}, {"dup", "dup.md"}}));
    // The walk is a, c, c/x, a/b, a/b/x, so x is already taken when a/b/x arrives. The entries
    // with value 1 still count as modules.
    const Json nested_first = {{"a", {{"children", {{"b", {{"children", {{"x", 1}}}}}}}}},
                               {"c", {{"children", {{"x", 1}}}}}};
    // c's children are taken before a's deeper levels: c/x comes first in walk order.
    EXPECT_EQ(doc_relpaths(nested_first, std::nullopt).at("x"), "c/x.md");
}

// A missing file, text that does not parse and valid JSON whose root is no object all give the
// same empty object, so callers get a tree they can walk without checking for failure.
TEST(LoadUnitOutline, DamagedDocumentsAreEmptyTrees) {
    TempDocs docs;
    EXPECT_EQ(load_unit_outline(docs.dir()), Json::object());
    // A tree nested deeper than a document may be is damaged too.
    std::string deep;
    // Each round opens two objects, so MAX_JSON_DEPTH / 2 + 1 rounds pass the limit whether it is
    // even or odd: a limit of 100 would give 51 rounds and 102 levels, plus the innermost object.
    for (std::size_t i = 0; i <= support::MAX_JSON_DEPTH / 2; ++i) {
        deep += "{\"m" + std::to_string(i) + "\": {\"children\": ";
    }
    // Closing two braces per round keeps the document well formed, which leaves its depth as the
    // only reason to reject it.
    deep += "{}" + std::string(2 * (support::MAX_JSON_DEPTH / 2 + 1), '}');
    for (const std::string& bytes :
         {std::string(), std::string("{not json"), std::string("[1, 2]"), std::string("null"),
          std::string("\"text\""), std::string("\xEF\xBB\xBF{\"a\": {}}"),
          std::string("{\"a\": \"\xff\"}"), deep}) {
        docs.write("unit_outline.json", bytes);
        EXPECT_EQ(load_unit_outline(docs.dir()), Json::object()) << bytes.substr(0, 40);
    }
    // "b" stands before "a" so that sorted keys would show; walk order, and with it which module
    // wins a shared stem in doc_relpaths, depends on the document's order.
    docs.write("unit_outline.json", R"({"b": {}, "a": {"children": {}}})");
    const Json tree = load_unit_outline(docs.dir());
    ASSERT_TRUE(tree.is_object());
    EXPECT_EQ(tree.begin().key(), "b");  // key order of the document
}

// Null covers both a failed read and a document that says null, so a caller cannot tell them
// apart. Other roots come back as they are, even a list, which load_unit_outline would replace
// with an empty object.
TEST(LoadJson, NullForUnreadableAndNullDocuments) {
    TempDocs docs;
    EXPECT_TRUE(_load_json(docs.path("missing.json")).is_null());
    EXPECT_TRUE(_load_json(docs.dir()).is_null());  // a folder
    docs.write("n.json", "null");
    EXPECT_TRUE(_load_json(docs.path("n.json")).is_null());
    docs.write("l.json", "[1]");
    EXPECT_EQ(_load_json(docs.path("l.json")), Json::array({1}));
}

// Both readers accept only an exact name under generation_info and otherwise answer flat, the
// opposite of normalize_layout's fallback. They part in one row: with no metadata.json at all,
// docs_layout answers hierarchical.
TEST(ReadLayout, RecordedLayoutOrFlat) {
    struct Case {
        std::string name;
        // An empty string differs from none: it writes an empty file, which docs_layout counts as
        // present.
        std::optional<std::string> metadata;  // none: no metadata.json
        std::string read;                     // read_layout
        std::string docs;                     // docs_layout
    };
    const Case cases[] = {
        {"missing", std::nullopt, "flat", "hierarchical"},
        {"empty", "", "flat", "flat"},
        {"hierarchical", R"({"generation_info": {"layout": "hierarchical"}})", "hierarchical",
         "hierarchical"},
        {"flat", R"({"generation_info": {"layout": "flat"}})", "flat", "flat"},
        {"other case", R"({"generation_info": {"layout": "Flat"}})", "flat", "flat"},
        {"unknown", R"({"generation_info": {"layout": "tree"}})", "flat", "flat"},
        {"top level only", R"({"layout": "hierarchical"})", "flat", "flat"},
        {"info is a list", R"({"generation_info": ["hierarchical"]})", "flat", "flat"},
        {"not an object", R"(["hierarchical"])", "flat", "flat"},
        {"layout not text", R"({"generation_info": {"layout": 1}})", "flat", "flat"},
        {"BOM", "\xEF\xBB\xBF{\"generation_info\": {\"layout\": \"hierarchical\"}}", "flat",
         "flat"},
    };
    for (const Case& c : cases) {
        TempDocs docs;
        if (c.metadata) {
            docs.write("metadata.json", *c.metadata);
        }
        EXPECT_EQ(read_layout(docs.dir()), c.read) << c.name;
        EXPECT_EQ(docs_layout(docs.dir()), c.docs) << c.name;
    }
}

// Presence alone decides here, not readability: a folder of that name holds no layout yet still
// rules out the default, whereas a link is followed to its target.
TEST(DocsLayout, FolderCountsAsPresentDanglingLinkAsAbsent) {
    TempDocs docs;
    docs.mkdir("metadata.json");
    EXPECT_EQ(docs_layout(docs.dir()), LAYOUT_FLAT);

    TempDocs dangling;
    // This must be an ASSERT: if the link were not created, the file would simply be missing and
    // the next check would pass without testing a dangling link.
    ASSERT_EQ(::symlink("nowhere.json", dangling.path("metadata.json").c_str()), 0);
    EXPECT_EQ(docs_layout(dangling.dir()), DEFAULT_LAYOUT);
}

}  // namespace
}  // namespace quillmere::be::page_atlas
