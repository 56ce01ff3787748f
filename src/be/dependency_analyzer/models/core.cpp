/*
 * Reads component records from JSON, checks their types and keeps them in an insertion-ordered
 * graph with a hash index. A graph document passes through graph_from_json, which evens out the
 * loose forms of a record, then Node::from_fields, which enforces types, then insert_or_assign,
 * which indexes the node. Look-ups hash the id, probe slots_ with linear probing and reach
 * entries_ through the slot's entry number. stripped_ runs parallel to entries_, so both must grow
 * together.
 */
#include "src/be/dependency_analyzer/models/core.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "support/errors.hpp"
#include "support/probe_table.hpp"
#include "support/text.hpp"

namespace quillmere::be::dependency_analyzer::models::core {

namespace {

// Being [[noreturn]] lets integer_field end on a call to it without a return statement.
[[noreturn]] void refuse(const std::string& field, const std::string& expected) {
    throw support::ValueError("1 validation error for Node\n" + field + "\n  Input should be " +
                              expected);
}

std::string text_field(const std::string& field, const Json& value) {
    if (!value.is_string()) {
        refuse(field, "a valid string");
    }
    return value.get<std::string>();
}

std::optional<std::string> optional_text_field(const std::string& field, const Json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return text_field(field, value);
}

// Only JSON integers pass: 3.0, true and "3" are all refused.
long long integer_field(const std::string& field, const Json& value) {
    if (value.is_number_integer()) {
        // An unsigned value above the signed range is refused rather than wrapped.
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() >
                static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            refuse(field, "a valid integer");
        }
        return value.get<long long>();
    }
    refuse(field, "a valid integer");
}

// Repeated ids collapse into one. A nested array or object raises TypeError, while null, a number
// or a boolean raises ValueError.
std::set<std::string> id_set(const std::string& field, const Json& value) {
    std::set<std::string> ids;
    if (!value.is_array()) {
        refuse(field, "a valid set");
    }
    for (const Json& item : value) {
        if (item.is_array() || item.is_object()) {
            throw support::TypeError("unhashable type: '" + support::py_type_name(item) + "'");
        }
        if (!item.is_string()) {
            refuse(field, "a valid string");
        }
        ids.insert(item.get<std::string>());
    }
    return ids;
}

bool is_falsy(const Json& value) {
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value.get<double>() == 0.0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

}  // namespace

Node Node::from_fields(const Json& fields) {
    if (!fields.is_object()) {
        throw support::TypeError("Node fields must be a mapping, not " +
                                 support::py_type_name(fields));
    }
    Node node;
    // Absent fields keep the defaults of Node, and the first known field of the wrong type ends
    // the read with an exception.
    for (const auto& [key, value] : fields.items()) {
        if (key == "id") {
            node.id = text_field(key, value);
        } else if (key == "name") {
            node.name = optional_text_field(key, value);
        } else if (key == "component_type") {
            node.component_type = optional_text_field(key, value);
        } else if (key == "file_path") {
            node.file_path = text_field(key, value);
        } else if (key == "relative_path") {
            node.relative_path = text_field(key, value);
        } else if (key == "depends_on") {
            node.depends_on = id_set(key, value);
        } else if (key == "source_code") {
            node.source_code = text_field(key, value);
        } else if (key == "start_line") {
            node.start_line = integer_field(key, value);
        } else if (key == "end_line") {
            node.end_line = integer_field(key, value);
        } else if (key == "node_type") {
            node.node_type = optional_text_field(key, value);
        } else {
            node.extra[key] = value;
        }
    }
    return node;
}

Json Node::model_dump() const {
    auto optional_text = [](const std::optional<std::string>& value) {
        return value ? Json(*value) : Json(nullptr);
    };
    Json dump = Json::object();
    dump["id"] = id;
    dump["name"] = optional_text(name);
    dump["component_type"] = optional_text(component_type);
    dump["file_path"] = file_path;
    dump["relative_path"] = relative_path;
    Json ids = Json::array();
    for (const std::string& dependency : depends_on) {
        ids.push_back(dependency);
    }
    dump["depends_on"] = std::move(ids);
    dump["source_code"] = source_code;
    dump["start_line"] = start_line;
    dump["end_line"] = end_line;
    dump["node_type"] = optional_text(node_type);
    // Written last, so a known field name placed in `extra` by hand would replace the value set
    // above; from_fields puts none there.
    for (const auto& [key, value] : extra.items()) {
        dump[key] = value;
    }
    return dump;
}

namespace {

// Insertion and look-up must both hash through here, because slots keep the hash and compare it
// before the key.
std::size_t hash_of(std::string_view id) {
    return std::hash<std::string_view>{}(id);
}

// Ids per batch whose look-ups overlap.
constexpr std::size_t BATCH = 16;

}  // namespace

// Returns the slot that holds the id, or the free slot where it would go. The table must be
// non-empty, its size a power of two for the mask to work, and at least one slot free, or the loop
// for an unknown id would not end. With 8 slots, hash 13 starts at 13 & 7 = 5 and goes on to 6, 7,
// then 0. Hash and length are compared first, so key bytes are read only for a likely match.
std::size_t ComponentGraph::slot_of(std::size_t hash, std::string_view id) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    while (slots_[slot].entry != 0 &&
           (slots_[slot].hash != hash || slots_[slot].key_length != id.size() ||
            key_of(slots_[slot]) != id)) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

const Node* ComponentGraph::find(std::string_view id) const {
    if (slots_.empty()) {
        return nullptr;
    }
    const Slot& slot = slots_[slot_of(hash_of(id), id)];
    return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1].second;
}

