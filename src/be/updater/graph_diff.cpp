/*
 * Compares two component graphs by id and source text and sorts the differences into changed,
 * renamed and deleted. Ids missing on one side are collected first, then paired through a table
 * keyed by source text, so a rename is recognised only when exactly one gone and one added
 * component share the same non-empty text.
 */
#include "src/be/updater/graph_diff.hpp"

#include <string_view>
#include <unordered_map>

namespace quillmere::be::updater::graph_diff {

using dependency_analyzer::models::core::ComponentGraph;

GraphDiff diff_graphs(const ComponentGraph& old_graph, const ComponentGraph& new_graph) {
    std::vector<std::string> gone;
    std::vector<std::string> added;
    GraphDiff diff;
    for (const auto& [id, node] : old_graph) {
        const auto* current = new_graph.find(id);
        if (current == nullptr) {
            gone.push_back(id);
        } else if (current->source_code != node.source_code) {
            diff.changed_ids.insert(id);
        }
    }
    for (const auto& [id, node] : new_graph) {
        if (!old_graph.contains(id)) {
            added.push_back(id);
        }
    }

    // Source text -> how many gone and added components carry it, and the added one's id.
    struct Bearers {
        int gone = 0;
        int added = 0;
        std::string added_id;
    };
    // Keys are views into the source texts of both graphs, which outlive this table.
    std::unordered_map<std::string_view, Bearers> by_source;
    for (const std::string& id : gone) {
        const std::string& source = old_graph.find(id)->source_code;
        if (!source.empty()) {
            ++by_source[source].gone;
        }
    }
    for (const std::string& id : added) {
        const std::string& source = new_graph.find(id)->source_code;
        if (!source.empty()) {
            Bearers& bearers = by_source[source];
            ++bearers.added;
            bearers.added_id = id;
        }
    }
    for (const std::string& id : gone) {
        const auto found = by_source.find(old_graph.find(id)->source_code);
        // One gone id whose text reappears under two added ids has added == 2 and is listed as
        // deleted. Empty sources were never entered, so they end up there too.
        if (found != by_source.end() && found->second.gone == 1 && found->second.added == 1) {
            diff.renamed.emplace_back(id, found->second.added_id);
        } else {
            diff.deleted.push_back(id);
        }
    }
    // The new id of a rename is also in added, so it counts as changed although its code is the
    // same.
    for (const std::string& id : added) {
        diff.changed_ids.insert(id);
    }
    return diff;
}

}  // namespace quillmere::be::updater::graph_diff
