// The link weaver's records, construction and indexes: pages, stems, module pages, owners, slugs,
// hrefs and the term tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "src/be/pagebinder.hpp"
#include "support/errors.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::be::pagebinder {
namespace {

using detail::Target;
using test::TempDir;

TEST(CrossLinkReport, SummaryAndSeparateLists) {
    CrossLinkReport first;
    CrossLinkReport second;
    first.pages_changed.push_back("a");
    EXPECT_TRUE(second.pages_changed.empty());
    EXPECT_EQ(second.summary(),
              "0 page(s) changed: +0 inline links, 0 repaired, 0 dangling removed, +0 "
              "related-page links");
    const CrossLinkReport full{{"a", "b"}, 3, 4, 5, 6};
    EXPECT_EQ(full.summary(),
              "2 page(s) changed: +3 inline links, 4 repaired, 5 dangling removed, +6 "
              "related-page links");
}

TEST(Target, EqualityAndHash) {
    const detail::TargetHash hash;
    EXPECT_EQ(Target{"api"}, (Target{"api", std::nullopt, "module"}));
    EXPECT_EQ(hash(Target{"api"}), hash(Target{"api", std::nullopt, "module"}));
    EXPECT_NE(Target{"api"}, (Target{"api", std::nullopt, "component"}));
    EXPECT_NE(Target{"api"}, (Target{"api", "", "module"}));
    const std::unordered_set<Target, detail::TargetHash> targets = {
        Target{"api"}, Target{"api", "x", "component"}, Target{"api"}};
    EXPECT_EQ(targets.size(), 2u);
    EXPECT_EQ(OVERVIEW_STEM, "overview");
    EXPECT_EQ(MAX_DEPENDENCY_LINKS, 5u);
}

Json tree_of(const char* text) {
    return Json::parse(text);
}

TEST(Pagebinder, ReadsPagesInStemOrderWithNewlinesTranslated) {
    TempDir docs;
    docs.write("b.md", "\xEF\xBB\xBF# B\r\nline\rend");
    docs.write("a.md", "# A\n");
    docs.write(".hidden.md", "x");
    docs.write("notes.txt", "x");
    docs.write("nested/c.md", "not a page: no module puts it there");
    const Pagebinder binder(docs.path(), Json());
    std::vector<std::string> stems;
    for (const auto& [stem, text] : binder.docs) {
        stems.push_back(stem);
    }
    EXPECT_EQ(stems, (std::vector<std::string>{"a", "b"}));
    // The byte-order mark stays, so the heading on its line is no heading.
    EXPECT_EQ(binder.docs.at("b"), "\xEF\xBB\xBF# B\nline\nend");
    EXPECT_TRUE(binder.slugs.at("b").empty());
    EXPECT_EQ(binder.slugs.at("a").front().slug, "a");
    EXPECT_TRUE(binder.unit_outline.is_object());
    EXPECT_TRUE(binder.components.empty());
}

// A refresh follows the pages as they now read: a changed heading, a heading now in code, a
// page gone; a page whose headings did not change keeps its slugs.
TEST(Pagebinder, RefreshedSlugsFollowThePagesAsTheyNowRead) {
    TempDir docs;
    docs.write("a.md", "# A\n## Setup\n");
    docs.write("b.md", "# B\n## Same\n");
    docs.write("c.md", "# C\n## Kept\ntext\n");
    Pagebinder binder(docs.path(), Json());
    const auto slugs_of = [&binder](const std::string& stem) {
        std::vector<std::string> slugs;
        for (const Heading& heading : binder.slugs.at(stem)) {
            slugs.push_back(heading.slug);
        }
        return slugs;
    };
    binder.docs.at("a") = "# A\n## Set up\n## Set up\n";
    binder.docs.at("b") = "# B\n```\n## Same\n```\n";
    binder.docs.at("c") += "more text\n";
    binder._refresh_slugs();
    EXPECT_EQ(slugs_of("a"), (std::vector<std::string>{"a", "set-up", "set-up-1"}));
    EXPECT_TRUE(binder._slug_set("a").contains("set-up-1"));
    EXPECT_FALSE(binder._slug_set("a").contains("setup"));
    EXPECT_EQ(slugs_of("b"), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(binder._slug_set("b").contains("same"));
    EXPECT_EQ(slugs_of("c"), (std::vector<std::string>{"c", "kept"}));
    binder.docs.erase("c");
    binder._refresh_slugs();
    EXPECT_FALSE(binder.slugs.contains("c"));
    EXPECT_TRUE(binder._slug_set("c").empty());
}

TEST(Pagebinder, NonUtf8PageRaisesAtConstruction) {
    TempDir docs;
    docs.write("a.md", "fine");
    docs.write("b.md", "bad \xFF byte");
    EXPECT_THROW(Pagebinder(docs.path(), Json()), support::UnicodeDecodeError);
}

TEST(Pagebinder, PagesOutsideTheDocsFolderAreDropped) {
    TempDir root;
    root.write("docs/x.md", "# X\n");
    root.write("docs/outside.md", "# A page of the same stem\n");
    root.write("outside.md", "# Outside\n");
    // Module "../outside" puts its page outside the docs folder; module "./x" names a path that
    // is not in normal form.
    const Pagebinder binder(root / "docs", tree_of(R"({"../outside": {}, "./x": {}})"));
    std::vector<StemMap::Entry> pages = binder.page_rel.entries();
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<StemMap::Entry>{{"outside", "outside.md"}, {"x", "x.md"}}));
    EXPECT_EQ(binder.docs.size(), 2u);
    EXPECT_EQ(binder.docs.at("outside"), "# A page of the same stem\n");
    // Nor is the page found outside the folder taken for the docs page of the same stem.
    EXPECT_FALSE(binder.module_page.contains("../outside"));
    // The docs folder's own x.md is found for "./x" and stays its page.
    EXPECT_EQ(*binder.module_page.find("./x"), "x");
}

