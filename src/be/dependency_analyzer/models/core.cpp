#include "src/be/dependency_analyzer/models/core.hpp"

#include <limits>

#include "support/errors.hpp"

namespace quillmere::be::dependency_analyzer::models::core {

namespace {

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
    for (const auto& [key, value] : extra.items()) {
        dump[key] = value;
    }
    return dump;
}

const Node* ComponentGraph::find(const std::string& id) const {
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

Node* ComponentGraph::find(const std::string& id) {
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

void ComponentGraph::insert_or_assign(const std::string& id, Node node) {
    auto [slot, inserted] = index_.try_emplace(id, entries_.size());
    if (inserted) {
        entries_.emplace_back(id, std::move(node));
    } else {
        entries_[slot->second].second = std::move(node);
    }
}

void ComponentGraph::reserve(std::size_t count) {
    entries_.reserve(count);
    index_.reserve(count);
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
        Json fields = data;
        auto depends_on = fields.find("depends_on");
        if (depends_on == fields.end() || is_falsy(*depends_on)) {
            fields["depends_on"] = Json::array();
        } else if (depends_on->is_string()) {
            fields["depends_on"] = Json::array({*depends_on});
        }
        if (!fields.contains("id")) {
            fields["id"] = component_id;
        }
        graph.insert_or_assign(component_id, Node::from_fields(fields));
    }
    return graph;
}

ComponentGraph load_component_graph(const std::string& path) {
    return graph_from_json(support::load_file(path));
}

}  // namespace quillmere::be::dependency_analyzer::models::core
