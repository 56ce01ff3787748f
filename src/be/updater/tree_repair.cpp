/*
 * Places a component by trying three rules from the closest relation to the loosest and stopping
 * at the first hit. The rules work purely from the owner map and the node's dependencies, and they
 * change neither.
 */
#include "src/be/updater/tree_repair.hpp"

namespace quillmere::be::updater::tree_repair {

namespace {

// Makes a new decision for each placement, so relabelling one leaves others alone. The leaf comes
// from the owner map, hence new_leaf is false.
Decision placed(const std::string& component_id, const ModulePath& leaf, const std::string& rule,
                std::string detail) {
    return std::make_shared<RoutingDecision>(
        RoutingDecision{component_id, leaf, rule, std::move(detail), false});
}

const ModulePath* leaf_of(const OwnerMap& owners,
                          const std::unordered_map<std::string, std::size_t>& index,
                          std::string_view key) {
    const auto found = index.find(std::string(key));
    return found == index.end() ? nullptr : &owners.leaves[found->second];
}

}  // namespace

Decision route_by_rules(const std::string& component_id, const Node& node, const OwnerMap& owners,
                        const ComponentGraph& /*graph*/,
                        const options::UpdateOptions& /*options*/) {
    const std::string_view file = tree::file_of(component_id);
    if (const ModulePath* leaf = leaf_of(owners, owners.by_file, file)) {
        return placed(component_id, *leaf, RULE_SAME_FILE, "same file " + std::string(file));
    }
    // The order of depends_on settles which owner wins. A dependency on a method also counts when
    // only its class is owned.
    for (const std::string& dependency : node.depends_on) {
        if (const ModulePath* leaf = tree::resolve_owner(owners, dependency)) {
            return placed(component_id, *leaf, RULE_DEPENDENCY, "depends on " + dependency);
        }
    }
    // For a file at the root the folder is empty, which still matches other owned files at the
    // root.
    const std::string_view folder = tree::folder_of(file);
    if (const ModulePath* leaf = leaf_of(owners, owners.by_folder, folder)) {
        return placed(component_id, *leaf, RULE_SAME_FOLDER, "same folder " + std::string(folder));
    }
    return nullptr;
}

}  // namespace quillmere::be::updater::tree_repair