TEST(Pagebinder, ModulePagesPathsAndOwners) {
    TempDir docs;
    docs.write("overview.md", "# Overview\n");
    docs.write("a.md", "# A\n");
    docs.write("a/b.md", "# B\n");
    docs.write("auth_service.md", "# Auth\n");
    const Json tree = tree_of(R"({
        "a": {"components": ["x::One", "x::Two", "x::Shared"],
              "children": {"b": {"components": ["x::Two"]}, "c": {"components": ["x::Shared"]}}},
        "Auth Service": {"components": ["y::Three", "x::Shared"]},
        "nopage": {"components": ["z::Four"]}})");
    const Pagebinder binder(docs.path(), tree);
    EXPECT_EQ(binder.page_rel.at("b"), "a/b.md");
    EXPECT_EQ(binder.module_page,
              (StemMap{{"a", "a"}, {"b", "b"}, {"Auth Service", "auth_service"}}));
    EXPECT_EQ(binder.module_path.at("c"), (ModulePath{"a", "c"}));
    EXPECT_EQ(binder.module_path.at("nopage"), (ModulePath{"nopage"}));
    // The deepest module owns an id; on equal depth the first in walk order keeps it.
    EXPECT_EQ(binder.component_owner, (StemMap{{"x::One", "a"},
                                               {"x::Two", "b"},
                                               {"x::Shared", "c"},
                                               {"y::Three", "Auth Service"},
                                               {"z::Four", "nopage"}}));
}

