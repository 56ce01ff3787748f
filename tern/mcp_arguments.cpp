/*
 * Fits a tool call's JSON arguments to the tool's input schema before the handler sees them, and
 * gives JSON values their compact text form. The schema is read in two ways: one asks whether a
 * parameter could take a given type at all, which decides if text is decoded, and the other walks
 * a value against its schema and words the first mismatch. Decoding and filling in defaults come
 * before that walk, so it judges the values the tool will receive. Nothing is kept between calls,
 * and a mismatch travels back as text, not as an exception.
 */
#include "tern/mcp_arguments.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "support/errors.hpp"

namespace quillmere::tern::mcp_arguments {

// Compact form without spaces after commas and colons, and with non-ASCII characters left as they
// are. Refusal texts use it too, so an enum shows up in them as ["a","b"].
const support::DumpOptions WIRE_JSON{
    .ensure_ascii = false, .item_separator = ",", .key_separator = ":", .strict_json = true};

std::string json_text(const Json& value) {
    return support::dumps(value, WIRE_JSON);
}

namespace {

// Gives the schema name for a value's own type. It goes by how the number is stored, so 3.0 is
// "number" here although has_type accepts it as "integer".
std::string json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        default:
            return "unknown";
    }
}

bool has_type(const Json& value, const std::string& type) {
    if (type == "null") {
        return value.is_null();
    }
    if (type == "boolean") {
        return value.is_boolean();
    }
    if (type == "integer") {
        // True for signed and unsigned integers alike.
        if (value.is_number_integer()) {
            return true;
        }
        if (value.is_number_float()) {
            double number = value.get<double>();
            // A float with no fraction counts as an integer: 3.0 passes, 3.5 does not. The finite
            // test is needed because truncating infinity gives infinity again, which would compare
            // equal.
            return std::isfinite(number) && std::trunc(number) == number;
        }
        return false;
    }
    if (type == "number") {
        return value.is_number();
    }
    if (type == "string") {
        return value.is_string();
    }
    if (type == "array") {
        return value.is_array();
    }
    if (type == "object") {
        return value.is_object();
    }
    return true;  // a type this checker does not know restricts nothing
}

// Reads "type" as a single name or a list of names. An empty result means no restriction, so
// callers must test for it before they search the list; entries that are not strings are dropped.
std::vector<std::string> schema_types(const Json& schema) {
    std::vector<std::string> types;
    auto found = schema.find("type");
    if (found == schema.end()) {
        return types;
    }
    if (found->is_string()) {
        types.push_back(found->get<std::string>());
    } else if (found->is_array()) {
        for (const Json& type : *found) {
            if (type.is_string()) {
                types.push_back(type.get<std::string>());
            }
        }
    }
    return types;
}

std::string join_types(const std::vector<std::string>& types) {
    std::string text;
    for (std::size_t i = 0; i < types.size(); ++i) {
        // The last name is joined with "or" and the earlier ones with commas: three names give
        // "array, integer or null", two give "array or null", one stands alone.
        text += (i == 0 ? "" : i + 1 == types.size() ? " or " : ", ") + types[i];
    }
    return text;
}

// Whether a value of the given JSON type could satisfy the schema (looking through
// anyOf/oneOf); a schema that says nothing about types accepts every type.
bool schema_admits_type(const Json& schema, const std::string& type) {
    if (!schema.is_object()) {
        return true;
    }
    std::vector<std::string> types = schema_types(schema);
    // A "type" that leaves the name out settles the matter, whatever the alternatives or the enum
    // below would allow.
    if (!types.empty() && std::find(types.begin(), types.end(), type) == types.end()) {
        return false;
    }
    // The first keyword with a non-empty list decides alone; an enum beside it is not looked at.
    for (const char* keyword : {"anyOf", "oneOf"}) {
        auto alternatives = schema.find(keyword);
        if (alternatives != schema.end() && alternatives->is_array() && !alternatives->empty()) {
            return std::any_of(alternatives->begin(), alternatives->end(),
                               [&](const Json& sub) { return schema_admits_type(sub, type); });
        }
    }
    auto allowed = schema.find("enum");
    if (allowed != schema.end() && allowed->is_array()) {
        // An enum admits just the types of its entries, so [1, 2] does not admit "string", and an
        // empty enum admits nothing.
        return std::any_of(allowed->begin(), allowed->end(),
                           [&](const Json& item) { return json_type_name(item) == type; });
    }
    return true;
}

