/*
 * Checks how a component id finds the leaf of the module tree that answers for it. The tree
 * helpers build an owner map and look ids up in it; route_by_rules tries rules r1 to r3 for an id
 * without an owner; close_ownership collects the changed ids that no leaf owns, applies the rules,
 * and offers the current ids still unplaced to a routing agent. Deleted ids are judged against the
 * old tree and graph instead. Here a lambda plays the agent, and decisions are shared pointers, so
 * a relabelled answer is seen by whoever holds it.
 */
#include "src/be/updater/ownership.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/logging.hpp"

namespace {

namespace own = quillmere::be::updater::ownership;
namespace tree = quillmere::be::updater::tree;
namespace repair = quillmere::be::updater::tree_repair;
namespace core = quillmere::be::dependency_analyzer::models::core;
using quillmere::be::updater::graph_diff::GraphDiff;
using quillmere::be::updater::options::UpdateOptions;
using quillmere::support::Json;
using quillmere::support::loads;
using quillmere::support::LogCapture;
using quillmere::support::LogLevel;
using Ids = std::vector<std::string>;
using tree::ModulePath;

// The leaves in walk order are core/io, core/net and docs. A missing children key (io) and an
// empty one (net) both make a leaf. The parent's component and the number 7 are there to be
// ignored, which leaves four owned ids.
const Json NEW_TREE = loads(R"({
    "core": {"components": ["ignored::Parent"], "children": {
        "io": {"components": ["src/io.py::Reader", "src/io.py::Writer"]},
        "net": {"components": ["lib/net.py::Socket"], "children": {}}
    }},
    "docs": {"components": ["README.md", 7]}
})");
// The one leaf, legacy, owns a component of old/keep.py, a file that NEW_TREE does not mention, so
// a deleted component of that file can be placed only by looking in this tree.
const Json OLD_TREE =
    loads(R"({"legacy": {"components": ["old/keep.py::K", "src/io.py::Writer"]}})");

// Fills in just the id and the dependencies of a node; a repeated id replaces the earlier node.
core::ComponentGraph graph_of(
    const std::vector<std::pair<std::string, std::set<std::string>>>& nodes) {
    core::ComponentGraph graph;
    for (const auto& [id, depends_on] : nodes) {
        graph.insert_or_assign(id, core::Node{.id = id, .depends_on = depends_on});
    }
    return graph;
}

// Builds a decision as an agent would return it. No leaf means the agent found no place, and
// new_leaf marks a proposal for a leaf the tree does not have yet. The rule "asked" is a label of
// the test's own, so a later relabelling can be seen. A new object is made per call, which lets
// tests tell equal answers apart by pointer.
repair::Decision answer(const std::string& id, std::optional<ModulePath> leaf,
                        bool new_leaf = false) {
    return std::make_shared<repair::RoutingDecision>(
        repair::RoutingDecision{id, std::move(leaf), "asked", "from the agent", new_leaf});
}

// Returns the ids in the order of the adoptions and checks on the way that the key of an entry
// agrees with the id inside its decision.
Ids ids_of(const own::Adoptions& adoptions) {
    Ids ids;
    for (const auto& [id, adoption] : adoptions) {
        EXPECT_EQ(id, adoption.component_id());
        ids.push_back(id);
    }
    return ids;
}

