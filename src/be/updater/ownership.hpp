// Owners for changed or deleted components that no leaf module tracks, so that the update can
// still route their change to a page: the placement rules first, then, for components that still
// exist, the routing agent, whose answer counts only when it names a leaf the tree already has.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/updater/graph_diff.hpp"
#include "src/be/updater/options.hpp"
#include "src/be/updater/tree.hpp"
#include "src/be/updater/tree_repair.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"

namespace quillmere::be::updater::ownership {

using dependency_analyzer::models::core::ComponentGraph;
using graph_diff::GraphDiff;
using options::UpdateOptions;
using tree::ModulePath;
using tree::OwnerMap;
using tree_repair::Decision;
using tree_repair::OrphanRouter;
using tree_repair::RepairResult;

// The `purpose` the routing agent is told.
inline const std::string PURPOSE_OWNERSHIP = "ownership";

// The logger named "quillmere.src.be.updater.ownership".
const support::Logger& logger();

// Effective owner of one changed component that no leaf tracks.
struct Adoption {
    Decision decision;
    bool deleted = false;  // the component exists only in the previous graph

    const std::string& component_id() const { return decision->component_id; }
    // std::logic_error when the decision has no leaf path: adoptions are made only of placed
    // decisions, so this is a programming error.
    const ModulePath& leaf_path() const;
    const std::string& rule() const { return decision->rule; }
    // component_id, rule, leaf_path (a list), detail, deleted.
    support::Json to_dict() const;

    friend bool operator==(const Adoption& left, const Adoption& right);
};

// "Adoption(decision=RoutingDecision(...), deleted=False)".
std::string repr(const Adoption& adoption);

// Component id -> adoption, in insertion order: the rule adoptions in ascending id order, then
// the routing agent's in the order of its answers.
using Adoptions = std::vector<std::pair<std::string, Adoption>>;

// The changed or deleted ids (ascending, each once) that neither owner map resolves, less the
// added ids that the repair left without a leaf. `repair` may be null.
std::vector<std::string> untracked_changed(const GraphDiff& diff, const OwnerMap& old_owner,
                                           const OwnerMap& new_owner, const RepairResult* repair);

struct CloseOwnershipArgs {
    const GraphDiff& diff;
    const support::Json& old_tree;
    const support::Json& new_tree;
    const ComponentGraph& old_graph;
    const ComponentGraph& new_graph;
    const UpdateOptions& opts;
    OrphanRouter route_orphans = nullptr;  // the routing agent, or none
    const RepairResult* repair = nullptr;
};

// An owner for every untracked changed component that rules 1 to 3, or the routing agent, can
// place. Nothing when `use_ownership_closure` is off. Logs one summary line when there were
// candidates. Accepted agent answers get RULE_AGENT written into their own `rule`.
Adoptions close_ownership(const CloseOwnershipArgs& args);

}  // namespace quillmere::be::updater::ownership