// The first way the value breaks the schema, or nothing. Follows the schema, not the value,
// so a deeply nested value costs no deeper recursion than the schema has.
std::optional<std::string> schema_violation(const Json& value, const Json& schema,
                                            const std::string& where) {
    // A schema that is not an object, such as the boolean true under additionalProperties,
    // restricts nothing here.
    if (!schema.is_object()) {
        return std::nullopt;
    }
    std::vector<std::string> types = schema_types(schema);
    // The empty test matters because none_of is true for an empty list, which would refuse every
    // value under a schema without a type.
    if (!types.empty() && std::none_of(types.begin(), types.end(), [&](const std::string& type) {
            return has_type(value, type);
        })) {
        return where + " must be of type " + join_types(types) + ", got " + json_type_name(value);
    }
    auto allowed = schema.find("enum");
    // Entries are compared as whole JSON values, and numbers by value, so 1.0 matches an entry 1.
    if (allowed != schema.end() && allowed->is_array() &&
        std::find(allowed->begin(), allowed->end(), value) == allowed->end()) {
        return where + " must be one of " + json_text(*allowed) + ", got " + json_text(value);
    }
    for (const char* keyword : {"anyOf", "oneOf"}) {
        auto alternatives = schema.find(keyword);
        if (alternatives == schema.end() || !alternatives->is_array() || alternatives->empty()) {
            continue;
        }
        std::optional<std::string> first_problem;
        bool matched = false;
        for (const Json& sub : *alternatives) {
            std::optional<std::string> problem = schema_violation(value, sub, where);
            if (!problem) {
                matched = true;
                break;
            }
            if (!first_problem) {
                first_problem = problem;
            }
        }
        if (!matched) {
            // When the value has none of the types the alternatives name, one message lists them
            // all: 5 against an array or null alternative gives "must be of type array or null,
            // got integer". Otherwise the type was right for some alternative, and the first
            // alternative's own problem is returned.
            std::vector<std::string> admitted;
            for (const Json& sub : *alternatives) {
                for (const std::string& type : schema_types(sub)) {
                    // Keeps each type once, in schema order, so the message does not repeat a
                    // name.
                    if (std::find(admitted.begin(), admitted.end(), type) == admitted.end()) {
                        admitted.push_back(type);
                    }
                }
            }
            if (!admitted.empty() &&
                std::none_of(admitted.begin(), admitted.end(),
                             [&](const std::string& type) { return has_type(value, type); })) {
                return where + " must be of type " + join_types(admitted) + ", got " +
                       json_type_name(value);
            }
            return first_problem;
        }
    }
    auto all_of = schema.find("allOf");
    if (all_of != schema.end() && all_of->is_array()) {
        for (const Json& sub : *all_of) {
            if (auto problem = schema_violation(value, sub, where)) {
                return problem;
            }
        }
    }
    if (value.is_array()) {
        auto items = schema.find("items");
        if (items != schema.end() && items->is_object()) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                // The path grows with each level, so a bad third element reads "argument 'tags'[2]
                // must be of type ...".
                if (auto problem =
                        schema_violation(value[i], *items, where + "[" + std::to_string(i) + "]")) {
                    return problem;
                }
            }
        }
    }
    if (value.is_object()) {
        auto required = schema.find("required");
        if (required != schema.end() && required->is_array()) {
            for (const Json& key : *required) {
                if (key.is_string() && !value.contains(key.get<std::string>())) {
                    return where + " is missing the key '" + key.get<std::string>() + "'";
                }
            }
        }
        auto properties = schema.find("properties");
        bool has_properties = properties != schema.end() && properties->is_object();
        auto additional = schema.find("additionalProperties");
        for (const auto& [key, item] : value.items()) {
            // A key listed in "properties" is checked against its own schema alone;
            // additionalProperties applies just to the rest. The contains test also guards the
            // const lookup below, which needs an existing key.
            if (has_properties && properties->contains(key)) {
                if (auto problem =
                        schema_violation(item, (*properties)[key], where + "['" + key + "']")) {
                    return problem;
                }
            } else if (additional != schema.end()) {
                if (additional->is_boolean() && !additional->get<bool>()) {
                    return where + " has the unexpected key '" + key + "'";
                }
                // Handles an additionalProperties that is a schema; true passes because a
                // non-object schema restricts nothing.
                if (auto problem = schema_violation(item, *additional, where + "['" + key + "']")) {
                    return problem;
                }
            }
        }
    }
    return std::nullopt;
}
}  // namespace