TEST(UpdaterTree, OwnersNodesAndWalk) {
    const tree::OwnerMap owners = tree::owner_map(NEW_TREE);
    // Only leaves own; a parent's components and non-text ids do not count.
    EXPECT_EQ(owners.size(), 4u);
    EXPECT_EQ(owners.find("ignored::Parent"), nullptr);
    const std::vector<std::pair<std::string, const ModulePath*>> owned = {
        {"src/io.py::Reader", &owners.leaves[0]},
        {"src/io.py::Reader.read.inner", &owners.leaves[0]},  // through its class
        {"lib/net.py::Socket", &owners.leaves[1]},
        {"README.md", &owners.leaves[2]},
        {"src/io.py::Unknown", nullptr},
        {"src/io.py", nullptr},
    };
    // resolve_owner returns a pointer into owners.leaves, so addresses are compared and the map
    // has to outlive the result. An unknown class in an owned file gets nullptr: placing by file
    // is left to rule r1.
    for (const auto& [id, leaf] : owned) {
        EXPECT_EQ(tree::resolve_owner(owners, id), leaf) << id;
    }
    EXPECT_EQ(owners.leaves[0], (ModulePath{"core", "io"}));
    EXPECT_EQ(owners.leaves[1], (ModulePath{"core", "net"}));

    // The address is compared because node_at hands out the node inside the tree, not a copy of
    // it.
    EXPECT_EQ(tree::node_at(NEW_TREE, {"core", "io"}), &NEW_TREE["core"]["children"]["io"]);
    EXPECT_EQ(tree::node_at(NEW_TREE, {"core", "nothing"}), nullptr);
    // docs is a leaf without children, so a path leading below it ends in nullptr rather than an
    // exception.
    EXPECT_EQ(tree::node_at(NEW_TREE, {"docs", "below"}), nullptr);

    std::vector<ModulePath> walked;
    tree::iter_nodes(NEW_TREE,
                     [&](const ModulePath& path, const Json&) { walked.push_back(path); });
    // A parent is visited before its children, and its whole subtree before the next sibling.
    EXPECT_EQ(walked,
              (std::vector<ModulePath>{{"core"}, {"core", "io"}, {"core", "net"}, {"docs"}}));
}

TEST(UpdaterTreeRepair, PlainRules) {
    const tree::OwnerMap owners = tree::owner_map(NEW_TREE);
    const core::ComponentGraph graph;
    const UpdateOptions options;
    const auto route = [&](const std::string& id, std::set<std::string> depends_on = {}) {
        return repair::route_by_rules(id, core::Node{.id = id, .depends_on = depends_on}, owners,
                                      graph, options);
    };
    // This id qualifies for two rules: its file belongs to core/io and its dependency to core/net.
    // The file rule comes first and wins.
    const auto same_file = route("src/io.py::New", {"lib/net.py::Socket"});
    ASSERT_TRUE(same_file);
    EXPECT_EQ(same_file->rule, "r1");
    EXPECT_EQ(same_file->leaf_path, (ModulePath{"core", "io"}));
    // The dependency without an owner does not block r2; the other one resolves through its class
    // Socket to core/net.
    const auto dependency = route("tools/t.py::T", {"x::Unowned", "lib/net.py::Socket.send"});
    ASSERT_TRUE(dependency);
    EXPECT_EQ(dependency->rule, "r2");
    EXPECT_EQ(dependency->leaf_path, (ModulePath{"core", "net"}));
    // With no owned component in the same file and no dependencies, the folder is all that is
    // left: lib also holds the owned lib/net.py::Socket.
    const auto folder = route("lib/new.py::N");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->rule, "r3");
    EXPECT_EQ(folder->detail, "same folder lib");
    // Nothing in tools has an owner and there are no dependencies, so no rule answers and the
    // result is null.
    EXPECT_EQ(route("tools/t.py::T"), nullptr);
}

TEST(Ownership, CandidatesAreUntrackedChangedIds) {
    const tree::OwnerMap old_owner = tree::owner_map(OLD_TREE);
    const tree::OwnerMap new_owner = tree::owner_map(NEW_TREE);
    // b::Added is both deleted and changed but must be listed once. K.m and Reader.read drop out
    // because their classes are owned, the first in the old tree and the second in the new one.
    const GraphDiff diff{
        .deleted = {"old/keep.py::K.m", "z::Gone", "b::Added"},
        .changed_ids = {"src/io.py::Reader.read", "b::Added", "a::New", "left::Out"}};
    // An id that the repair already left without a leaf is dropped from the candidates, whereas
    // a::New, which was routed to docs, stays one.
    const repair::RepairResult result{
        .routing = {answer("left::Out", std::nullopt), answer("a::New", ModulePath{"docs"})}};
    EXPECT_EQ(own::untracked_changed(diff, old_owner, new_owner, &result),
              (Ids{"a::New", "b::Added", "z::Gone"}));
    // Without a repair result left::Out counts again. The ids come back sorted, not in the order
    // of the diff.
    EXPECT_EQ(own::untracked_changed(diff, old_owner, new_owner, nullptr),
              (Ids{"a::New", "b::Added", "left::Out", "z::Gone"}));
}

