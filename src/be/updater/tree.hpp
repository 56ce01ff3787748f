// Stand-in for the host updater's module-tree helpers: who owns a component (owner map), the node
// at a leaf path, and a walk over all modules.
//
// A module tree is a JSON object: module name -> entry; an entry may hold `components` (a list of
// component ids) and `children` (a module tree). A leaf is an entry whose `children` is missing or
// not a non-empty object.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/be/module_tree.hpp"
#include "support/json.hpp"

namespace quillmere::be::updater::tree {

using support::Json;

// Module names from the top level down.
using module_tree::ModulePath;

// Component id -> path of the leaf that lists it (the first such leaf in walk order). Alongside,
// the first owning leaf of each file and of each folder of the owned ids, so that placement
// rules answer "who owns something beside it" with one look-up.
struct OwnerMap {
    std::vector<ModulePath> leaves;                          // owning leaves, in walk order
    std::unordered_map<std::string, std::size_t> by_id;      // component id -> leaf index
    std::unordered_map<std::string, std::size_t> by_file;    // file part of an id -> leaf index
    std::unordered_map<std::string, std::size_t> by_folder;  // folder of that file -> leaf index

    const ModulePath* find(const std::string& component_id) const;
    std::size_t size() const { return by_id.size(); }
};

// The file part of a component id ("src/a.py" of "src/a.py::C.m"; the whole id without "::").
std::string_view file_of(std::string_view component_id);
// The folder of that file ("src" of "src/a.py"; "" at the repository root).
std::string_view folder_of(std::string_view file_path);

OwnerMap owner_map(const Json& unit_outline);
// The owner of the id, or of the class it is a member of ("f.py::C.m" through "f.py::C", outer
// classes after that); null when none owns it.
const ModulePath* resolve_owner(const OwnerMap& owners, const std::string& component_id);
// The entry at that path, or null.
const Json* node_at(const Json& unit_outline, const ModulePath& leaf_path);
// Every module, parents before their children, keys in document order. The visitor gets the
// module's path (never empty) and its entry.
void iter_nodes(const Json& unit_outline,
                const std::function<void(const ModulePath& path, const Json& entry)>& visit);

}  // namespace quillmere::be::updater::tree
