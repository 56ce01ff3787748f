/*
 * Finds component ids that more than one module of a JSON module tree lists, and writes a Markdown
 * report about them. The tree is flattened into a parent-first list of nodes, the ids are turned
 * into dense numbers, and two analyses run on those numbers: the ids repeated anywhere, and one
 * block per top-level module checked against the modules before it. Violations are then picked out
 * of the blocks, and one set of line writers renders everything into a string, a size counter or a
 * chunked stream. The duplicates point into the node list and the violations point into the
 * blocks, so both must stay alive and unmoved until the report is written. The folder audit at the
 * end runs these steps in order and turns the outcome into an exit code.
 */
#include "templates/docs/lineage_audit.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <set>
#include <span>

#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace lineage_audit {

namespace support = quillmere::support;

// Derives from ValueError, yet the audit catches it by its own type, so that an over-deep tree
// ends with this message and exit code 2.
TreeTooDeep::TreeTooDeep()
    : ValueError("unit_outline.json nests modules deeper than " + std::to_string(MAX_TREE_DEPTH) +
                 " levels") {}

// ---------------------------------------------------------------------------------------------
// Analysis

std::string script_docs_dir() {
    // The kernel's link to the running program names its file with every link already resolved.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
        if (length < 0) {
            support::raise_os_error(errno, "/proc/self/exe");
        }
        // readlink cuts a long target silently and adds no terminator, so only a length below the
        // buffer size proves that the name is whole. A result of 256 bytes in the 256-byte buffer
        // may be cut, and is read again with 512.
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    return support::dirname(target);
}

// Lists a module before its children, and siblings in the object's own iteration order. blocks_of
// depends on this order to find each top-level subtree as one unbroken run. Only object values
// count as modules, and a non-object root raises TypeError.
std::vector<NodeEntry> walk_tree(const Json& tree, const ModulePath& path_prefix) {
    if (!tree.is_object()) {
        throw support::TypeError("a module tree must be a JSON object, not " +
                                 support::py_type_name(tree));
    }
    using Items = Json::object_t;
    // One frame per open mapping, so that the depth of the tree never reaches the call stack.
    struct Frame {
        // Points at the next sibling to visit, so a frame resumes where it stopped once a child's
        // frame has been popped.
        Items::const_iterator next;
        Items::const_iterator end;
    };
    const auto& root = tree.get_ref<const Items&>();
    std::vector<Frame> stack{{root.begin(), root.end()}};
    ModulePath parent = path_prefix;  // path of the module whose children the top frame holds
    std::vector<NodeEntry> nodes;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.end) {
            stack.pop_back();
            // The root frame added no key to the parent path, so a key is dropped only when
            // another frame remains below. This leaves the caller's prefix in place at the end.
            if (!stack.empty()) {
                parent.pop_back();
            }
            continue;
        }
        const auto& [key, value] = *frame.next;
        // Advances before any child frame is pushed, because the push may reallocate the stack and
        // leave the frame reference dangling. The key and value refer to the tree itself and stay
        // valid.
        ++frame.next;
        if (!value.is_object()) {
            continue;
        }
        // The parent's length includes the caller's prefix. A module whose path has exactly
        // MAX_TREE_DEPTH keys is accepted, and one key more throws, before an entry is made for
        // it.
        if (parent.size() >= MAX_TREE_DEPTH) {
            throw TreeTooDeep();
        }
        NodeEntry entry{parent, key, {}};
        entry.path.push_back(key);
        // A module with no components array is still listed, with no ids. The report shows such a
        // node as overview-only.
        if (const auto components = value.find("components");
            components != value.end() && components->is_array()) {
            entry.ids.reserve(components->size());
            for (const Json& item : *components) {
                // Items that are not strings are dropped, so the later component count covers
                // string ids only. Repeats inside one module are kept as they stand.
                if (item.is_string()) {
                    entry.ids.push_back(item.get_ref<const std::string&>());
                }
            }
        }
        nodes.push_back(std::move(entry));
        // An empty children object gets no frame, since there would be nothing to visit.
        if (const auto children = value.find("children");
            children != value.end() && children->is_object() && !children->empty()) {
            const auto& items = children->get_ref<const Items&>();
            stack.push_back({items.begin(), items.end()});
            parent.push_back(key);
        }
    }
    return nodes;
}

namespace {

// Calls `segment` for each non-empty piece of a file path split at "/" and "\".
template <class Visit>
void for_each_path_segment(std::string_view path, Visit segment) {
    std::size_t start = 0;
    // Runs one step past the last byte so that the end of the text closes the final piece like a
    // separator would. For "/a//b" the pieces are "a" and "b", because the empty ones fail the
    // length test below.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start) {
                segment(path.substr(start, i - start));
            }
            start = i + 1;
        }
    }
}

// Counts at least what would be appended, so that the report's text can be allocated once: a
// bound above the size costs only address space, since untouched pages are never mapped in.
struct SizeBound {
    // The running total of bytes. It takes the same += calls as a string, which lets the report
    // code run unchanged just to be measured.
    std::size_t size = 0;
    SizeBound& operator+=(std::string_view text) {
        size += text.size();
        return *this;
    }
    SizeBound& operator+=(char) {
        ++size;
        return *this;
    }
};

// The display forms below write into a text, or into a SizeBound.
template <class Out>
void append_file_path_for_display(Out& out, std::string_view file_part) {
    bool first = true;
    for_each_path_segment(file_part, [&](std::string_view segment) {
        if (!first) {
            out += DISPLAY_SEGMENT_SEP;
        }
        out += segment;
        first = false;
    });
}

