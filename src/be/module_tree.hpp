// The module tree as every module above support reads it: a mapping of module names to entries,
// each entry a mapping that may hold "components" (a list of component ids) and "children" (the
// next level, in the same form). Key order is the tree's order.
//
// One rule decides where the tree goes on: an entry whose "children" is missing, not a mapping or
// empty is a leaf. Walks keep their own stack, so a tree read from disk may nest deeper than the
// call stack allows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace quillmere::be::module_tree {

using support::Json;

// A module's names from the top level of the tree down to the module.
using ModulePath = std::vector<std::string>;

// The entry's "children" mapping; null when the entry is not a mapping or its "children" is
// missing or not a mapping. An empty mapping is returned as it stands.
const Json* children_of(const Json& entry);

// True when the entry has no children to walk into: "children" missing, not a mapping or empty
// (an entry that is not a mapping is a leaf too).
bool is_leaf(const Json& entry);

// The entry's "components" list; null when the entry is not a mapping or its "components" is
// missing or not a list.
const Json* components_of(const Json& entry);

using Visit = std::function<void(const ModulePath& path, const Json& entry)>;

// Every entry of the level and below, each before its children, siblings in tree order; `path`
// is `parent` followed by the names down to the entry. Entries that are not mappings are visited
// as leaves. Nothing happens when the level is not a mapping.
void walk_pre_order(const Json& level, const Visit& visit, const ModulePath& parent = {});

// The same entries with each one's children before it (leaf first), siblings in tree order.
void walk_leaf_first(const Json& level, const Visit& visit, const ModulePath& parent = {});

}  // namespace quillmere::be::module_tree
