// Stand-in for the host updater's graph difference: what changed between the previous and the
// current component graph, as the ownership closure and the stale-mention scan read it.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::be::updater::graph_diff {

struct GraphDiff {
    // Previous id -> new id, in the order found.
    std::vector<std::pair<std::string, std::string>> renamed = {};
    // Ids only in the previous graph.
    std::vector<std::string> deleted = {};
    // Ids whose component was added or whose code changed.
    std::set<std::string> changed_ids = {};
};

}  // namespace quillmere::be::updater::graph_diff