Node* ComponentGraph::find(std::string_view id) {
    if (slots_.empty()) {
        return nullptr;
    }
    const Slot& slot = slots_[slot_of(hash_of(id), id)];
    if (slot.entry == 0) {
        return nullptr;
    }
    // The flag stays cleared until insert_or_assign replaces this id, so stripped_source strips
    // anew on each call until then. A caller that changes the source after such a replacement must
    // fetch the pointer again. Appending entries can also move them and leave the pointer
    // dangling.
    stripped_[slot.entry - 1].known = false;  // the caller may change the source
    return &entries_[slot.entry - 1].second;
}

// Never shrinks the table. Slots are placed again by their stored hash, so no key has to be hashed
// a second time.
void ComponentGraph::grow(std::size_t count) {
    const std::size_t capacity = support::probe_table_capacity(count);
    if (capacity > slots_.size()) {
        support::regrow_probe_table(
            slots_, capacity, [](const Slot& slot) { return slot.entry != 0; },
            [](const Slot& slot) { return slot.hash; });
    }
}

void ComponentGraph::insert_or_assign(const std::string& id, Node node) {
    // Slots hold the entry number plus one and the key length in 32 bits; these limits keep both
    // from wrapping.
    if (entries_.size() >= UINT32_MAX - 1 || id.size() > UINT32_MAX) {
        throw support::ValueError("component graph too large");
    }
    // Must come before the slot reference is taken, since growing the table moves the slots.
    grow(entries_.size() + 1);
    const std::size_t hash = hash_of(id);
    Slot& slot = slots_[slot_of(hash, id)];
    std::size_t entry = 0;
    if (slot.entry == 0) {
        // keys_.size() is read before the append, so it is the offset where this key will start:
        // after a first key of 7 bytes, the second starts at 7.
        slot = Slot{hash, static_cast<std::uint32_t>(entries_.size() + 1),
                    static_cast<std::uint32_t>(id.size()), keys_.size()};
        keys_.append(id);
        entry = entries_.size();
        entries_.emplace_back(id, std::move(node));
        stripped_.emplace_back();
    } else {
        // The slot, the key bytes and the position in the order stay as they are; only the record
        // changes.
        entry = slot.entry - 1;
        entries_[entry].second = std::move(node);
    }
    // Stored as an offset and length, not as a view, because entries_ may reallocate and move the
    // strings. For "  x = 1\n" the range is offset 2, length 5.
    const std::string& source = entries_[entry].second.source_code;
    const std::string_view stripped = support::strip_view(source);
    stripped_[entry] =
        Stripped{static_cast<std::size_t>(stripped.data() - source.data()), stripped.size(), true};
}

