// The ownership checker's analysis: display forms, the walk, the owner rules, and the report's
// id lists.
#include <gtest/gtest.h>

#include <random>

#include "support/errors.hpp"
#include "templates/docs/lineage_audit.hpp"

namespace lineage_audit {
namespace {

using quillmere::support::loads;

// The expected texts are ordinary literals, so "\\\\" stands for two backslash characters. An id
// is cut at its first "::", the part before it is split at slashes and backslashes alike, and the
// pieces are joined with that double backslash. "a/b.py::C::d/e\\f" thus changes in "a/b.py" but
// keeps the slash and the single backslash of its symbol.
TEST(DisplayForms, ComponentIdsAndFilePaths) {
    struct Case {
        std::string id, expected;
    };
    const Case cases[] = {
        {"src/app/main.py::App.run", "src\\\\app\\\\main.py::App.run"},
        {"src\\app\\main.py::App.run", "src\\\\app\\\\main.py::App.run"},
        // A dot segment stays; empty segments (leading, doubled, trailing) vanish.
        {"./lib//util.py/::helper", ".\\\\lib\\\\util.py::helper"},
        {"/abs/x.py::f", "abs\\\\x.py::f"},
        // An id that begins with "::" displays unchanged; a second "::" stays in the symbol.
        {"::x", "::x"},
        {"a/b.py::C::d/e\\f", "a\\\\b.py::C::d/e\\f"},
        // Without "::" the whole id is a file path.
        {"docs\\guide/intro.md", "docs\\\\guide\\\\intro.md"},
        {"", ""},
        {"///", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(component_id_str(c.id), c.expected) << c.id;
    }
    // The leading backslash, the doubled slash and the trailing backslash would each give an empty
    // piece, and all of these are dropped, while "." is kept as an ordinary name.
    EXPECT_EQ(_path_segments("\\a//b/./c\\"), (std::vector<std::string>{"a", "b", ".", "c"}));
    EXPECT_EQ(_file_path_for_display("a/b"), "a\\\\b");
    EXPECT_EQ(DISPLAY_SEGMENT_SEP, "\\\\");
}

// An empty path has no last or first name to return, so the two lookups fall back differently: the
// document stem becomes "unknown", while the top-level module becomes the empty string.
TEST(DisplayForms, ModulePaths) {
    EXPECT_EQ(path_str({"a", "b", "c"}), "a\\\\b\\\\c");
    EXPECT_EQ(path_str({}), "");
    EXPECT_EQ(doc_stem_from_path({"a", "b"}), "b");
    EXPECT_EQ(doc_stem_from_path({}), "unknown");
    EXPECT_EQ(top_level_module({"a", "b"}), "a");
    EXPECT_EQ(top_level_module({}), "");
}

TEST(WalkTree, PreOrderSkippingWhatIsNotAModule) {
    const Json tree = loads(R"({
        "a": {"components": ["x", 1, null, "y", "x"],
              "children": {"a2": {"children": {"a2x": {"components": "not a list"}}},
                           "a1": {"components": false, "children": []}}},
        "text": "skipped",
        "b": {"children": {}},
        "c": {"children": {"gone": 5, "c1": {"children": "leaf"}}}
    })");
    // A value that is not an object ("text", "gone") gives no entry. A module whose "components"
    // is not a list still gets an entry, with no ids, and a "children" that is not an object
    // merely ends the descent. Children come in document order, which is why a2 and its subtree
    // precede a1.
    const std::vector<NodeEntry> nodes = walk_tree(tree);
    std::vector<ModulePath> paths;
    for (const NodeEntry& node : nodes) {
        paths.push_back(node.path);
        EXPECT_EQ(node.name, node.path.back());
    }
    EXPECT_EQ(paths,
              (std::vector<ModulePath>{
                  {"a"}, {"a", "a2"}, {"a", "a2", "a2x"}, {"a", "a1"}, {"b"}, {"c"}, {"c", "c1"}}));
    // Only text items, in listed order, repeats kept.
    EXPECT_EQ(nodes[0].ids, (ComponentIds{"x", "y", "x"}));
    // The loop starts at 1 because the first entry is the one module here with usable ids.
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        EXPECT_TRUE(nodes[i].ids.empty()) << path_str(nodes[i].path);
    }

