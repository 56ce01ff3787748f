/*
 * Walks a JSON tree of nested modules, calling a visitor with each entry and the path of keys
 * leading to it. Both public walks share one loop that keeps its own stack of open levels instead
 * of recursing, and differ only in whether an entry is visited before or after its children. The
 * accessors return null for a missing or wrongly typed field, so malformed entries are walked as
 * leaves.
 */
#include "src/be/module_tree.hpp"

namespace quillmere::be::module_tree {

const Json* children_of(const Json& entry) {
    if (!entry.is_object()) {
        return nullptr;
    }
    const auto children = entry.find("children");
    return children != entry.end() && children->is_object() ? &*children : nullptr;
}

// An empty "children" object counts as a leaf too, so the walk never opens a level without
// entries.
bool is_leaf(const Json& entry) {
    const Json* children = children_of(entry);
    return children == nullptr || children->empty();
}

const Json* components_of(const Json& entry) {
    if (!entry.is_object()) {
        return nullptr;
    }
    const auto components = entry.find("components");
    return components != entry.end() && components->is_array() ? &*components : nullptr;
}

namespace {

// One open level of a walk: the mapping and the next of its entries to take.
struct Level {
    const Json* modules;
    Json::const_iterator next;
};

void walk(const Json& level, const Visit& visit, const ModulePath& parent, bool leaf_first) {
    if (!level.is_object()) {
        return;
    }
    // Holds pointers and iterators into the tree, so the visitor must not alter the tree during
    // the walk.
    std::vector<Level> stack{{&level, level.cbegin()}};
    ModulePath path = parent;
    while (!stack.empty()) {
        Level& open = stack.back();
        if (open.next == open.modules->cend()) {
            stack.pop_back();
            if (!stack.empty()) {
                // The level of children is done: its entry comes after them when leaf first.
                const Json& entry = std::prev(stack.back().next).value();
                if (leaf_first) {
                    visit(path, entry);
                }
                path.pop_back();
            }
            continue;
        }
        // Advancing before descending lets the code above find the finished parent with std::prev.
        // It also has to precede the push_back below, which may reallocate the stack and leave
        // `open` dangling.
        const Json::const_iterator at = open.next++;
        path.push_back(at.key());
        const Json& entry = at.value();
        if (!leaf_first) {
            visit(path, entry);
        }
        if (!is_leaf(entry)) {
            const Json& children = *children_of(entry);
            stack.push_back({&children, children.cbegin()});
            continue;
        }
        if (leaf_first) {
            visit(path, entry);
        }
        path.pop_back();
    }
}

}  // namespace

void walk_pre_order(const Json& level, const Visit& visit, const ModulePath& parent) {
    walk(level, visit, parent, /*leaf_first=*/false);
}

// For A with children B and C, the visits are A/B, A/C, then A.
void walk_leaf_first(const Json& level, const Visit& visit, const ModulePath& parent) {
    walk(level, visit, parent, /*leaf_first=*/true);
}

}  // namespace quillmere::be::module_tree
