// The related-pages block: dependency neighbours, the related sections and the block's text.
#include <gtest/gtest.h>

#include "src/be/pagebinder.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::be::pagebinder {
namespace {

using test::TempDir;

Node depends(std::initializer_list<std::string> ids) {
    return Node{.depends_on = std::set<std::string>(ids)};
}

TEST(Related, TheBlockOfModuleB) {
    TempDir docs;
    for (const char* page : {"b.md", "b/child_one.md", "core.md", "io_utils.md"}) {
        docs.write(page, "");
    }
    const Json tree = Json::parse(R"({
        "b": {"components": ["b.py::B"], "children": {"child_one": {}}},
        "core": {"components": ["core.py::C"]}, "io_utils": {"components": ["io.py::IO"]}})");
    ComponentGraph graph;
    graph.insert_or_assign("b.py::B",
                           depends({"core.py::C", "io.py::IO", "b.py::B", "x::Unowned"}));
    Pagebinder binder(docs.path(), tree, &graph);
    const auto [uses, used_by] = binder._dependency_neighbours();
    EXPECT_EQ(uses.at("b"), (Counter{{"core", 1}, {"io_utils", 1}}));
    EXPECT_EQ(used_by.at("core"), (Counter{{"b", 1}}));
    EXPECT_FALSE(uses.contains("core"));

    const auto [text, links] =
        binder._append_related("b", "Text about b.\n\n\n", std::string("b"), uses, used_by);
    EXPECT_EQ(text,
              "Text about b.\n\n"
              "<!-- quillmere:related:start -->\n"
              "## Related pages\n"
              "\n"
              "- **Sub-modules:** [child one](b/child_one.md)\n"
              "- **Depends on:** [core](core.md), [io utils](io_utils.md)\n"
              "<!-- quillmere:related:end -->\n");
    EXPECT_EQ(links, 3);
    // The child page lists its parent; a page already linked is left out, and a section whose
    // modules are all linked gives no line.
    const auto [child, child_links] =
        binder._append_related("child_one", "See [B](../B.md) and [c](../core.md#x).",
                               std::string("child_one"), uses, used_by);
    EXPECT_EQ(child, "See [B](../B.md) and [c](../core.md#x).\n\n" + RELATED_START +
                         "\n## Related pages\n\n- **Parent:** [b](../b.md)\n" + RELATED_END + "\n");
    EXPECT_EQ(child_links, 1);  // "B.md" differs from "b.md" in case: b is still listed
    const auto [core, core_links] =
        binder._append_related("core", "Used by [b](b.md).", std::string("core"), uses, used_by);
    EXPECT_EQ(core, "Used by [b](b.md).");
    EXPECT_EQ(core_links, 0);
    // A link to a Markdown file beside the pages that only shares a page's file name does not
    // count as a link to that page.
    docs.write("notes/core.md", "not a page");
    const auto [other, other_links] = binder._append_related(
        "b", "See [c](notes/core.md) and [i](notes/io_utils.md).", std::string("b"), uses, used_by);
    EXPECT_EQ(other_links, 2);  // core is listed; the link to io_utils.md names no file: a page
    EXPECT_NE(other.find("- **Depends on:** [core](core.md)\n"), std::string::npos) << other;
    // A page of no module, and not the overview, gets no block.
    EXPECT_EQ(binder._append_related("io_utils", "x\n", std::nullopt, uses, used_by).first, "x\n");
}

TEST(Related, TopFiveBeforeThePageFilterAndNoAncestors) {
    TempDir docs;
    const Json tree = Json::parse(R"({
        "top": {"components": ["t::T"], "children": {
            "hub": {"components": ["h::H"], "children": {"leaf": {"components": ["l::L"]}}}}},
        "m1": {"components": ["1::A", "1::B", "1::C"]}, "m2": {"components": ["2::A", "2::B"]},
        "m3": {"components": ["3::A"]}, "m4": {"components": ["4::A"]},
        "m5": {"components": ["5::A"]}, "m6": {"components": ["6::A"]},
        "m7": {"components": ["7::A"]}})");
    for (const char* page : {"top.md", "top/hub.md", "top/hub/leaf.md", "m1.md", "m2.md", "m3.md",
                             "m4.md", "m6.md", "m7.md"}) {  // m5 has no page
        docs.write(page, "");
    }
    ComponentGraph graph;
    // m1 uses hub three times, m2 twice, m3 to m7 once each, tied with top and leaf.
    graph.insert_or_assign("1::A", depends({"h::H", "l::L"}));
    for (const char* id :
         {"1::B", "1::C", "2::A", "2::B", "3::A", "4::A", "5::A", "6::A", "7::A"}) {
        graph.insert_or_assign(id, depends({"h::H"}));
    }
    graph.insert_or_assign("t::T", depends({"h::H", "1::A"}));  // an ancestor
    graph.insert_or_assign("l::L", depends({"h::H"}));          // a descendant
    graph.insert_or_assign("h::H", depends({"t::T", "l::L", "7::A"}));
    Pagebinder binder(docs.path(), tree, &graph);
    const auto [uses, used_by] = binder._dependency_neighbours();
    const auto sections = binder._related(std::string("hub"), uses, used_by);
    const std::vector<RelatedSection> expected = {
        {"Parent", {"top"}},
        {"Sub-modules", {"leaf"}},
        {"Depends on", {"m7"}},
        // Ranked m1, m2, then by name among the ties; top and leaf are left out; cut at five
        // (m1 to m5), then m5 has no page, and m6, which has one, is not listed.
        {"Used by", {"m1", "m2", "m3", "m4"}},
    };
    EXPECT_EQ(sections, expected);
    EXPECT_EQ(uses.at("m1").at("hub"), 3);
    EXPECT_EQ(uses.at("m1").at("leaf"), 1);
}

TEST(Related, OverviewListsTopLevelModulesWithPages) {
    TempDir docs;
    docs.write("overview.md", "");
    docs.write("a.md", "");
    docs.write("c.md", "");
    const Json tree = Json::parse(R"({"c": {}, "b": {}, "a": {"children": {"d": {}}}})");
    Pagebinder binder(docs.path(), tree);
    const Neighbours none;
    EXPECT_EQ(binder._related(std::nullopt, none, none),
              (std::vector<RelatedSection>{{"Modules", {"c", "a"}}}));
    const auto [text, links] =
        binder._append_related("overview", "# Overview\n[A](a.md)\n", std::nullopt, none, none);
    EXPECT_EQ(text, "# Overview\n[A](a.md)\n\n" + RELATED_START +
                        "\n## Related pages\n\n- **Modules:** [c](c.md)\n" + RELATED_END + "\n");
    EXPECT_EQ(links, 1);
    Pagebinder empty(docs.path(), Json::object());
    EXPECT_EQ(empty._append_related("overview", "x", std::nullopt, none, none).second, 0);
}

}  // namespace
}  // namespace quillmere::be::pagebinder