template <class Out>
void append_component_id(Out& out, std::string_view component_id) {
    // Only the part before the first "::" is treated as a file path. In "src/a.cpp::f/g" the first
    // slash becomes a display separator, while "::f/g" is copied as it is. An id without "::" is
    // split throughout.
    const std::size_t separator = component_id.find("::");
    if (separator == std::string_view::npos) {
        append_file_path_for_display(out, component_id);
        return;
    }
    append_file_path_for_display(out, component_id.substr(0, separator));
    out += component_id.substr(separator);
}

// A display form is never more than twice the id: only separators grow, from one byte to two.
void append_component_id(SizeBound& out, std::string_view component_id) {
    // Being no template, this overload wins over the one above when the output is a SizeBound, so
    // the measuring pass adds a bound in constant time instead of splitting the id. It must never
    // count less than the real form writes.
    out.size += 2 * component_id.size();
}

template <class Out>
void append_path(Out& out, const ModulePath& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) {
            out += DISPLAY_SEGMENT_SEP;
        }
        out += path[i];
    }
}

// Dense numbers 0, 1, ... for distinct ids in the order they are first seen: an open-addressing
// table, since a large tree lists a million ids. Each slot keeps the upper half of its id's hash
// beside the number, so that a probe rarely has to compare texts.
class IdNumbers {
public:
    // Sizes the table to a power of two of at least twice the expected count, which lets a mask
    // replace a modulo. For 100 expected ids the capacity doubles from 16 up to 256, since 128 is
    // still below 200.
    explicit IdNumbers(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) {
            capacity *= 2;
        }
        slots_.assign(capacity, EMPTY);
        ids_.reserve(expected);
    }

    // The id's number, and whether it was new.
    std::pair<std::uint32_t, bool> number(std::string_view id) {
        const std::uint64_t hash = std::hash<std::string_view>{}(id);
        const std::size_t mask = slots_.size() - 1;
        // Probes linearly from the slot given by the hash's low bits and wraps at the end. The
        // loop ends because at least half of the slots stay empty.
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const std::uint64_t held = slots_[slot];
            if (held == EMPTY) {
                const auto fresh = static_cast<std::uint32_t>(ids_.size());
                // Packs the hash's upper 32 bits and the number into one word. The number is also
                // the id's index in ids_, so the text can be found again from the slot.
                slots_[slot] = (hash & TAG) | fresh;
                ids_.push_back(id);
                // Restores the limit of half-full slots after each insertion. With 16 slots the
                // ninth id triggers the growth to 32.
                if (ids_.size() * 2 > slots_.size()) {
                    grow();
                }
                return {fresh, true};
            }
            const auto number = static_cast<std::uint32_t>(held);
            // Equal upper halves do not prove equal ids, so the texts still decide. A differing
            // half rules the slot out without touching the text.
            if ((held & TAG) == (hash & TAG) && ids_[number] == id) {
                return {number, false};
            }
        }
    }

    std::size_t size() const { return ids_.size(); }

private:
    // A filled slot could match this value only if its number were UINT32_MAX, so the table relies
    // on holding fewer ids than that.
    static constexpr std::uint64_t EMPTY = UINT64_MAX;
    static constexpr std::uint64_t TAG = ~std::uint64_t{0xFFFFFFFF};

    // Doubles the table and places the ids again. Hashes are recomputed because a slot keeps only
    // the upper half, while the position needs the low bits. The ids are known to be distinct, so
    // the first empty slot will do and no texts are compared.
    void grow() {
        slots_.assign(slots_.size() * 2, EMPTY);
        const std::size_t mask = slots_.size() - 1;
        for (std::uint32_t number = 0; number < ids_.size(); ++number) {
            const std::uint64_t hash = std::hash<std::string_view>{}(ids_[number]);
            std::size_t slot = hash & mask;
            while (slots_[slot] != EMPTY) {
                slot = (slot + 1) & mask;
            }
            slots_[slot] = (hash & TAG) | number;
        }
    }

    std::vector<std::uint64_t> slots_;
    // Views in number order. The texts they point at belong to the caller and must outlive the
    // table.
    std::vector<std::string_view> ids_;
};

