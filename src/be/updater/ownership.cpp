/*
 * Finds an owning leaf for changed or deleted components that neither the old nor the new tree
 * resolves. Candidates come from the graph diff as a sorted list, go through the placement rules
 * one by one, and the live ones that no rule places are handed to the routing agent in a single
 * batch. Both kinds of result end up in one list, which is summarised in the log and returned.
 * Decisions stay behind shared pointers all the way, so a label written here is seen by whoever
 * else holds the same decision.
 */
#include "src/be/updater/ownership.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "support/text.hpp"

namespace quillmere::be::updater::ownership {

namespace {

using dependency_analyzer::models::core::Node;
using tree_repair::RoutingDecision;

// A tuple of names as Python writes it: ('a', 'b'), ('a',), ().
std::string leaf_repr(const std::optional<ModulePath>& leaf) {
    // An absent path and an empty one print differently: None for the first, () for the second.
    if (!leaf) {
        return "None";
    }
    std::string text = "(";
    for (std::size_t i = 0; i < leaf->size(); ++i) {
        text += (i == 0 ? "" : ", ") + support::py_repr((*leaf)[i]);
    }
    return text + (leaf->size() == 1 ? ",)" : ")");
}

std::string decision_repr(const RoutingDecision& decision) {
    return "RoutingDecision(component_id=" + support::py_repr(decision.component_id) +
           ", leaf_path=" + leaf_repr(decision.leaf_path) +
           ", rule=" + support::py_repr(decision.rule) +
           ", detail=" + support::py_repr(decision.detail) +
           ", new_leaf=" + (decision.new_leaf ? "True" : "False") + ")";
}

}  // namespace

const support::Logger& logger() {
    static const support::Logger& named = support::get_logger("quillmere.src.be.updater.ownership");
    return named;
}

// The decision pointer itself must be set; what is tested here is the path inside it. The
// reference points into the shared decision and lives as long as that does.
const ModulePath& Adoption::leaf_path() const {
    if (!decision->leaf_path) {
        throw std::logic_error("adoption of " + decision->component_id + " has no leaf path");
    }
    return *decision->leaf_path;
}

// Goes through leaf_path(), so an adoption without a path throws instead of being written with an
// empty list.
support::Json Adoption::to_dict() const {
    support::Json leaf = support::Json::array();
    for (const std::string& name : leaf_path()) {
        leaf.push_back(name);
    }
    return support::Json{{"component_id", component_id()},
                         {"rule", rule()},
                         {"leaf_path", std::move(leaf)},
                         {"detail", decision->detail},
                         {"deleted", deleted}};
}

// Compares decisions by content, with pointer identity as a shortcut that also makes two null
// decisions equal. One null against one set decision is unequal.
bool operator==(const Adoption& left, const Adoption& right) {
    const bool same_decision =
        left.decision == right.decision ||
        (left.decision && right.decision && *left.decision == *right.decision);
    return same_decision && left.deleted == right.deleted;
}

std::string repr(const Adoption& adoption) {
    return "Adoption(decision=" +
           (adoption.decision ? decision_repr(*adoption.decision) : std::string("None")) +
           ", deleted=" + (adoption.deleted ? "True" : "False") + ")";
}

std::vector<std::string> untracked_changed(const GraphDiff& diff, const OwnerMap& old_owner,
                                           const OwnerMap& new_owner, const RepairResult* repair) {
    // Ids that the repair already looked at and could not place; keeping them out stops them from
    // being routed a second time here.
    std::unordered_set<std::string> left_out;
    if (repair != nullptr) {
        for (const Decision& decision : repair->routing) {
            if (!decision->leaf_path) {
                left_out.insert(decision->component_id);
            }
        }
    }
    std::vector<std::string> candidates(diff.changed_ids.begin(), diff.changed_ids.end());
    candidates.insert(candidates.end(), diff.deleted.begin(), diff.deleted.end());
    // std::unique drops only adjacent equals, so the sort has to come first: changed {b, a} plus
    // deleted {a} becomes a, a, b and then a, b. The same order later decides the order of rule
    // adoptions and of the ids the agent gets.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    std::vector<std::string> untracked;
    for (std::string& id : candidates) {
        // resolve_owner also tries enclosing classes, so a changed method counts as tracked when
        // just its class is listed in a leaf.
        if (left_out.count(id) != 0 || tree::resolve_owner(new_owner, id) != nullptr ||
            tree::resolve_owner(old_owner, id) != nullptr) {
            continue;
        }
        untracked.push_back(std::move(id));
    }
    return untracked;
}

Adoptions close_ownership(const CloseOwnershipArgs& args) {
    if (!support::py_truth(args.opts.use_ownership_closure)) {
        return {};
    }
    const OwnerMap old_owner = tree::owner_map(args.old_tree);
    const OwnerMap new_owner = tree::owner_map(args.new_tree);
    const std::vector<std::string> candidates =
        untracked_changed(args.diff, old_owner, new_owner, args.repair);
    if (candidates.empty()) {
        return {};
    }

    Adoptions adopted;
    std::unordered_set<std::string> adopted_ids;
    std::vector<std::string> unplaced;
    for (const std::string& id : candidates) {
        // The graphs decide this, not the diff: an id present in both counts as live. A deleted
        // component is placed with the old graph and old owners, because its node exists only
        // there, and its leaf path is therefore one from the old tree.
        const bool deleted = !args.new_graph.contains(id) && args.old_graph.contains(id);
        const ComponentGraph& graph = deleted ? args.old_graph : args.new_graph;
        const OwnerMap& owners = deleted ? old_owner : new_owner;
        const Node* node = graph.find(id);
        // An id in neither graph ends up here with deleted false. It has no node to route by and
        // stays among the unadopted in the log line.
        if (node == nullptr) {
            continue;
        }
        Decision decision = tree_repair::route_by_rules(id, *node, owners, graph, args.opts);
        if (!decision) {
            // The agent is shown only the new tree and graph, so a deleted component that no rule
            // places is dropped, not asked about.
            if (!deleted) {
                unplaced.push_back(id);
            }
            continue;
        }
        adopted_ids.insert(id);
        adopted.emplace_back(id, Adoption{std::move(decision), deleted});
    }

    // An empty std::function throws when called, hence the test of route_orphans before the call.
    if (!unplaced.empty() && args.route_orphans && support::py_truth(args.opts.use_routing_agent)) {
        const tree_repair::RoutingContext context{args.new_tree, new_owner, args.new_graph,
                                                  PURPOSE_OWNERSHIP};
        const std::unordered_set<std::string> asked(unplaced.begin(), unplaced.end());
        for (const Decision& answer : args.route_orphans(unplaced, context)) {
            // The null test must come first because the later ones dereference the answer. What
            // remains has to concern an id that was asked about, be the first accepted answer for
            // it, and name a path that exists in the new tree; an empty path fails too, since
            // node_at finds nothing for it.
            if (!answer || asked.count(answer->component_id) == 0 ||
                adopted_ids.count(answer->component_id) != 0 || !answer->leaf_path ||
                answer->new_leaf || tree::node_at(args.new_tree, *answer->leaf_path) == nullptr) {
                continue;
            }
            answer->rule = tree_repair::RULE_AGENT;
            adopted_ids.insert(answer->component_id);
            adopted.emplace_back(answer->component_id, Adoption{answer, false});
        }
    }

    // Per-rule counts in the order the labels first occur, written as Python writes a dict.
    std::vector<std::pair<std::string, long long>> per_rule;
    // A linear search over a vector keeps first-seen order, which an unordered map would lose:
    // rules r1, r3, r1 give r1 a count of 2, followed by r3 with 1.
    for (const auto& [id, adoption] : adopted) {
        auto found = std::find_if(per_rule.begin(), per_rule.end(), [&](const auto& entry) {
            return entry.first == adoption.rule();
        });
        if (found == per_rule.end()) {
            per_rule.emplace_back(adoption.rule(), 1);
        } else {
            ++found->second;
        }
    }
    std::string rules_text = "{";
    for (std::size_t i = 0; i < per_rule.size(); ++i) {
        rules_text += (i == 0 ? "" : ", ") + support::py_repr(per_rule[i].first) + ": " +
                      std::to_string(per_rule[i].second);
    }
    rules_text += "}";
    // Candidates are unique and each is adopted at most once, so the last figure cannot go
    // negative.
    logger().info(
        "Ownership closure: %d untracked changed, %d adopted %s, %d left as context",
        candidates.size(), adopted.size(), rules_text,
        static_cast<long long>(candidates.size()) - static_cast<long long>(adopted.size()));
    return adopted;
}

}  // namespace quillmere::be::updater::ownership