TEST(Pagebinder, ResolveStem) {
    TempDir docs;
    docs.write("Auth.md", "");
    docs.write("auth.md", "");
    docs.write("data_model.md", "");
    docs.write("my page.md", "");
    const Pagebinder binder(docs.path(), tree_of(R"({"Storage": {}})"));
    EXPECT_EQ(binder._lower_stems.at("auth"), "auth");
    struct Case {
        std::string name;
        std::optional<std::string> stem;
    };
    const Case cases[] = {
        {"AUTH", "auth"},
        {"Auth", "Auth"},
        {"Data Model", "data_model"},
        {"data-model", "data_model"},
        {"My Page", "my page"},
        {"missing", std::nullopt},
        {"Storage", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(binder._resolve_stem(c.name), c.stem) << c.name;
    }
    TempDir both;
    both.write("data_model.md", "");
    both.write("data-model.md", "");
    EXPECT_EQ(Pagebinder(both.path(), Json())._resolve_stem("data model"), "data_model");
}

TEST(Pagebinder, HrefAndSlugSet) {
    TempDir docs;
    docs.write("a.md", "## Usage\n## Usage\n");
    docs.write("a/b.md", "");
    docs.write("my page.md", "");
    const Pagebinder binder(docs.path(), tree_of(R"({"a": {"children": {"b": {}}}})"));
    EXPECT_EQ(binder._href("a", "a", "usage"), "#usage");
    EXPECT_EQ(binder._href("a", "a"), "");
    EXPECT_EQ(binder._href("a", "b"), "a/b.md");
    EXPECT_EQ(binder._href("b", "a", "x"), "../a.md#x");
    EXPECT_EQ(binder._href("b", "my page"), "../my%20page.md");
    EXPECT_EQ(binder._slug_set("a"), (std::unordered_set<std::string>{"usage", "usage-1"}));
    EXPECT_TRUE(binder._slug_set("nothing").empty());
}

TEST(Pagebinder, ComponentAnchor) {
    TempDir docs;
    docs.write("p.md",
               "# Parser\n## Parser\n### Parser.parse details\n## `Lexer` class\n"
               "## C++ and operator+\n## notC++ x\n");
    const Pagebinder binder(docs.path(), Json());
    struct Case {
        std::string name;
        std::optional<std::string> slug;
    };
    const Case cases[] = {
        {"Parser", "parser-1"},           // never the title; the shorter heading wins
        {"parse", std::nullopt},          // case-sensitive, and it follows a "."
        {"Lexer", "lexer-class"},         // the plain text drops the backticks
        {"C++", "c-and-operator"},        // literal, no pattern
        {"operator+", "c-and-operator"},  // and "+" ends no word
        {"class", "lexer-class"},         // any word of the heading
        {"lass", std::nullopt},           // but whole words only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(binder._component_anchor("p", c.name), c.slug) << c.name;
    }
    EXPECT_EQ(binder._component_anchor("none", "Parser"), std::nullopt);
}

TEST(Pagebinder, BuildTerms) {
    TempDir docs;
    docs.write("core.md", "## Parser\n## JsonReader\n");
    docs.write("api.md", "");
    docs.write("data_model.md", "");
    docs.write("ui.md", "");
    docs.write("loose.md", "");
    const Json tree = tree_of(R"({
        "core": {"components": ["src/x.py::Parser.parse", "src/x.py::__init__", "src/x.py::run",
                                "src/x.py::Config", "src/j.py::JsonReader", "src/j.py::load_json",
                                "src/a.py::api", "src/art.txt", "src/f.txt", "src/dup.py::Dup"]},
        "api": {"components": ["src/b.py::Dup"]},
        "data_model": {}, "ui": {}, "nopage": {"components": ["src/n.py::Lost"]}})");
    ComponentGraph graph;
    graph.insert_or_assign("src/art.txt", Node{.component_type = "artifact"});
    graph.insert_or_assign("src/f.txt",
                           Node{.component_type = "artifact", .node_type = "artifact_file"});
    const Pagebinder binder(docs.path(), tree, &graph);
    const auto [prose, code] = binder._build_terms();

    const auto target = [](const TermTable& table, const std::string& term) {
        const Target* found = table.find(term);
        return found == nullptr ? std::optional<Target>() : std::optional<Target>(*found);
    };
    const Target parser{"core", std::nullopt, "component"};
    EXPECT_EQ(target(code, "src/x.py::Parser.parse"), parser);
    EXPECT_EQ(target(code, "Parser.parse"), parser);
    EXPECT_EQ(target(prose, "Parser.parse"), parser);  // a dotted name is distinctive
    EXPECT_TRUE(code.contains("src/x.py::__init__"));
    EXPECT_FALSE(code.contains("__init__"));
    EXPECT_TRUE(code.contains("run"));
    EXPECT_FALSE(prose.contains("run"));
    EXPECT_TRUE(code.contains("Config"));
    EXPECT_FALSE(prose.contains("Config"));
    EXPECT_EQ(target(prose, "JsonReader"), (Target{"core", "jsonreader", "component"}));
    EXPECT_TRUE(prose.contains("load_json"));
    // An artifact counts only as a file; an id without a record takes part.
    EXPECT_FALSE(code.contains("src/art.txt"));
    EXPECT_TRUE(code.contains("src/f.txt"));
    // A short name on two pages gets no term; the full ids keep theirs.
    EXPECT_FALSE(code.contains("Dup"));
    EXPECT_TRUE(code.contains("src/b.py::Dup"));
    // Modules: a component short name equal to a module name ends as the module's target.
    EXPECT_EQ(target(code, "api"), Target{"api"});
    EXPECT_EQ(target(prose, "api"), Target{"api"});
    EXPECT_FALSE(prose.contains("ui"));
    EXPECT_TRUE(prose.contains("data_model"));
    EXPECT_EQ(target(prose, "data model"), Target{"data_model"});
    EXPECT_FALSE(code.contains("src/n.py::Lost"));
    // Page file names, for every page.
    EXPECT_EQ(target(prose, "loose.md"), Target{"loose"});
    EXPECT_EQ(target(code, "ui.md"), Target{"ui"});
}

}  // namespace
}  // namespace quillmere::be::pagebinder