    // The second argument is put in front of each path found, so "k" comes out as p, q, k. An
    // empty object still counts as a module.
    const auto below = walk_tree(loads(R"({"k": {}})"), {"p", "q"});
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0].path, (ModulePath{"p", "q", "k"}));
    // An object without members is a valid tree with no entries, whereas a root of another kind is
    // an error and not an empty result.
    EXPECT_TRUE(walk_tree(loads("{}")).empty());
    EXPECT_THROW(walk_tree(loads("[]")), quillmere::support::TypeError);
}

// A chain of `depth` modules, each the only child of the one above.
Json chain(std::size_t depth) {
    Json tree = Json::object();
    // The chain grows from the inside out, with a loop instead of recursion. chain(2) first makes
    // m2, then wraps it as the child of m1, so m1 ends outermost. The first pass finds an empty
    // tree, which leaves the innermost module without "children".
    for (std::size_t level = depth; level > 0; --level) {
        Json module = {{"components", {"id" + std::to_string(level)}}};
        if (!tree.empty()) {
            module["children"] = std::move(tree);
        }
        // The old tree may have been moved into the module just above, so it is replaced here
        // before anything reads it again.
        tree = Json::object({{"m" + std::to_string(level), std::move(module)}});
    }
    return tree;
}

TEST(WalkTree, DepthLimit) {
    // The limit is inclusive: 1000 nested modules pass and 1001 fail. In a chain the last entry of
    // the walk is also the deepest one, so its path length equals the depth.
    EXPECT_EQ(walk_tree(chain(MAX_TREE_DEPTH)).back().path.size(), MAX_TREE_DEPTH);
    try {
        walk_tree(chain(MAX_TREE_DEPTH + 1));
        FAIL() << "no error";
    } catch (const TreeTooDeep& error) {
        EXPECT_EQ(error.message(), "unit_outline.json nests modules deeper than 1000 levels");
    }
    // The prefix counts towards the depth.
    EXPECT_THROW(walk_tree(chain(2), ModulePath(MAX_TREE_DEPTH - 1, "p")), TreeTooDeep);
    // Building the blocks enforces the same limit as the walk, so a caller of either one has to
    // expect this error.
    EXPECT_THROW(incremental_by_top_level(chain(MAX_TREE_DEPTH + 1)), TreeTooDeep);
}

// Builds node entries by hand so that the owner rules can be tested without a JSON tree. Each path
// needs at least one name, because its last one becomes the entry's name.
std::vector<NodeEntry> entries(const std::vector<std::pair<ModulePath, ComponentIds>>& listing) {
    std::vector<NodeEntry> nodes;
    for (const auto& [path, ids] : listing) {
        nodes.push_back({path, path.back(), ids});
    }
    return nodes;
}

TEST(OwnerRules, GlobalDuplicatesAndFirstOwner) {
    const auto nodes =
        entries({{{"a"}, {"x", "y", "x"}}, {{"a", "s"}, {"z", "y"}}, {{"b"}, {"z", "w", "y"}}});
    // Four different ids are listed, but "w" occurs once and is left out. "x" counts as a
    // duplicate although both listings are in the same module.
    const GlobalDuplicates duplicates = find_global_duplicates(nodes);
    // Ids in the order of their first listing; one path per listing, a repeat shown twice.
    ASSERT_EQ(duplicates.size(), 3u);
    // The duplicates hold pointers to paths. Copying the paths out lets the checks below compare
    // names instead of addresses.
    const auto listed = [&duplicates](std::size_t i) {
        std::pair<std::string_view, std::vector<ModulePath>> item{duplicates[i].first, {}};
        for (const ModulePath* path : duplicates[i].second) {
            item.second.push_back(*path);
        }
        return item;
    };
    EXPECT_EQ(listed(0),
              (std::pair<std::string_view, std::vector<ModulePath>>{"x", {{"a"}, {"a"}}}));
    EXPECT_EQ(listed(1), (std::pair<std::string_view, std::vector<ModulePath>>{
                             "y", {{"a"}, {"a", "s"}, {"b"}}}));
    EXPECT_EQ(listed(2),
              (std::pair<std::string_view, std::vector<ModulePath>>{"z", {{"a", "s"}, {"b"}}}));
    // The paths are the node entries' own.
    EXPECT_EQ(duplicates[0].second[0], &nodes[0].path);

    // Entries are registered in the order given and a later listing never replaces an owner. "y"
    // is listed by a, a/s and b and stays with a; "z" goes to a/s because that entry comes before
    // b.
    const OwnerRegistry registry = build_first_owner_registry(nodes);
    EXPECT_EQ(registry.size(), 4u);
    EXPECT_EQ(*registry.at("y"), (ModulePath{"a"}));
    EXPECT_EQ(*registry.at("z"), (ModulePath{"a", "s"}));
    EXPECT_EQ(*registry.at("w"), (ModulePath{"b"}));
    // The registry holds the node entries' own paths.
    EXPECT_EQ(registry.at("x"), &nodes[0].path);
}