void ComponentGraph::reserve(std::size_t count) {
    entries_.reserve(count);
    stripped_.reserve(count);
    grow(count);
}

// The view points into the entry's own source, so it lasts only until that source changes or
// entries_ moves.
std::string_view ComponentGraph::stripped_source(std::size_t entry) const {
    const std::string& source = entries_[entry].second.source_code;
    const Stripped& range = stripped_[entry];
    if (!range.known) {
        return support::strip_view(source);
    }
    return std::string_view(source).substr(range.offset, range.length);
}

// Earlier contents of `found` are discarded, and unknown ids keep a null node and an empty source.
// Results point into the graph, so use them before changing it.
void ComponentGraph::find_all(const std::vector<std::string_view>& ids,
                              std::vector<Found>& found) const {
    found.assign(ids.size(), Found{});
    if (slots_.empty()) {
        return;
    }
    const std::size_t mask = slots_.size() - 1;
    std::array<std::size_t, BATCH> hashes{};
    for (std::size_t start = 0; start < ids.size(); start += BATCH) {
        // The last batch may be short: 40 ids are handled as 16, 16 and 8.
        const std::size_t count = std::min(BATCH, ids.size() - start);
        // Round by round over the batch, so that each round's misses overlap: the home slots,
        // then the keys and stripped ranges they lead to, then the comparisons.
        for (std::size_t i = 0; i < count; ++i) {
            hashes[i] = hash_of(ids[start + i]);
            __builtin_prefetch(&slots_[hashes[i] & mask]);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Slot& home = slots_[hashes[i] & mask];
            // Only the home slot is tried here. An id displaced by a collision misses this
            // prefetch, which costs time but not correctness, since slot_of does the full probe in
            // the next round.
            if (home.entry != 0 && home.hash == hashes[i]) {
                __builtin_prefetch(keys_.data() + home.key_offset);
                __builtin_prefetch(&stripped_[home.entry - 1]);
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Slot& slot = slots_[slot_of(hashes[i], ids[start + i])];
            if (slot.entry != 0) {
                found[start + i] =
                    Found{&entries_[slot.entry - 1].second, stripped_source(slot.entry - 1)};
            }
        }
    }
}

ComponentGraph graph_from_json(const Json& document) {
    if (!document.is_object()) {
        throw support::AttributeError("'" + support::py_type_name(document) +
                                      "' object has no attribute 'items'");
    }
    ComponentGraph graph;
    graph.reserve(document.size());
    for (const auto& [component_id, data] : document.items()) {
        if (!data.is_object()) {
            continue;
        }
        // Copied because the document is const and the fields below are filled in.
        Json fields = data;
        auto depends_on = fields.find("depends_on");
        // from_fields accepts only an array here, so absent and falsy values become an empty one
        // and a single text is wrapped: "a.py::X" becomes ["a.py::X"]. Other values, such as true
        // or 5, pass through and are refused there.
        if (depends_on == fields.end() || is_falsy(*depends_on)) {
            fields["depends_on"] = Json::array();
        } else if (depends_on->is_string()) {
            fields["depends_on"] = Json::array({*depends_on});
        }
        // Only an absent id is filled in; an explicit null is left for from_fields to refuse.
        if (!fields.contains("id")) {
            fields["id"] = component_id;
        }
        // The graph is keyed by the member key, even when the record carries a different `id`.
        graph.insert_or_assign(component_id, Node::from_fields(fields));
    }
    return graph;
}

ComponentGraph load_component_graph(const std::string& path) {
    return graph_from_json(support::load_file(path));
}

}  // namespace quillmere::be::dependency_analyzer::models::core
