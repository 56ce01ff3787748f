// Stand-in for the host updater's graph difference: what changed between the previous and the
// current component graph, as the ownership closure and the stale-mention scan read it, and the
// small host's diff of two graphs.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"

namespace quillmere::be::updater::graph_diff {

struct GraphDiff {
    // Previous id -> new id, in the order found.
    std::vector<std::pair<std::string, std::string>> renamed = {};
    // Ids only in the previous graph.
    std::vector<std::string> deleted = {};
    // Ids whose component was added or whose code changed.
    std::set<std::string> changed_ids = {};
};

// The difference of two graphs. An id only in the previous graph is deleted, one only in the
// current graph added; a deleted and an added component whose non-empty `source_code` is the
// same, and shared by no other deleted or added component, are one component renamed (pairs in
// the previous graph's order). `changed_ids` holds the added ids, the new ids of renames and the
// ids whose `source_code` differs; `deleted` the rest of the previous-only ids, in its order.
GraphDiff diff_graphs(const dependency_analyzer::models::core::ComponentGraph& old_graph,
                      const dependency_analyzer::models::core::ComponentGraph& new_graph);

}  // namespace quillmere::be::updater::graph_diff