// The node analysis, whatever holds the registry: owner_of(i) is the owner's path of comps[i],
// or null when no module owns it.
template <class OwnerOf>
NodeResult analyze_node(const ModulePath& path, const ComponentIds& comps, OwnerOf owner_of) {
    NodeResult result;
    result.path = path_str(path);
    result.path_list = path;
    result.top_level = top_level_module(path);
    result.component_count = comps.size();
    result.novel_component_ids.reserve(comps.size());

    // Duplicates are gathered per owning module first, so that each owner's display path and
    // link are built once however many of its ids the module repeats.
    struct OwnerGroup {
        std::string display;
        std::string link;
        bool cross_top_level;
        ComponentIds ids;
    };
    std::vector<OwnerGroup> groups;
    std::vector<const ModulePath*> group_owners;  // groups[i]'s owner
    // Most modules repeat ids of a few owners: a linear search, and a map once there are many.
    std::unordered_map<const ModulePath*, std::size_t> group_of;
    constexpr std::size_t FEW_OWNERS = 16;
    const auto group_index = [&](const ModulePath* owner_path) {
        // Owners are told apart by address, not by comparing paths, which works because a registry
        // refers to each owner through the one path object in the node list.
        if (groups.size() < FEW_OWNERS) {
            const auto found = std::find(group_owners.begin(), group_owners.end(), owner_path);
            // When nothing is found this equals groups.size(), since both vectors grow together.
            // That value tells the caller to open a new group.
            return static_cast<std::size_t>(found - group_owners.begin());
        }
        // The map is filled once, at the first lookup after the sixteenth group exists. From then
        // on the caller adds each new owner to it.
        if (group_of.empty()) {
            for (std::size_t i = 0; i < group_owners.size(); ++i) {
                group_of.emplace(group_owners[i], i);
            }
        }
        const auto found = group_of.find(owner_path);
        return found == group_of.end() ? groups.size() : found->second;
    };
    for (std::size_t i = 0; i < comps.size(); ++i) {
        const ModulePath* owner_path = owner_of(i);
        if (owner_path == nullptr) {
            // No owner means the id is novel here. An id that the module repeats is then listed as
            // novel as often as it occurs, because this function never changes the registry.
            result.novel_component_ids.push_back(comps[i]);
            continue;
        }
        // The registry may already contain this very module. Ids it owns itself count neither as
        // duplicates nor as novel, so those two numbers need not add up to component_count. The
        // address test spares most path comparisons when the object is the same.
        if (owner_path == &path || *owner_path == path) {
            continue;
        }
        // A duplicate: another module owns the id.
        ++result.duplicate_count;
        const std::size_t index = group_index(owner_path);
        if (index == groups.size()) {
            group_owners.push_back(owner_path);
            // While the map is still empty the linear search covers the groups, so there is
            // nothing to keep in step.
            if (!group_of.empty()) {
                group_of.emplace(owner_path, index);
            }
            groups.push_back(
                {path_str(*owner_path),
                 doc_stem_from_path(*owner_path) + ".md",
                 !result.top_level.empty() && top_level_module(*owner_path) != result.top_level,
                 {}});
        }
        // Taken only after the possible push_back, which may move the groups.
        OwnerGroup& group = groups[index];
        group.ids.push_back(comps[i]);
        // Set when the owner lies under a different first key. An empty path has no top-level
        // name, and then no duplicate is treated as crossing.
        if (group.cross_top_level) {
            result.cross_top_level_duplicates.push_back({comps[i], group.display, group.link});
        }
    }
    // Owners are grouped by their display path, as the report shows them.
    for (OwnerGroup& group : groups) {
        // Two different owners can have the same display path, for instance when a key itself
        // contains the separator. Their ids are appended to one list here, which is why sorting
        // waits until all groups are merged.
        ComponentIds& ids = result.overlap_by_owner_module[group.display];
        ids.insert(ids.end(), group.ids.begin(), group.ids.end());
        result.suggested_doc_links.push_back(std::move(group.link));
    }
    for (auto& [owner_display, ids] : result.overlap_by_owner_module) {
        std::sort(ids.begin(), ids.end());
    }
    std::sort(result.suggested_doc_links.begin(), result.suggested_doc_links.end());
    // Links use only the last key of the owner's path, so owners a/x and b/x both give x.md.
    // Sorting first brings such repeats together for unique to drop.
    result.suggested_doc_links.erase(
        std::unique(result.suggested_doc_links.begin(), result.suggested_doc_links.end()),
        result.suggested_doc_links.end());
    // One duplicate is enough to make the node invalid. With four ids, two owned elsewhere and two
    // free, duplicate_count is 2 and the node is also mixed; with all four owned it is invalid but
    // not mixed.
    result.valid_as_owner = result.duplicate_count == 0;
    result.mixed_redocumentation =
        result.duplicate_count > 0 && !result.novel_component_ids.empty();
    result.cross_top_level_redocumentation = !result.cross_top_level_duplicates.empty();
    if (!result.valid_as_owner) {
        result.recommended_fix.push_back(
            "Remove " + std::to_string(result.duplicate_count) +
            " component ID(s) already owned by an earlier module subtree.");
        if (!result.novel_component_ids.empty()) {
            result.recommended_fix.push_back(
                "Keep only the " + std::to_string(result.novel_component_ids.size()) +
                " novel ID(s) in this node, or move them to a separate sub-module that does not "
                "repeat earlier symbols.");
        }
        std::string fix = "Link to existing docs instead of re-generating: ";
        for (const std::string& link : result.suggested_doc_links) {
            fix += (&link == &result.suggested_doc_links.front() ? "`" : ", `") + link + "`";
        }
        result.recommended_fix.push_back(fix + ".");
    }
    return result;
}

// Every listing of a node list, in list order, numbered by its id (numbers 0, 1, ... in the order
// of first listing). The analysis works on these numbers: a million ids are hashed once.
struct Numbering {
    // One number per listed id, in the order of nodes and of ids within a node. For two nodes
    // listing a, b and b, c it holds 0, 1, 1, 2, and distinct is 3.
    std::vector<std::uint32_t> listing;
    std::size_t distinct = 0;
};

Numbering number_listings(const std::vector<NodeEntry>& nodes) {
    std::size_t count = 0;
    for (const NodeEntry& node : nodes) {
        count += node.ids.size();
    }
    // The number of listings is an upper bound for the distinct ids, so the table is big enough
    // from the start and never has to grow here.
    IdNumbers numbers(count);
    Numbering numbering;
    numbering.listing.reserve(count);
    for (const NodeEntry& node : nodes) {
        for (const std::string_view id : node.ids) {
            numbering.listing.push_back(numbers.number(id).first);
        }
    }
    numbering.distinct = numbers.size();
    return numbering;
}

// The global duplicates: count the listings of each id, then give a path list only to the ids
// listed more than once, in the order of their first listing.
GlobalDuplicates duplicates_of(const std::vector<NodeEntry>& nodes, const Numbering& numbering) {
    std::vector<std::uint32_t> listings(numbering.distinct, 0);
    for (const std::uint32_t number : numbering.listing) {
        // Counts listings rather than modules: an id that one module lists twice is repeated too,
        // and that module's path then appears twice in its list.
        ++listings[number];
    }
    constexpr std::uint32_t NO_SLOT = UINT32_MAX;
    // Maps an id's number to its place in the result. With listings 0, 1, 1, 2 only number 1 is
    // repeated, so it gets place 0 and the others keep NO_SLOT. Going through the numbers in
    // ascending order gives the order of first listing.
    std::vector<std::uint32_t> slot(numbering.distinct, NO_SLOT);
    std::uint32_t repeated = 0;
    for (std::uint32_t number = 0; number < numbering.distinct; ++number) {
        if (listings[number] > 1) {
            slot[number] = repeated++;
        }
    }
    GlobalDuplicates duplicates(repeated);
    // Moves through the listing in step with the two loops below, which must visit nodes and ids
    // exactly as number_listings did.
    std::size_t listing = 0;
    for (const NodeEntry& node : nodes) {
        for (const std::string_view id : node.ids) {
            const std::uint32_t at = slot[numbering.listing[listing++]];
            if (at != NO_SLOT) {
                duplicates[at].first = id;
                // Keeps the address of the node's path, so the node list must not be destroyed or
                // resized while the duplicates are in use.
                duplicates[at].second.push_back(&node.path);
            }
        }
    }
    return duplicates;
}

