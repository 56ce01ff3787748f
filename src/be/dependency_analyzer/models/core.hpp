// Stand-in for the host dependency analyser's component record `Node` and its component graph:
// the fields this system reads, unknown fields kept as they came, and the reader of the
// analyser's graph files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace quillmere::be::dependency_analyzer::models::core {

using support::Json;

// One code component (a class, a function, a file...). Built by keyword from a mapping of fields
// (`from_fields`); `model_dump` gives every field back, the known ones first in declaration order,
// then unknown ones in the order they came.
struct Node {
    std::string id = "";
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> component_type = std::nullopt;
    std::string file_path = "";
    std::string relative_path = "";
    std::set<std::string> depends_on = {};  // component ids; iterated in code-point order
    std::string source_code = "";
    long long start_line = 0;
    long long end_line = 0;
    std::optional<std::string> node_type = std::nullopt;
    Json extra = Json::object();  // fields the record does not define, kept unchanged

    // ValueError "1 validation error for Node\n<field>\n  Input should be a valid <type>" for a
    // known field of the wrong type; TypeError for a non-object.
    static Node from_fields(const Json& fields);
    // JSON-writable: `depends_on` as an array in ascending order.
    Json model_dump() const;

    friend bool operator==(const Node&, const Node&) = default;
};

// A component graph: component id -> Node, in insertion order (a loaded graph has the file's
// order), with constant-time lookup.
class ComponentGraph {
public:
    using Entry = std::pair<std::string, Node>;

    const Node* find(std::string_view id) const;
    // A node changed through this pointer has its stored stripped source recomputed on use.
    Node* find(std::string_view id);
    bool contains(std::string_view id) const { return find(id) != nullptr; }
    // Replaces the record of a known id where it stands, else appends.
    void insert_or_assign(const std::string& id, Node node);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t count);

    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    // A looked-up component: its node (null for an unknown id) and its source without leading
    // and trailing white space (as support::strip_view gives it).
    struct Found {
        const Node* node = nullptr;
        std::string_view stripped_source = {};
    };
    // One result per id, in order. The ids' table slots, keys and sources are fetched from
    // memory a batch at a time, not one dependent miss after another.
    void find_all(const std::vector<std::string_view>& ids, std::vector<Found>& found) const;

private:
    // A free slot has entry 0; entry i + 1 is entries_[i]. The key is kept beside its slot in
    // keys_, so a look-up compares without visiting the entry.
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t entry = 0;
        std::uint32_t key_length = 0;
        std::size_t key_offset = 0;
    };
    // The stripped range of an entry's source; unknown after a change through `find`.
    struct Stripped {
        std::size_t offset = 0;
        std::size_t length = 0;
        bool known = false;
    };
    std::size_t slot_of(std::size_t hash, std::string_view id) const;
    std::string_view key_of(const Slot& slot) const {
        return std::string_view(keys_).substr(slot.key_offset, slot.key_length);
    }
    void grow(std::size_t count);
    std::string_view stripped_source(std::size_t entry) const;

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    std::string keys_;
    std::vector<Stripped> stripped_;
};

// Reads one graph document (the analyser's graph file format): members whose value is not an
// object are skipped; a falsy `depends_on` (absent, null, false, 0, "", [], {}) is empty, an array
// of ids is their set, a non-empty text is one id; a missing `id` is the member key. Raises
// AttributeError when the document is not an object, TypeError for array or object ids, and what
// `Node::from_fields` raises.
ComponentGraph graph_from_json(const Json& document);
// The file read as UTF-8 JSON, then `graph_from_json`. OSError, UnicodeDecodeError and
// JSONDecodeError pass through.
ComponentGraph load_component_graph(const std::string& path);

}  // namespace quillmere::be::dependency_analyzer::models::core