TEST(OwnerRules, NodeAnalysis) {
    const auto owners =
        entries({{{"a", "a1"}, {"n1", "n2"}}, {{"a"}, {"n0"}}, {{"b", "b2"}, {"n7"}}});
    // The registry points at the paths inside `owners`, so that list must stay alive and unchanged
    // as long as the registry is used. Here n1 and n2 belong to a/a1, n0 to a, and n7 to b/b2.
    const OwnerRegistry registry = build_first_owner_registry(owners);

    // A later top-level module repeating baseline ids with new ones: a mixed bundle.
    const ModulePath b1{"b", "b1"};
    // Of the five listed ids, n2 and n1 are owned by a/a1 and n0 by a, which makes three
    // duplicates. n8 has no owner and is listed twice, so it counts as two novel ids. Having both
    // kinds makes the node mixed, and owners under "a" make it cross-top-level for "b".
    const NodeResult mixed =
        analyze_node_against_registry(b1, {"n2", "n8", "n1", "n0", "n8"}, registry);
    EXPECT_EQ(mixed.path, "b\\\\b1");
    EXPECT_EQ(mixed.path_list, b1);
    EXPECT_EQ(mixed.top_level, "b");
    EXPECT_EQ(mixed.component_count, 5u);
    EXPECT_FALSE(mixed.valid_as_owner);
    EXPECT_EQ(mixed.duplicate_count, 3u);
    EXPECT_EQ(mixed.novel_component_ids, (ComponentIds{"n8", "n8"}));
    EXPECT_TRUE(mixed.mixed_redocumentation);
    EXPECT_TRUE(mixed.cross_top_level_redocumentation);
    // This list follows the node's own order, so n2 comes first. The overlap map below holds the
    // same ids grouped by owner and sorted, with n1 before n2.
    ASSERT_EQ(mixed.cross_top_level_duplicates.size(), 3u);
    EXPECT_EQ(mixed.cross_top_level_duplicates[0].component_id, "n2");
    EXPECT_EQ(mixed.cross_top_level_duplicates[0].canonical_owner, "a\\\\a1");
    EXPECT_EQ(mixed.cross_top_level_duplicates[0].link, "a1.md");
    EXPECT_EQ(mixed.overlap_by_owner_module,
              (std::map<std::string, ComponentIds>{{"a", {"n0"}}, {"a\\\\a1", {"n1", "n2"}}}));
    // n1 and n2 share the owner a/a1, so they yield one link between them, named after the last
    // part of the owner's path.
    EXPECT_EQ(mixed.suggested_doc_links, (std::vector<std::string>{"a.md", "a1.md"}));
    EXPECT_EQ(mixed.recommended_fix,
              (std::vector<std::string>{
                  "Remove 3 component ID(s) already owned by an earlier module subtree.",
                  "Keep only the 2 novel ID(s) in this node, or move them to a separate "
                  "sub-module that does not repeat earlier symbols.",
                  "Link to existing docs instead of re-generating: `a.md`, `a1.md`."}));

    // Only repeats within its own top-level module: not cross, not mixed, two fix lines.
    const NodeResult parent = analyze_node_against_registry({"b"}, {"n7"}, registry);
    // n7 belongs to b/b2, which is under the same top-level module. That still makes the parent
    // invalid as an owner, and with no novel id the advice to keep the novel ones is left out.
    EXPECT_FALSE(parent.valid_as_owner);
    EXPECT_FALSE(parent.mixed_redocumentation);
    EXPECT_FALSE(parent.cross_top_level_redocumentation);
    EXPECT_EQ(parent.recommended_fix,
              (std::vector<std::string>{
                  "Remove 1 component ID(s) already owned by an earlier module subtree.",
                  "Link to existing docs instead of re-generating: `b2.md`."}));

    // Ids the module owns itself are neither novel nor duplicates; no ids is valid.
    const NodeResult own = analyze_node_against_registry({"a", "a1"}, {"n1", "n9"}, registry);
    EXPECT_TRUE(own.valid_as_owner);
    EXPECT_EQ(own.novel_component_ids, (ComponentIds{"n9"}));
    EXPECT_TRUE(own.recommended_fix.empty());
    const NodeResult empty = analyze_node_against_registry({"c"}, {}, registry);
    EXPECT_TRUE(empty.valid_as_owner);
    EXPECT_EQ(empty.component_count, 0u);

    // The empty path has no top-level module, so nothing counts as cross-top-level.
    const NodeResult rootless = analyze_node_against_registry({}, {"n0"}, registry);
    // n0 is owned by a, so it remains a duplicate here; just the cross-top-level flag is affected
    // by the missing top-level name.
    EXPECT_FALSE(rootless.valid_as_owner);
    EXPECT_FALSE(rootless.cross_top_level_redocumentation);
}