TEST(Ownership, RulesThenTheRoutingAgent) {
    // Helper and Other sit in src/io.py, which core/io owns, so r1 places them. No rule fits the
    // two tools files, and they go on to the router.
    const auto new_graph = graph_of({{"src/io.py::Helper", {}},
                                     {"src/io.py::Other", {}},
                                     {"tools/x.py::X", {}},
                                     {"tools/y.py::Y", {}}});
    const auto old_graph = graph_of({{"src/io.py::Helper", {}}, {"gone/g.py::G", {}}});
    const GraphDiff diff{
        .deleted = {"gone/g.py::G", "nowhere::N"},
        .changed_ids = {"tools/y.py::Y", "tools/x.py::X", "src/io.py::Other", "src/io.py::Helper"}};
    const repair::Decision accepted = answer("tools/x.py::X", ModulePath{"core", "net"});
    int calls = 0;
    const repair::OrphanRouter router = [&](const Ids& unplaced,
                                            const repair::RoutingContext& context) {
        ++calls;
        // The router gets all unplaced ids in one call, sorted, although the diff names Y before
        // X.
        EXPECT_EQ(unplaced, (Ids{"tools/x.py::X", "tools/y.py::Y"}));
        EXPECT_EQ(&context.tree, &NEW_TREE);
        EXPECT_EQ(&context.graph, &new_graph);
        EXPECT_EQ(context.owner.size(), 4u);
        EXPECT_EQ(context.purpose, "ownership");
        // The first usable answer for an id that was asked about wins. The answer with the missing
        // leaf does not use up X's turn, so the one after it is taken and the later docs answer is
        // ignored. Y ends up unplaced, since neither a proposed new leaf nor an empty answer
        // adopts anything.
        return std::vector<repair::Decision>{
            answer("unasked::Z", ModulePath{"core", "net"}),
            answer("tools/x.py::X", ModulePath{"core", "missing"}),  // no such leaf: skipped
            accepted,
            answer("tools/x.py::X", ModulePath{"docs"}),               // second answer
            answer("tools/y.py::Y", ModulePath{"core", "net"}, true),  // proposes a leaf
            answer("tools/y.py::Y", std::nullopt),
        };
    };
    const UpdateOptions options;
    LogCapture log;
    const own::Adoptions adopted =
        own::close_ownership({diff, OLD_TREE, NEW_TREE, old_graph, new_graph, options, router});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ids_of(adopted), (Ids{"src/io.py::Helper", "src/io.py::Other", "tools/x.py::X"}));
    EXPECT_EQ(adopted[0].second.rule(), "r1");
    EXPECT_EQ(adopted[2].second.decision, accepted);  // the answer itself, relabelled in place
    // answer() had set this to "asked". The change is visible here because the adoption holds the
    // same object the router returned.
    EXPECT_EQ(accepted->rule, repair::RULE_AGENT);
    EXPECT_EQ(adopted[2].second.to_dict(), loads(R"({"component_id": "tools/x.py::X",
        "rule": "agent", "leaf_path": ["core", "net"], "detail": "from the agent",
        "deleted": false})"));
    // The six are four changed and two deleted ids. Two go by r1 and one by the agent, which
    // leaves Y, G and N. Comparing the whole list also proves that there was just one info
    // message.
    EXPECT_EQ(log.messages(LogLevel::info),
              Ids{"Ownership closure: 6 untracked changed, 3 adopted {'r1': 2, 'agent': 1}, "
                  "3 left as context"});
}