// Turns the arguments a client sent into what the tool is called with: JSON-encoded text given
// for a parameter that takes no text is decoded (clients do send lists that way), missing
// arguments with a default get it, and the result is checked against the schema. Returns the
// refusal text instead when the arguments do not fit.
std::variant<Json, std::string> prepare_arguments(Json prepared, const Json& schema) {
    // Stands in when the schema has no usable "properties". It must be a named object, since the
    // reference below may bind to it for the rest of the function.
    const Json empty = Json::object();
    auto found = schema.find("properties");
    const Json& properties = found != schema.end() && found->is_object() ? *found : empty;
    // Values are replaced in place through the reference and no key is added, so the iteration
    // stays valid.
    for (auto& [key, value] : prepared.items()) {
        if (!value.is_string() || !properties.contains(key)) {
            continue;
        }
        const Json& property = properties[key];
        // Where text is a legal value it is left alone: "[1, 2]" stays text for a string or array
        // parameter, but becomes a list for a parameter that takes arrays only.
        if (schema_admits_type(property, "string")) {
            continue;
        }
        // The depth-limited reader: the decoded value is walked and copied later.
        try {
            // The text is fully parsed before the assignment overwrites it, so a failed parse
            // leaves the argument unchanged.
            value = support::loads(value.get_ref<const std::string&>());
        } catch (const support::ValueError&) {
            // Not JSON: the text stays, and the schema check names the wrong type.
        }
    }
    // Runs before defaults are filled in, so a default does not excuse a missing argument that is
    // listed as required.
    auto required = schema.find("required");
    if (required != schema.end() && required->is_array()) {
        for (const Json& key : *required) {
            if (key.is_string() && !prepared.contains(key.get<std::string>())) {
                return "missing required argument '" + key.get<std::string>() + "'";
            }
        }
    }
    for (const auto& [key, property] : properties.items()) {
        // An argument sent as null is present and keeps its null; the default is for absent keys.
        if (!prepared.contains(key) && property.is_object() && property.contains("default")) {
            prepared[key] = property["default"];
        }
    }
    // Defaults pass through this check like sent values, so a default must fit its own schema or
    // the call is refused.
    for (const auto& [key, value] : prepared.items()) {
        if (properties.contains(key)) {
            if (auto problem = schema_violation(value, properties[key], "argument '" + key + "'")) {
                return *problem;
            }
        } else {
            // Reached for a name the schema does not list; it is refused when additionalProperties
            // is false and passed on when that keyword is absent.
            auto additional = schema.find("additionalProperties");
            if (additional != schema.end() && additional->is_boolean() &&
                !additional->get<bool>()) {
                return "unexpected argument '" + key + "'";
            }
        }
    }
    return prepared;
}

}  // namespace quillmere::tern::mcp_arguments