// The key starts with the negated path length, so an ascending sort puts longer paths first: -3,
// then -2, then -1. Equal lengths are ordered by name with capitals before small letters, hence
// "B" before "b".
TEST(ProcessingOrder, DeeperFirstThenByName) {
    std::vector<ModulePath> paths = {{"a"}, {"a", "z"}, {"a", "b", "c"}, {"a", "b"}, {"a", "B"}};
    std::sort(paths.begin(), paths.end(), [](const ModulePath& left, const ModulePath& right) {
        return processing_order_key(left) < processing_order_key(right);
    });
    EXPECT_EQ(paths, (std::vector<ModulePath>{
                         {"a", "b", "c"}, {"a", "B"}, {"a", "b"}, {"a", "z"}, {"a"}}));
    EXPECT_EQ(processing_order_key({"x", "y"}).first, -2);
}

TEST(Incremental, BlocksFollowGenerationOrder) {
    // z is listed before y on purpose, and both list "s". Document order and processing order then
    // name different owners for it, which the checks below tell apart.
    const Json tree = loads(R"({
        "skip": 1,
        "a": {"components": ["p"], "children": {"z": {"components": ["s", "p"]},
                                                "y": {"components": ["s"]}}},
        "b": {"components": ["p", "q"], "children": {"b1": {"components": ["s"]}}}
    })");
    const std::vector<TopLevelBlock> blocks = incremental_by_top_level(tree);
    ASSERT_EQ(blocks.size(), 3u);

    // A first value that is not a module is still the baseline, with no nodes.
    EXPECT_EQ(blocks[0].top_level_module, "skip");
    EXPECT_TRUE(blocks[0].is_baseline_module);
    EXPECT_TRUE(blocks[0].nodes.empty());
    EXPECT_FALSE(blocks[0].any_invalid);
    // The policy wording is fixed: the sub-module names in it are part of the text and do not come
    // from this tree.
    EXPECT_EQ(blocks[0].policy,
              "baseline — establishes canonical ownership for this subtree (sub-modules such as "
              "sub_module_a1 / sub_module_a2)");

    // Siblings by name (y before z, whatever the document says), the parent last.
    const TopLevelBlock& a = blocks[1];
    EXPECT_EQ(a.order_index, 1u);
    EXPECT_FALSE(a.is_baseline_module);
    EXPECT_EQ(a.policy, "must not re-assign component IDs owned under earlier top-level modules");
    EXPECT_EQ(a.frozen_modules.names(), (std::vector<std::string>{"skip"}));
    // Trace of this block: y is analysed first and takes "s"; z then repeats "s" but is the first
    // to reach "p"; the parent a comes last and finds its "p" taken.
    ASSERT_EQ(a.nodes.size(), 3u);
    EXPECT_EQ(a.nodes[0].path, "a\\\\y");
    EXPECT_TRUE(a.nodes[0].valid_as_owner);
    EXPECT_EQ(a.nodes[1].path, "a\\\\z");
    EXPECT_FALSE(a.nodes[1].valid_as_owner);  // "s" belongs to y
    EXPECT_EQ(a.nodes[1].novel_component_ids, (ComponentIds{"p"}));
    EXPECT_EQ(a.nodes[2].path, "a");
    EXPECT_FALSE(a.nodes[2].valid_as_owner);  // "p" was registered to z, its sub-module
    EXPECT_EQ(a.nodes[2].suggested_doc_links, (std::vector<std::string>{"z.md"}));
    EXPECT_TRUE(a.any_invalid);

    // For a later block the earlier subtree's owners are its walk-order ones: "p" belongs to the
    // parent a, "s" to z (listed before y in the document).
    const TopLevelBlock& b = blocks[2];
    // The earlier names come back sorted, not in document order, where "skip" precedes "a".
    EXPECT_EQ(b.frozen_modules.names(), (std::vector<std::string>{"a", "skip"}));
    ASSERT_EQ(b.nodes.size(), 2u);
    // Inside block a the owner of "s" was y, yet here it is z. Ownership reached while processing
    // a block therefore cannot simply be carried into the next one.
    EXPECT_EQ(b.nodes[0].overlap_by_owner_module,
              (std::map<std::string, ComponentIds>{{"a\\\\z", {"s"}}}));
    EXPECT_EQ(b.nodes[1].overlap_by_owner_module,
              (std::map<std::string, ComponentIds>{{"a", {"p"}}}));
    EXPECT_EQ(b.nodes[1].novel_component_ids, (ComponentIds{"q"}));

    // The four records are a/z, a, b/b1 and b, in block and node order; a/y is valid and gives
    // none. The records point into `blocks`, so the blocks must outlive them.
    const std::vector<ViolationRecord> violations = collect_cross_module_violations(blocks);
    ASSERT_EQ(violations.size(), 4u);
    EXPECT_EQ(violations[0].violating_module, "a\\\\z");
    EXPECT_EQ(violations[0].top_level_module, "a");
    EXPECT_FALSE(violations[0].baseline_module);
    EXPECT_TRUE(violations[0].mixed_with_novel_ids);
    EXPECT_FALSE(violations[0].cross_top_level);
    EXPECT_EQ(violations[3].violating_module, "b");
    EXPECT_TRUE(violations[3].cross_top_level);
    // A violation shares its node result's lists.
    EXPECT_EQ(violations[3].recommended_fix, &b.nodes[1].recommended_fix);
    EXPECT_EQ(violations[3].novel_component_ids, &b.nodes[1].novel_component_ids);

    EXPECT_TRUE(incremental_by_top_level(loads("{}")).empty());
}

