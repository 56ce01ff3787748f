/*
 * Answers ownership questions about a module tree. One walk over the tree fills an owner map with
 * look-ups by component, file and folder, all of them indexes into a shared list of leaf paths.
 * Later queries use that map and need no further walk, except node_at, which follows a path
 * through the JSON itself.
 */
#include "src/be/updater/tree.hpp"

#include <utility>

namespace quillmere::be::updater::tree {

using module_tree::is_leaf;

// The pointer refers into `leaves`, so it is valid only while the map lives and that list is not
// changed.
const ModulePath* OwnerMap::find(const std::string& component_id) const {
    const auto found = by_id.find(component_id);
    return found == by_id.end() ? nullptr : &leaves[found->second];
}

// Returns a view into the argument, as folder_of does, so the caller's string must outlive the
// result.
std::string_view file_of(std::string_view component_id) {
    const std::size_t separator = component_id.find("::");
    return separator == std::string_view::npos ? component_id : component_id.substr(0, separator);
}

std::string_view folder_of(std::string_view file_path) {
    const std::size_t slash = file_path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : file_path.substr(0, slash);
}

void iter_nodes(const Json& unit_outline,
                const std::function<void(const ModulePath& path, const Json& entry)>& visit) {
    module_tree::walk_pre_order(unit_outline, visit);
}

OwnerMap owner_map(const Json& unit_outline) {
    OwnerMap owners;
    iter_nodes(unit_outline, [&](const ModulePath& path, const Json& entry) {
        const Json* components = module_tree::components_of(entry);
        if (!is_leaf(entry) || components == nullptr) {
            return;
        }
        // The index this leaf will get if it is kept. The path is pushed only once the leaf owns
        // something; otherwise the next leaf takes the same index, and no look-up refers to it
        // yet.
        const std::size_t leaf = owners.leaves.size();
        bool owns_any = false;
        for (const Json& id : *components) {
            if (!id.is_string()) {
                continue;
            }
            const std::string& component_id = id.get_ref<const std::string&>();
            // The first leaf to list an id keeps it. A repeat is skipped before the file and
            // folder entries, so it cannot claim those for a later leaf either.
            if (!owners.by_id.try_emplace(component_id, leaf).second) {
                continue;
            }
            owns_any = true;
            const std::string_view file = file_of(component_id);
            owners.by_file.try_emplace(std::string(file), leaf);
            owners.by_folder.try_emplace(std::string(folder_of(file)), leaf);
        }
        if (owns_any) {
            owners.leaves.push_back(path);
        }
    });
    return owners;
}

const ModulePath* resolve_owner(const OwnerMap& owners, const std::string& component_id) {
    if (const ModulePath* owner = owners.find(component_id)) {
        return owner;
    }
    const std::size_t separator = component_id.find("::");
    if (separator == std::string::npos) {
        return nullptr;
    }
    // Members resolve through their class: drop the last ".member" of the name part, again and
    // again, while the name part still holds a dot.
    std::string candidate = component_id;
    // The bound keeps the cut inside the name part, away from dots in the file name. For
    // "f.py::C.D.m" the separator is at 4; "f.py::C.D" and "f.py::C" are tried, then the last dot
    // is at 1, not above 6, and the loop ends.
    for (std::size_t dot = candidate.rfind('.'); dot != std::string::npos && dot > separator + 2;
         dot = candidate.rfind('.')) {
        candidate.resize(dot);
        if (const ModulePath* owner = owners.find(candidate)) {
            return owner;
        }
    }
    return nullptr;
}

// Finds inner modules as well as leaves. An empty path gives null, because no entry is ever
// reached.
const Json* node_at(const Json& unit_outline, const ModulePath& leaf_path) {
    const Json* level = &unit_outline;
    const Json* entry = nullptr;
    for (const std::string& name : leaf_path) {
        if (!level->is_object()) {
            return nullptr;
        }
        const auto found = level->find(name);
        if (found == level->end()) {
            return nullptr;
        }
        entry = &*found;
        if (!entry->is_object()) {
            level = entry;  // a further name finds nothing below a non-object entry
            continue;
        }
        const auto children = entry->find("children");
        level = children == entry->end() ? nullptr : &*children;
        if (level == nullptr) {
            // Stands in for missing children so that a further name finds nothing. It is static
            // because `level` still points to it in the next round.
            static const Json no_children = Json::object();
            level = &no_children;
        }
    }
    return entry;
}

}  // namespace quillmere::be::updater::tree