// The incremental view of `tree`, whose walk is `all`. With the ids numbered, the registry is an
// array of owners.
std::vector<TopLevelBlock> blocks_of(const Json& tree, const std::vector<NodeEntry>& all,
                                     const Numbering& numbering) {
    // Needs a tree that is an object, and a walk of that same tree made without a path prefix. The
    // grouping below compares path lengths and first keys on that basis.
    const auto& top_items = tree.get_ref<const Json::object_t&>();
    std::vector<std::span<const std::uint32_t>> entry_numbers;
    entry_numbers.reserve(all.size());
    // The offset grows by the size of entry i before i itself moves on, so the order of the two
    // increments matters. Nodes with 2 and 3 ids get spans starting at 0 and 2.
    for (std::size_t i = 0, first = 0; i < all.size(); first += all[i].ids.size(), ++i) {
        entry_numbers.emplace_back(numbering.listing.data() + first, all[i].ids.size());
    }

    // The walk lists each top-level subtree in one run, in key order, so "the entries under the
    // earlier top names" are a prefix of `all`. The registry of earlier subtrees is therefore
    // extended block by block instead of being rebuilt for every block; ids that a block
    // registers while it is analysed are taken out again afterwards, so that the next block sees
    // the walk-order owners of this subtree, as a registry built afresh would give them.
    std::vector<const ModulePath*> registry(numbering.distinct, nullptr);
    // Every block's earlier keys are read from one sorted list of all keys.
    auto sorted_keys = std::make_shared<FrozenModules::SortedKeys>();
    sorted_keys->reserve(top_items.size());
    for (const auto& [top_name, top_value] : top_items) {
        // Stores each key with its position in the tree's order, which the sort would otherwise
        // lose. A block hands over its order_index together with this list to mark which keys came
        // before it.
        sorted_keys->emplace_back(top_name, sorted_keys->size());
    }
    std::sort(sorted_keys->begin(), sorted_keys->end());
    const std::shared_ptr<const FrozenModules::SortedKeys> shared_keys = std::move(sorted_keys);
    std::vector<TopLevelBlock> blocks;
    std::size_t next_entry = 0;
    for (const auto& [top_name, top_value] : top_items) {
        const std::size_t first = next_entry;
        // A top-level value that is not an object has no entry in the walk. Without the name test
        // its block would take over the next module's entries; with it, the block stays empty but
        // still takes an order index.
        if (next_entry < all.size() && all[next_entry].path.size() == 1 &&
            all[next_entry].path.front() == top_name) {
            ++next_entry;
            // Paths of more than one key belong to the subtree just opened, and the next path of
            // length one starts another.
            while (next_entry < all.size() && all[next_entry].path.size() > 1) {
                ++next_entry;
            }
        }
        const std::size_t last = next_entry;

        std::vector<std::pair<std::pair<std::ptrdiff_t, ModulePath>, std::size_t>> order;
        for (std::size_t i = first; i < last; ++i) {
            // Keeps the entry's index beside its key, so that after sorting both the entry and its
            // span of numbers can still be found.
            order.emplace_back(processing_order_key(all[i].path), i);
        }
        std::sort(order.begin(), order.end());

        TopLevelBlock block;
        block.nodes.reserve(order.size());
        block.top_level_module = top_name;
        block.order_index = blocks.size();
        block.is_baseline_module = blocks.empty();
        block.policy = block.is_baseline_module
                           ? "baseline — establishes canonical ownership for this subtree "
                             "(sub-modules such as sub_module_a1 / sub_module_a2)"
                           : "must not re-assign component IDs owned under earlier top-level "
                             "modules";
        block.frozen_modules = FrozenModules(shared_keys, block.order_index);

        std::vector<std::uint32_t> registered_here;
        for (const auto& [key, index] : order) {
            const NodeEntry& entry = all[index];
            const std::span<const std::uint32_t> ids = entry_numbers[index];
            // The span runs parallel to entry.ids, so position i in one is the same id in the
            // other. An owner lookup is two array reads with no hashing.
            block.nodes.push_back(analyze_node(entry.path, entry.ids,
                                               [&](std::size_t i) { return registry[ids[i]]; }));
            block.any_invalid = block.any_invalid || !block.nodes.back().valid_as_owner;
            // Registers only after the node has been analysed, so its own ids count as novel.
            // Nodes later in this block then find them owned, which is how a parent that repeats
            // its sub-module's ids becomes the invalid one.
            for (const std::uint32_t number : ids) {
                if (registry[number] == nullptr) {
                    registry[number] = &entry.path;
                    registered_here.push_back(number);
                }
            }
        }
        // Removes only what this block added. Owners from earlier blocks were never overwritten,
        // so they need no restoring.
        for (const std::uint32_t number : registered_here) {
            registry[number] = nullptr;
        }
        // Registers the subtree again, this time parent first. If a and its child a/x both list an
        // id, a/x owned it during the analysis above, but later blocks are told that a is the
        // owner.
        for (std::size_t i = first; i < last; ++i) {
            for (const std::uint32_t number : entry_numbers[i]) {
                if (registry[number] == nullptr) {
                    registry[number] = &all[i].path;
                }
            }
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace

std::vector<std::string> FrozenModules::names() const {
    std::vector<std::string> names;
    for_each([&](std::string_view key) { names.emplace_back(key); });
    return names;
}

std::string path_str(const ModulePath& path) {
    std::string out;
    append_path(out, path);
    return out;
}

std::vector<std::string> _path_segments(std::string_view path) {
    std::vector<std::string> segments;
    for_each_path_segment(path, [&](std::string_view segment) { segments.emplace_back(segment); });
    return segments;
}

std::string _file_path_for_display(std::string_view file_part) {
    std::string out;
    append_file_path_for_display(out, file_part);
    return out;
}

std::string component_id_str(std::string_view component_id) {
    std::string out;
    append_component_id(out, component_id);
    return out;
}

// The last key names the module's document, whatever lies above it. An empty path gives a fixed
// word so that a link can still be formed.
std::string doc_stem_from_path(const ModulePath& path) {
    return path.empty() ? "unknown" : path.back();
}

std::string top_level_module(const ModulePath& path) {
    return path.empty() ? "" : path.front();
}

// try_emplace leaves an existing entry alone, so the earliest node in the list that names an id
// owns it. The stored addresses point into that list, which must outlive the registry.
OwnerRegistry build_first_owner_registry(const std::vector<NodeEntry>& nodes) {
    OwnerRegistry registry;
    for (const NodeEntry& node : nodes) {
        for (const std::string_view id : node.ids) {
            registry.try_emplace(id, &node.path);
        }
    }
    return registry;
}

// Runs the same analysis as the block view but looks the ids up in a hash map. The registry is
// only read, so the result depends on what the caller put in beforehand.
NodeResult analyze_node_against_registry(const ModulePath& path, const ComponentIds& comps,
                                         const OwnerRegistry& owner) {
    return analyze_node(path, comps, [&](std::size_t i) -> const ModulePath* {
        const auto found = owner.find(comps[i]);
        return found == owner.end() ? nullptr : found->second;
    });
}

// The negated length sorts deeper modules first, and equal depths sort by path. The paths a, a/x
// and a/x/y get -1, -2 and -3, so a/x/y is handled first and a last. Sub-modules can thus claim
// their ids before a parent does.
std::pair<std::ptrdiff_t, ModulePath> processing_order_key(const ModulePath& path) {
    return {-static_cast<std::ptrdiff_t>(path.size()), path};
}

GlobalDuplicates find_global_duplicates(const std::vector<NodeEntry>& nodes) {
    return duplicates_of(nodes, number_listings(nodes));
}

// The walk exists only during this call, so nothing in the returned blocks may point into it. The
// audit calls blocks_of directly, to share one walk and one numbering with the duplicate search.
std::vector<TopLevelBlock> incremental_by_top_level(const Json& tree) {
    const std::vector<NodeEntry> all = walk_tree(tree);
    return blocks_of(tree, all, number_listings(all));
}

// Keeps the order of the blocks and, within a block, the order in which its nodes were analysed.
std::vector<ViolationRecord> collect_cross_module_violations(
    const std::vector<TopLevelBlock>& incremental) {
    std::vector<ViolationRecord> violations;
    for (const TopLevelBlock& block : incremental) {
        for (const NodeResult& node : block.nodes) {
            if (node.valid_as_owner) {
                continue;
            }
            // The id lists, links and fixes are passed on as pointers into the blocks. Changing or
            // destroying the blocks leaves these records dangling.
            violations.push_back({
                .violating_module = node.path,
                .top_level_module = block.top_level_module,
                .baseline_module = block.is_baseline_module,
                .mixed_with_novel_ids = node.mixed_redocumentation,
                .duplicate_count = node.duplicate_count,
                .novel_component_ids = &node.novel_component_ids,
                .overlap_by_owner_module = &node.overlap_by_owner_module,
                .suggested_doc_links = &node.suggested_doc_links,
                .recommended_fix = &node.recommended_fix,
                .cross_top_level = node.cross_top_level_redocumentation,
            });
        }
    }
    return violations;
}

// ---------------------------------------------------------------------------------------------
// Report

namespace {

template <class Out>
void append_count(Out& out, std::size_t count) {
    // A 64-bit count has at most 20 digits, so the conversion cannot run out of room. It adds no
    // terminator, hence the explicit length below.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    out += std::string_view(digits, static_cast<std::size_t>(end - digits));
}

template <class Out>
void append_id_list(Out& out, const ComponentIds& ids, std::size_t limit) {
    if (ids.empty()) {
        out += "_(none)_";
        return;
    }
    // Ten ids with a limit of 8 give eight ids followed by "(+2 more)". At or below the limit no
    // remainder is written.
    const std::size_t shown = std::min(limit, ids.size());
    for (std::size_t i = 0; i < shown; ++i) {
        out += i > 0 ? ", `" : "`";
        append_component_id(out, ids[i]);
        out += '`';
    }
    if (ids.size() > limit) {
        out += " … (+";
        append_count(out, ids.size() - limit);
        out += " more)";
    }
}

// Pieces of a report line that are written straight into the text rather than built first.
struct Count {
    std::size_t value;
};
// Holds a reference, so it is meant to be built in the argument list of a line call and not kept.
struct IdList {
    const ComponentIds& ids;
    std::size_t limit;
};
struct Wrapped {
    const std::vector<std::string>& texts;
    std::string_view before;
    std::string_view after;
};
struct Path {
    const ModulePath& path;
};
// Selects the display form of a component id. A bare string view would be written unchanged, with
// its slashes.
struct Id {
    std::string_view id;
};

// The report, line by line, into a text, a ChunkedWriter or a SizeBound.
template <class Out>
class Report {
public:
    explicit Report(Out& out) : out_(out) {}

    // Appends the pieces as one line.
    template <class... Pieces>
    Report& line(const Pieces&... pieces) {
        (put(pieces), ...);
        // Ends the line after the pieces have been written from left to right; each piece's type
        // picks its put overload. Returning the report allows calls to be chained.
        out_ += '\n';
        return *this;
    }
    // A line without pieces is just the line feed, which Markdown reads as the blank line between
    // blocks.
    Report& empty() { return line(); }

private:
    void put(std::string_view text) { out_ += text; }
    void put(Count count) { append_count(out_, count.value); }
    void put(const IdList& list) { append_id_list(out_, list.ids, list.limit); }
    void put(const Wrapped& wrapped) {
        for (const std::string& text : wrapped.texts) {
            // Compares addresses to recognise the first item, so equal texts still get their
            // separator.
            if (&text != &wrapped.texts.front()) {
                out_ += ", ";
            }
            out_ += wrapped.before;
            out_ += text;
            out_ += wrapped.after;
        }
    }
    void put(const FrozenModules& names) {
        bool first = true;
        names.for_each([&](std::string_view name) {
            out_ += first ? "`" : ", `";
            out_ += name;
            out_ += '`';
            first = false;
        });
    }
    void put(const Path& path) { append_path(out_, path.path); }
    void put(const Id& id) { append_component_id(out_, id.id); }

    Out& out_;
};

// A report of many megabytes is written into fresh memory: on huge pages that is a few faults
// instead of one per 4 KiB page. Only advice; ignored where the system has no such pages.
void ask_for_huge_pages(std::string& text) {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    // Rounds the start up and the end down to whole 2 MiB pages, so that only pages lying fully
    // inside the buffer are advised. A buffer from 3 to 7 MiB gives the range 4 to 6 MiB; one too
    // small to hold a full page gives none.
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + text.capacity()) & ~(HUGE_PAGE - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

std::string utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string(text, length);
}

// Decides both the report's status line and the exit code, so the two always agree. Either a
// repeated id or an invalid block is enough.
bool has_issues(const GlobalDuplicates& global_dupes,
                const std::vector<TopLevelBlock>& incremental) {
    return !global_dupes.empty() ||
           std::any_of(incremental.begin(), incremental.end(),
                       [](const TopLevelBlock& block) { return block.any_invalid; });
}

template <class Out>
void render_violations(Report<Out>& report, const std::vector<ViolationRecord>& cross_violations) {
    if (cross_violations.empty()) {
        report.line("_No re-documentation violations detected._");
        return;
    }
    report.line("**", Count{cross_violations.size()}, " module node(s) invalid:**").empty();
    for (const ViolationRecord& violation : cross_violations) {
        report.line("### `", violation.violating_module, "`").empty();
        report.line("- **Top-level module:** `", violation.top_level_module, "`");
        report.line("- **Scope:** ", violation.cross_top_level
                                         ? "cross-top-level (e.g. module_b vs module_a subtree)"
                                         : "within same top-level (e.g. parent repeats "
                                           "sub-module IDs)");
        report.line("- **Mixed bundle:** ",
                    violation.mixed_with_novel_ids
                        ? "yes — remove duplicates; keep or relocate novel IDs only"
                        : "no — entire component list duplicates an earlier subtree");
        report.line("- **Duplicate IDs (already documented elsewhere):** ",
                    Count{violation.duplicate_count});
        // Lists at most eight ids per owner, while the count before them is the full number.
        for (const auto& [owner, ids] : *violation.overlap_by_owner_module) {
            report.line("  - Canonical subtree `", owner, "` (", Count{ids.size()},
                        " ID(s)): ", IdList{ids, 8});
        }
        report.line("- **Novel IDs (may stay if moved to a clean sub-module):** ",
                    IdList{*violation.novel_component_ids, 8});
        report.line("- **Link instead of re-generating:** ",
                    Wrapped{*violation.suggested_doc_links, "`", "`"});
        for (const std::string& fix : *violation.recommended_fix) {
            report.line("- **Fix:** ", fix);
        }
        report.empty();
    }
}

template <class Out>
void render_global_duplicates(Report<Out>& report, const GlobalDuplicates& global_dupes) {
    if (global_dupes.empty()) {
        report.line("_No global duplicates._");
        return;
    }
    report.line("**", Count{global_dupes.size()}, " component ID(s) with multiple owners:**")
        .empty();
    // Sorts pointers, so the caller's list keeps its order of first listing and no path lists are
    // copied. Ids occur once in that list, which makes the sorted order unambiguous.
    std::vector<const GlobalDuplicates::value_type*> by_id;
    for (const auto& item : global_dupes) {
        by_id.push_back(&item);
    }
    std::sort(by_id.begin(), by_id.end(),
              [](const auto* left, const auto* right) { return left->first < right->first; });
    for (const auto* item : by_id) {
        report.line("### `", Id{item->first}, "`").empty();
        // The paths come in walk order, so the first one is the earliest listing of the id.
        for (const ModulePath* path : item->second) {
            report.line("- `", Path{*path}, "` → link target: `", doc_stem_from_path(*path),
                        ".md`");
        }
        report.empty();
    }
}

template <class Out>
void render_incremental(Report<Out>& report, const std::vector<TopLevelBlock>& incremental) {
    for (const TopLevelBlock& block : incremental) {
        report.line("### `", block.top_level_module, "` — ", block.any_invalid ? "INVALID" : "OK")
            .empty();
        report.line("- **Policy:** ", block.policy);
        // The first block has no earlier modules to name, so the line is left out rather than
        // written with nothing after the colon.
        if (!block.frozen_modules.empty()) {
            report.line("- **Compared against:** ", block.frozen_modules);
        }
        report.empty();
        for (const NodeResult& node : block.nodes) {
            // Must be tested first: a node without ids has no duplicates and so is valid as well,
            // and would otherwise be reported as OK with 0 components.
            if (node.component_count == 0) {
                report.line("- **`", node.path, "`** — empty `components` (overview-only node)");
            } else if (node.valid_as_owner) {
                report.line("- **`", node.path, "`** — OK (", Count{node.component_count},
                            " component(s), all novel or first owner)");
            } else {
                report.line("- **`", node.path, "`** — **INVALID** (", Count{node.duplicate_count},
                            " duplicate(s)).",
                            node.mixed_redocumentation
                                ? " **Mixed bundle invalid** (earlier subtree + novel IDs)."
                                : "");
                report.line(
                    "  - Duplicate IDs re-document an earlier subtree; remove them from this "
                    "node.");
                // Shows up to 20 novel ids but only 5 per owner below, so this view is cut
                // differently from the violations section, which uses 8 for both.
                report.line("  - Novel IDs (", Count{node.novel_component_ids.size()},
                            "): ", IdList{node.novel_component_ids, 20});
                report.line("  - Suggested markdown links: ",
                            Wrapped{node.suggested_doc_links, "[…](", ")"});
                for (const auto& [owner, ids] : node.overlap_by_owner_module) {
                    report.line("  - Already owned under `", owner, "` (", Count{ids.size()},
                                " ID(s)): ", IdList{ids, 5});
                }
                report.empty();
            }
        }
        report.empty();
    }
}

}  // namespace

std::string _format_id_list(const ComponentIds& ids, std::size_t limit) {
    std::string out;
    append_id_list(out, ids, limit);
    return out;
}

namespace {

template <class Out>
void write_report(Report<Out>& report, std::string_view generated, std::string_view tree_path,
                  const GlobalDuplicates& global_dupes,
                  const std::vector<TopLevelBlock>& incremental,
                  const std::vector<ViolationRecord>& cross_violations) {
    // Runs twice for render_markdown, once to measure and once to write, so its output must depend
    // on the arguments alone. That is why the time arrives as finished text instead of being read
    // here.
    report.line("# Module tree ownership validation").empty();
    report.line("- **Generated:** ", generated);
    report.line("- **Source:** `", support::path_name(tree_path), "`").empty();
    report.line("## Summary").empty();
    report
        .line(has_issues(global_dupes, incremental)
                  ? "**Status: ISSUES FOUND** — See sections below."
                  : "**Status: OK** — Each component ID is assigned to at most one module node.")
        .empty();
    report.line("---").empty();

    report.line("## Rule (generation order)").empty();
    report.line(
        "1. The **first** top-level module in `unit_outline.json` defines canonical ownership for "
        "its full subtree (parent + delegated sub-modules).");
    report.line(
        "2. Example: `module_a` -> `sub_module_a1` owns `node_1`, `node_2`; `sub_module_a2` owns "
        "`node_3`, `node_4`.");
    report.line(
        "3. When **`module_b`** is processed later, it **must not** list those IDs again under "
        "its own sub-modules — even combined with new IDs (e.g. `[node_1, node_2, node_7, "
        "node_8]` in `sub_module_b2` is **wrong**).");
    report.line(
        "4. **Correct behavior:** document only novel IDs in `module_b`; **link** to "
        "`sub_module_a1.md` / `sub_module_a2.md` for shared symbols.");
    report.empty().line("---").empty();

    report.line("## Cross-module re-documentation").empty();
    report.line(
        "Invalid assignments: a module node lists component IDs already owned by another node "
        "that should have been documented first (sub-module before parent; earlier top-level "
        "module before later). Includes **mixed bundles** (e.g. `node_1`, `node_2` from "
        "`sub_module_a1` plus novel `node_7`, `node_8`).");
    report.empty();
    render_violations(report, cross_violations);

    // Two empty lines after this heading.
    report.line("---").empty().line("## Global duplicate ownership").empty().empty();
    render_global_duplicates(report, global_dupes);

    report.line("---").empty().line("## Incremental view (by top-level module order)").empty();
    report.line(
        "Matches doc generation order: baseline module first, then each later top-level module "
        "checked against all IDs registered under earlier modules.");
    report.empty();
    render_incremental(report, incremental);

    report.line("---").empty().line("## Recommended actions").empty();
    report.line("1. Edit `unit_outline.json`: remove duplicate component IDs from later modules.");
    report.line(
        "2. Keep one canonical module node per component (usually under the first module's "
        "subtree).");
    report.line(
        "3. In markdown, link to existing sub-module docs instead of re-running sub-agents.");
    // The lines end with an empty one: the text ends with a single line feed.
    report.line("4. Re-run this script until **Status: OK**.");
}

}  // namespace

std::string render_markdown(std::string_view tree_path, const GlobalDuplicates& global_dupes,
                            const std::vector<TopLevelBlock>& incremental,
                            const std::vector<ViolationRecord>& cross_violations) {
    // Measured first, then written into a text reserved at that bound: a large tree's report is a
    // hundred megabytes, and a text grown step by step would copy and fault in twice as much.
    const std::string generated = utc_now_text();
    // Both passes use the same time text, taken once above, and the same data, so the bound holds
    // for the text that is really written.
    SizeBound bound;
    Report<SizeBound> measure(bound);
    write_report(measure, generated, tree_path, global_dupes, incremental, cross_violations);
    std::string text;
    text.reserve(bound.size);
    // Has to come after the reservation, which fixes the address, and before the first write,
    // because the advice is meant for pages not yet touched.
    ask_for_huge_pages(text);
    Report<std::string> report(text);
    write_report(report, generated, tree_path, global_dupes, incremental, cross_violations);
    return text;
}

ChunkedWriter::ChunkedWriter(Sink sink, std::size_t chunk) : sink_(std::move(sink)), chunk_(chunk) {
    // The buffer never holds more than one chunk, so this single allocation serves for the
    // writer's whole life.
    buffer_.reserve(chunk_);
}

// Sends the buffered bytes out before anything that does not fit, which keeps the output in order.
// With a chunk of 10 and 7 bytes held, a 5-byte text causes a flush and is then buffered, while a
// 12-byte text causes a flush and goes straight to the sink.
ChunkedWriter& ChunkedWriter::operator+=(std::string_view text) {
    if (buffer_.size() + text.size() > chunk_) {
        flush();
        if (text.size() >= chunk_) {
            sink_(text);
            return *this;
        }
    }
    buffer_ += text;
    // Records the fullest the buffer has been. Texts passed directly to the sink are not counted.
    largest_buffer_ = std::max(largest_buffer_, buffer_.size());
    return *this;
}

ChunkedWriter& ChunkedWriter::operator+=(char character) {
    // The view refers to the parameter, which is enough because the text is buffered or handed to
    // the sink before this call returns.
    return *this += std::string_view(&character, 1);
}

// Never calls the sink with an empty text. The buffer is cleared only after the sink returns, so
// an exception from it leaves the bytes in place.
void ChunkedWriter::flush() {
    if (!buffer_.empty()) {
        sink_(buffer_);
        buffer_.clear();
    }
}

void write_markdown(ChunkedWriter& out, std::string_view tree_path,
                    const GlobalDuplicates& global_dupes,
                    const std::vector<TopLevelBlock>& incremental,
                    const std::vector<ViolationRecord>& cross_violations) {
    // Writes in a single pass without measuring, so memory use does not grow with the report. The
    // end of the text may still sit in the buffer afterwards, and the caller has to flush it.
    Report<ChunkedWriter> report(out);
    write_report(report, utc_now_text(), tree_path, global_dupes, incremental, cross_violations);
}

// ---------------------------------------------------------------------------------------------
// Command

int main() {
    // Inside a namespace this is an ordinary function, not the program's entry point. It audits
    // the folder that holds the executable, whatever the current directory is.
    return audit_docs_folder(script_docs_dir());
}

// Returns 0 when the report was written and no issues were found, 1 when there are issues or the
// report could not be written, and 2 when the outline is missing, unreadable or unusable.
int audit_docs_folder(const std::string& docs_dir) {
    const std::string tree_path = support::join(docs_dir, UNIT_OUTLINE_FILENAME);
    if (!support::is_file(tree_path)) {
        // A FIFO, socket or device there is no missing file, and reading it could block for ever.
        if (support::exists(tree_path) && !support::is_dir(tree_path)) {
            std::cerr << "Cannot read " << tree_path << ": not a regular file\n";
            return 2;
        }
        std::cerr << "Missing " << tree_path << "\n"
                  << "Copy lineage_audit into your docs folder (next to unit_outline.json) and run "
                     "again.\n";
        return 2;
    }

    // A document that cannot be read or decoded is a broken run (2), never "issues found" (1).
    Json tree;
    try {
        tree = support::loads(support::read_text(tree_path),
                              {.refuse_bom = true, .refuse_lone_surrogates = true});
    } catch (const support::OSError& error) {
        std::cerr << "Cannot read " << tree_path << ": " << error.message() << "\n";
        return 2;
    } catch (const support::ValueError& error) {
        // Not UTF-8, or not JSON.
        std::cerr << "Invalid JSON in " << tree_path << ": " << error.message() << "\n";
        return 2;
    }
    // Valid JSON may still be a list or a number. Checking here gives a plain message and keeps
    // walk_tree and blocks_of from meeting a root they cannot handle.
    if (!tree.is_object()) {
        std::cerr << "unit_outline.json root must be a JSON object\n";
        return 2;
    }

    // Declared outside the try block because they refer to one another: the duplicates point into
    // nodes and the violations into blocks. All four are still needed when the report is streamed
    // out below.
    std::vector<NodeEntry> nodes;
    GlobalDuplicates global_dupes;
    std::vector<TopLevelBlock> blocks;
    std::vector<ViolationRecord> violations;
    try {
        // find_global_duplicates and incremental_by_top_level on one walk and one numbering.
        nodes = walk_tree(tree);
        const Numbering numbering = number_listings(nodes);
        global_dupes = duplicates_of(nodes, numbering);
        blocks = blocks_of(tree, nodes, numbering);
        violations = collect_cross_module_violations(blocks);
    } catch (const TreeTooDeep& error) {
        std::cerr << error.message() << "\n";
        return 2;
    }
    const std::string report_dir = support::join(docs_dir, REPORT_DIRNAME);
    const std::string report_path = support::join(report_dir, REPORT_FILENAME);
    // Names the path being worked on for the error message: the folder until it has been created,
    // then the report file.
    std::string failed_path = report_dir;
    try {
        // The report stays inside the docs folder: a report folder that is a symbolic link
        // (perhaps to somewhere else entirely) is not followed.
        if (support::is_symlink(report_dir)) {
            support::raise_os_error(ELOOP, report_dir);
        }
        // Comes after the link check, so that no directories are made through a symbolic link.
        support::make_dirs(report_dir);
        failed_path = report_path;
        // Written as it is produced: the report can be far larger than the tree.
        support::atomic_write_stream(report_path, [&](const support::ByteSink& write) {
            ChunkedWriter out(write);
            write_markdown(out, tree_path, global_dupes, blocks, violations);
            // Must happen inside the callback, while the stream is still being written. Without it
            // the last partial chunk would be missing from the report.
            out.flush();
        });
    } catch (const support::OSError& error) {
        std::cerr << "Cannot write " << failed_path << ": " << error.message() << "\n";
        return 1;
    }
    std::cout << "Wrote " << report_path << "\n" << std::flush;
    return has_issues(global_dupes, blocks) ? 1 : 0;
}

}  // namespace lineage_audit