// The blocks as the rule states them: each block's registry built afresh from all node entries
// of the earlier top-level subtrees, then extended in processing order.
std::vector<TopLevelBlock> incremental_rebuilt(const Json& tree) {
    const std::vector<NodeEntry> all = walk_tree(tree);
    std::vector<std::string> tops;
    // The names are taken from the tree and not from the walk, so a top-level value that is not a
    // module would still get its block.
    for (const auto& [name, value] : tree.items()) {
        tops.push_back(name);
    }
    std::vector<TopLevelBlock> blocks;
    for (std::size_t i = 0; i < tops.size(); ++i) {
        std::vector<NodeEntry> frozen;
        std::vector<const NodeEntry*> upcoming;
        for (const NodeEntry& entry : all) {
            // The search covers the names before position i. Finding the entry's top-level name
            // there makes it an earlier owner; for i = 0 the range is empty and nothing is frozen.
            if (std::find(tops.begin(), tops.begin() + static_cast<std::ptrdiff_t>(i),
                          entry.path.front()) != tops.begin() + static_cast<std::ptrdiff_t>(i)) {
                // Copies are added in walk order, and that order decides which earlier module owns
                // a shared id.
                frozen.push_back(entry);
            } else if (entry.path.front() == tops[i]) {
                upcoming.push_back(&entry);
            }
        }
        std::sort(upcoming.begin(), upcoming.end(), [](const NodeEntry* l, const NodeEntry* r) {
            return processing_order_key(l->path) < processing_order_key(r->path);
        });
        // The registry points into `frozen` and, after the additions below, into `all`. Both are
        // complete by now and must not grow while it is in use.
        OwnerRegistry registry = build_first_owner_registry(frozen);
        TopLevelBlock block;
        for (const NodeEntry* entry : upcoming) {
            // Analysis has to come before registration. Otherwise the node would already own its
            // new ids, and they would vanish from its novel list.
            block.nodes.push_back(analyze_node_against_registry(entry->path, entry->ids, registry));
            for (const std::string_view id : entry->ids) {
                // An id that already has an owner keeps it, since try_emplace leaves existing keys
                // alone.
                registry.try_emplace(id, &entry->path);
            }
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Random trees with many shared ids, so that owners move between blocks often.
TEST(Incremental, SameAsRebuildingEachBlocksRegistry) {
    // The fixed seed repeats the same trees on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 random(23);
    for (int round = 0; round < 40; ++round) {
        std::uniform_int_distribution<int> id_pick(0, 25);
        std::uniform_int_distribution<int> count(0, 4);
        // A lambda cannot call itself by name, so it receives itself as `self`. Modules at depths
        // 1 and 2 may have children and those at depth 3 have none.
        const auto module = [&](auto&& self, int depth) -> Json {
            Json value = {{"components", Json::array()}};
            for (int i = count(random); i > 0; --i) {
                value["components"].push_back("id" + std::to_string(id_pick(random)));
            }
            if (depth < 3) {
                Json children = Json::object();
                // Halving a count of 0 to 4 gives at most two children. A name drawn twice
                // replaces the earlier child, so there may be fewer.
                for (int i = count(random) / 2; i > 0; --i) {
                    children["m" + std::to_string(id_pick(random))] = self(self, depth + 1);
                }
                value["children"] = std::move(children);
            }
            return value;
        };
        Json tree = Json::object();
        for (int i = count(random) + 1; i > 0; --i) {
            tree["t" + std::to_string(id_pick(random))] = module(module, 1);
        }
        const auto fast = incremental_by_top_level(tree);
        const auto rebuilt = incremental_rebuilt(tree);
        // The sizes are asserted before the loops because both results are read with the same
        // indexes.
        ASSERT_EQ(fast.size(), rebuilt.size());
        for (std::size_t b = 0; b < fast.size(); ++b) {
            ASSERT_EQ(fast[b].nodes.size(), rebuilt[b].nodes.size());
            for (std::size_t n = 0; n < fast[b].nodes.size(); ++n) {
                const NodeResult& l = fast[b].nodes[n];
                const NodeResult& r = rebuilt[b].nodes[n];
                EXPECT_EQ(l.path, r.path);
                EXPECT_EQ(l.novel_component_ids, r.novel_component_ids);
                // The overlap map names the owner of each duplicate, so a wrong owner shows up
                // here even when the number of duplicates agrees.
                EXPECT_EQ(l.overlap_by_owner_module, r.overlap_by_owner_module) << l.path;
                EXPECT_EQ(l.recommended_fix, r.recommended_fix);
            }
        }
    }
}

TEST(FormatIdList, CapsAndDisplayForms) {
    std::vector<std::string> names;
    // 21 names are one more than the default cap of 20, enough to test both sides of it.
    for (int i = 1; i <= 21; ++i) {
        names.push_back("f/m.py::s" + std::to_string(i));
    }
    const auto ids = [&names](int count) {
        return ComponentIds(names.begin(), names.begin() + count);
    };
    EXPECT_EQ(_format_id_list({}), "_(none)_");
    EXPECT_EQ(_format_id_list({"a/b::c", "a/b::c"}), "`a\\\\b::c`, `a\\\\b::c`");
    // Exactly 20 ids still fit, so no remainder is announced; the 21st is replaced by "(+1 more)".
    EXPECT_EQ(_format_id_list(ids(20)).find("more"), std::string::npos);
    const std::string capped = _format_id_list(ids(21));
    EXPECT_TRUE(capped.ends_with(", `f\\\\m.py::s20` … (+1 more)")) << capped;
    EXPECT_EQ(capped.find("s21"), std::string::npos);
    EXPECT_EQ(_format_id_list(ids(8), 8).find("more"), std::string::npos);
    // Nine ids under a cap of 8 give the text for eight plus the remainder, so the cap limits the
    // ids shown and not the length of the text.
    EXPECT_EQ(_format_id_list(ids(9), 8), _format_id_list(ids(8), 8) + " … (+1 more)");
    EXPECT_EQ(_format_id_list(ids(6), 5), _format_id_list(ids(5), 5) + " … (+1 more)");
    // A cap of zero shows no id but still counts all three, and the remainder keeps its leading
    // space. This differs from an empty list, which has its own "_(none)_" text.
    EXPECT_EQ(_format_id_list(ids(3), 0), " … (+3 more)");
}

}  // namespace
}  // namespace lineage_audit
