// Stand-in for the host updater's tree repair: placement decisions, the result of repairing the
// module tree, the routing agent's type and three plain placement rules.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/updater/options.hpp"
#include "src/be/updater/tree.hpp"
#include "support/json.hpp"

namespace quillmere::be::updater::tree_repair {

using dependency_analyzer::models::core::ComponentGraph;
using dependency_analyzer::models::core::Node;
using tree::ModulePath;
using tree::OwnerMap;

// The label of placements that the routing agent answered.
inline const std::string RULE_AGENT = "agent";
// Labels of the three plain rules.
inline const std::string RULE_SAME_FILE = "r1";
inline const std::string RULE_DEPENDENCY = "r2";
inline const std::string RULE_SAME_FOLDER = "r3";

// Where one component goes. Held by shared pointer: whoever accepts a decision may relabel its
// `rule` in place, and every holder sees the change.
struct RoutingDecision {
    std::string component_id;
    std::optional<ModulePath> leaf_path = std::nullopt;  // none: no leaf found
    std::string rule = "";
    std::string detail = "";
    bool new_leaf = false;  // the decision proposes a leaf the tree does not have yet

    friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};
using Decision = std::shared_ptr<RoutingDecision>;

struct RepairResult {
    // One decision per added component; one without a leaf path was left without a leaf.
    std::vector<Decision> routing = {};
};

// What the routing agent is told besides the ids, in this order.
struct RoutingContext {
    const support::Json& tree;
    const OwnerMap& owner;
    const ComponentGraph& graph;
    const std::string& purpose;
};

// The routing agent: given the unplaced ids and the context, its answers in order. Called
// synchronously.
using OrphanRouter = std::function<std::vector<Decision>(const std::vector<std::string>& unplaced,
                                                         const RoutingContext& context)>;

// Rules 1 to 3 for one component: the leaf that owns another component of the same file (r1),
// else the owner of its first dependency that has one, in id order (r2), else the leaf that owns
// a component of the same folder (r3). Each rule is one look-up in the owner map; null when none
// places the component.
Decision route_by_rules(const std::string& component_id, const Node& node, const OwnerMap& owners,
                        const ComponentGraph& graph, const options::UpdateOptions& options);

}  // namespace quillmere::be::updater::tree_repair
