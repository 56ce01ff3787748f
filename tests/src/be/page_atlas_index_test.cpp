// organize_docs resolves the links of all pages through one shared index; a single page
// (rewrite_page_links) goes through the stem map itself. Both must give the same pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/be/page_atlas.hpp"
#include "support/json.hpp"
#include "tests/src/be/layout_fixture.hpp"

namespace {

using namespace quillmere::be::page_atlas;
using quillmere::support::Json;
using quillmere::testing::TempDocs;

TEST(OrganizeSharedIndex, RewritesEveryPageAsTheSinglePageRewriteDoes) {
    TempDocs docs;
    // Many modules, so that stems collide in the index's cells; names with a space, "(" and
    // upper case exercise encoding and the case-insensitive fallback.
    Json tree = Json::object();
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        const std::string parent = "Mod" + std::to_string(i);
        const std::string child =
            i % 3 == 0 ? "Sub (" + std::to_string(i) + ")" : "sub" + std::to_string(i);
        tree[parent] = Json{{"children", {{child, Json::object()}}}};
        names.push_back(parent);
        names.push_back(child);
    }
    docs.write("unit_outline.json", tree.dump());
    const StemMap relpaths = doc_relpaths(tree, "hierarchical");

    std::string links;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        std::string flat = name + ".md";
        if (i % 4 == 1) {
            flat =
                std::string(1, static_cast<char>(std::tolower(name[0]))) + name.substr(1) + ".md";
        }
        std::string encoded;
        for (const char c : flat) {
            encoded += c == ' '   ? std::string("%20")
                       : c == '(' ? std::string("%28")
                       : c == ')' ? std::string("%29")
                                  : std::string(1, c);
        }
        links += "- [" + name + "](" + encoded + (i % 5 == 0 ? "#usage" : "") +
                 ") and [gone](missing" + std::to_string(i) + ".md) and [o](overview.md)\n";
    }
    const std::string text = "# Page\n\n" + links + "\n```\n[code](Mod1.md)\n```\n";
    std::vector<std::string> pages{"overview.md"};
    for (const auto& [stem, page] : relpaths) {
        if (stem != OVERVIEW_STEM) {
            pages.push_back(page);
        }
    }
    for (const std::string& page : pages) {
        docs.write(page, text);
    }

    organize_docs(docs.dir(), "hierarchical");
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        const std::string expected = rewrite_page_links(text, page, relpaths);
        EXPECT_NE(expected, text);
        EXPECT_EQ(docs.read(page), expected);
    }
}

}  // namespace