TEST(Ownership, DeletedComponentsAreJudgedOnThePreviousSide) {
    // Gone shares old/keep.py with K, so r1 places it in legacy. Nothing in the old tree is near
    // zz/none.py, so Lost stays unplaced.
    const auto old_graph = graph_of({{"old/keep.py::Gone", {}}, {"zz/none.py::Lost", {}}});
    const core::ComponentGraph new_graph;
    const GraphDiff diff{.deleted = {"old/keep.py::Gone", "zz/none.py::Lost"}};
    bool asked = false;
    const repair::OrphanRouter router = [&](const Ids&, const repair::RoutingContext&) {
        asked = true;
        return std::vector<repair::Decision>{};
    };
    const own::Adoptions adopted = own::close_ownership(
        {diff, OLD_TREE, NEW_TREE, old_graph, new_graph, UpdateOptions{}, router});
    ASSERT_EQ(ids_of(adopted), Ids{"old/keep.py::Gone"});
    EXPECT_TRUE(adopted[0].second.deleted);
    EXPECT_EQ(adopted[0].second.leaf_path(), ModulePath{"legacy"});
    EXPECT_FALSE(asked);  // a deleted component that no rule places is never offered
}

TEST(Ownership, WhenNothingIsDone) {
    const auto graph = graph_of({{"tools/x.py::X", {}}});
    const GraphDiff diff{.changed_ids = {"tools/x.py::X"}};
    int calls = 0;
    // This router would place the component if asked, so empty adoptions and a count of zero prove
    // that it was not called.
    const repair::OrphanRouter router = [&](const Ids&, const repair::RoutingContext&) {
        ++calls;
        return std::vector<repair::Decision>{answer("tools/x.py::X", ModulePath{"docs"})};
    };
    LogCapture log;
    // Rung "1" switches use_ownership_closure off, so even a diff with a candidate gives no
    // adoptions and no summary.
    EXPECT_TRUE(own::close_ownership(
                    {diff, OLD_TREE, NEW_TREE, graph, graph, UpdateOptions::from_rung("1"), router})
                    .empty());
    // Here the closure is on, but the changed id already has an owner in the new tree.
    EXPECT_TRUE(own::close_ownership({GraphDiff{.changed_ids = {"src/io.py::Reader"}}, OLD_TREE,
                                      NEW_TREE, graph, graph, UpdateOptions{}, router})
                    .empty());
    EXPECT_TRUE(log.messages().empty());  // no candidates: no summary line

    // The agent can be absent in two ways, by its switch or by a missing router. Either way the
    // candidate is still counted and the summary is logged, here with nothing adopted.
    const auto no_agent = UpdateOptions::from_rung("3", {{"use_routing_agent", false}});
    EXPECT_TRUE(
        own::close_ownership({diff, OLD_TREE, NEW_TREE, graph, graph, no_agent, router}).empty());
    EXPECT_TRUE(
        own::close_ownership({diff, OLD_TREE, NEW_TREE, graph, graph, UpdateOptions{}}).empty());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log.messages().back(),
              "Ownership closure: 1 untracked changed, 0 adopted {}, 1 left as context");
}

TEST(Ownership, AdoptionRecord) {
    const own::Adoption placed{answer("a::A", ModulePath{"x", "y"}), true};
    EXPECT_EQ(own::repr(placed),
              "Adoption(decision=RoutingDecision(component_id='a::A', leaf_path=('x', 'y'), "
              "rule='asked', detail='from the agent', new_leaf=False), deleted=True)");
    // The two sides hold separately built decisions, so equality goes by their content and not by
    // pointer; the deleted flag counts too.
    EXPECT_EQ(placed, (own::Adoption{answer("a::A", ModulePath{"x", "y"}), true}));
    EXPECT_NE(placed, (own::Adoption{answer("a::A", ModulePath{"x", "y"}), false}));
    EXPECT_EQ(placed.to_dict().dump(),
              R"({"component_id":"a::A","rule":"asked","leaf_path":["x","y"],)"
              R"("detail":"from the agent","deleted":true})");
    // An adoption can be built around a decision without a leaf, but reading its path or writing
    // it out throws std::logic_error, so test for a leaf first.
    const own::Adoption unplaced{answer("b::B", std::nullopt)};
    EXPECT_THROW(unplaced.leaf_path(), std::logic_error);
    EXPECT_THROW(unplaced.to_dict(), std::logic_error);
}

}  // namespace
