/*
 * Saves a session's module tree and derives from it the order in which pages are written,
 * answering with JSON text. A save finds the session, refuses bad module names, compares the
 * tree's component ids with the session's and computes the order; only then does it write the
 * files and set the tree on the session. A request for the order starts from the session's tree
 * or, failing that, from the saved file. Ids are matched and sorted by Python's rules, and
 * malformed input raises Python-style errors.
 */
#include "mcp/tools/unit_outline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "src/be/page_atlas.hpp"
#include "src/be/title_smith.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::mcp::tools::unit_outline {

namespace {

// The file name and the is_leaf and doc_path fields named here must match what store_order and
// _get_processing_order produce; a rename there has to be repeated in this text.
const std::string SAVE_HINT =
    "Read the processing_order.json file for the leaf-first generation order. Process leaf "
    "modules first (is_leaf=true), then parent modules. For each leaf module: "
    "get_prompt('system_leaf') + read_code_components + write_doc_file. For each parent module: "
    "get_prompt('overview_module') + write_doc_file. Save each module's page at its doc_path "
    "(sub-folders are created automatically) and link pages with paths relative to the linking "
    "page.";
const std::string ORDER_HINT = "Read the processing_order.json file for the full leaf-first order.";
const std::string CAPPED_SUFFIX = " ... (see unit_outline_validation.json for the full list)";

// The object's items, or AttributeError as Python's `value.items()` / `value.get()` gives it.
const Json::object_t& as_mapping(const Json& value, const char* attribute) {
    if (!value.is_object()) {
        throw support::AttributeError("'" + support::py_type_name(value) +
                                      "' object has no attribute '" + attribute + "'");
    }
    // The reference points into `value`, so the iterators that the tree walks take from it hold
    // only while the tree is alive and unchanged.
    return value.get_ref<const Json::object_t&>();
}

// arguments[key], with Python's errors.
const Json& argument(const Json& arguments, const std::string& key) {
    // Errors from here leave the handlers as exceptions, whereas an unknown session or a refused
    // module name comes back as an error answer.
    if (!arguments.is_object()) {
        throw support::TypeError("'" + support::py_type_name(arguments) +
                                 "' object is not subscriptable");
    }
    const auto found = arguments.find(key);
    if (found == arguments.end()) {
        throw support::KeyError(support::py_repr(key));
    }
    return *found;
}

std::string error_answer(const std::string& text) {
    // One line, ASCII only: json.dumps with its defaults.
    return support::dumps(Json{{"error", text}});
}

// Python's a < b for the values a set of ids can hold.
bool py_less(const Json& left, const Json& right) {
    // Byte order of UTF-8 is the order of the code points, which is how Python compares texts.
    if (left.is_string() && right.is_string()) {
        return left.get_ref<const std::string&>() < right.get_ref<const std::string&>();
    }
    const auto numeric = [](const Json& value) { return value.is_number() || value.is_boolean(); };
    if (numeric(left) && numeric(right)) {
        if (left.is_number_float() || right.is_number_float()) {
            const auto real = [](const Json& value) {
                return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
            };
            return real(left) < real(right);
        }
        // 128 bits hold both the signed and the unsigned 64-bit range, so -1 sorts before
        // 18446744073709551615; in an unsigned 64-bit comparison -1 would turn into that very
        // number.
        const auto wide = [](const Json& value) -> __int128 {
            if (value.is_boolean()) {
                return value.get<bool>() ? 1 : 0;
            }
            if (value.is_number_unsigned()) {
                return static_cast<__int128>(value.get<std::uint64_t>());
            }
            return static_cast<__int128>(value.get<std::int64_t>());
        };
        return wide(left) < wide(right);
    }
    // A text beside a number, or null beside either, has no order, so sorting such a mix ends
    // here. Saving sorts before it writes, so the stored tree is untouched then.
    throw support::TypeError("'<' not supported between instances of '" +
                             support::py_type_name(left) + "' and '" +
                             support::py_type_name(right) + "'");
}

std::vector<Json> sorted(std::vector<Json> ids) {
    std::sort(ids.begin(), ids.end(), py_less);
    return ids;
}

// Python's list display of the ids: ['a', 'b'].
std::string list_display(const std::vector<Json>& ids) {
    std::string text = "[";
    for (const Json& id : ids) {
        // A length above 1 means that an id already follows the opening bracket, so a separator is
        // due.
        text += (text.size() > 1 ? ", " : "") + support::py_repr_json(id);
    }
    return text + "]";
}

// "<count><what><list>" with the suffix when capped; empty for no ids.
std::string finding(const std::vector<Json>& ids, const std::string& what) {
    if (ids.empty()) {
        return "";
    }
    // The number in the text is that of the whole list, even when only the first ids are shown.
    const auto [capped, truncated] = _cap(ids);
    return std::to_string(ids.size()) + what + list_display(capped) +
           (truncated ? CAPPED_SUFFIX : "");
}

// The order written to the workspace; its path as text, or null without a workspace.
Json store_order(const session::Session& session, const Json& order) {
    // The null goes into the answer as processing_order_file and so tells the agent that no file
    // was written.
    if (!session.workspace) {
        return nullptr;
    }
    return session.workspace->write_json("processing_order.json", order);
}

}  // namespace

const support::Logger& logger() {
    // The look-up by name runs on the first call only; later calls reuse the reference.
    static const support::Logger& instance =
        support::get_logger("quillmere.mcp.tools.unit_outline");
    return instance;
}

// The first letter of the key keeps the kinds apart: the text "1" becomes "s1" and the number 1
// becomes "i1", so they remain two ids.
std::string IdSet::key_of(const Json& id) {
    // Equal values share a key: 1, 1.0 and true are one id, as in a Python set.
    std::string key;
    switch (id.type()) {
        case Json::value_t::null:
            key = "n";
            break;
        case Json::value_t::string:
            key = "s" + id.get<std::string>();
            break;
        case Json::value_t::boolean:
            key = id.get<bool>() ? "i1" : "i0";
            break;
        case Json::value_t::number_integer:
            key = "i" + std::to_string(id.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            key = "i" + std::to_string(id.get<std::uint64_t>());
            break;
        case Json::value_t::number_float: {
            const double number = id.get<double>();
            // A whole float takes the integer's key, so 2.0 and 2 both give "i2". The bound lies
            // just under 2^63, because casting a larger or an infinite value to int64_t would be
            // undefined.
            if (std::isfinite(number) && std::trunc(number) == number &&
                std::fabs(number) < 9.2e18) {
                key = "i" + std::to_string(static_cast<std::int64_t>(number));
            } else {
                key = "f" + support::py_repr_json(id);
            }
            break;
        }
        default:
            // Arrays and objects end here, so one such id makes the whole call fail instead of
            // being skipped.
            throw support::TypeError("unhashable type: '" + support::py_type_name(id) + "'");
    }
    return key;
}

// Keeps the first of several equal values, in order of insertion: after 1, inserting true returns
// false and ids_ still holds just the 1. keys_ and ids_ must grow together.
bool IdSet::insert(const Json& id) {
    if (!keys_.insert(key_of(id)).second) {
        return false;
    }
    ids_.push_back(id);
    return true;
}

// Builds the key as insert does, so asking for an array or an object throws rather than returning
// false.
bool IdSet::contains(const Json& id) const {
    return keys_.count(key_of(id)) > 0;
}

// A list of exactly MAX_IDS_IN_RESPONSE ids comes back whole with false; one id more gives the
// first MAX_IDS_IN_RESPONSE and true. The order is kept, so a sorted list loses its tail.
std::pair<std::vector<Json>, bool> _cap(const std::vector<Json>& ids) {
    if (ids.size() <= detail::MAX_IDS_IN_RESPONSE) {
        return {ids, false};
    }
    return {std::vector<Json>(ids.begin(), ids.begin() + detail::MAX_IDS_IN_RESPONSE), true};
}

// For a top level of A, with leaf children B and C, and a leaf D, the order is B, C, A, D, with
// paths such as ["A", "B"]. A given parent_path is put in front of every path; both handlers pass
// none.
Json _get_processing_order(const Json& unit_outline, const std::optional<ModulePath>& parent_path,
                           const std::string& layout) {
    // Depth first, each module after its subtree; a stack of open levels instead of recursion,
    // so that a deep tree cannot exhaust the call stack.
    struct Level {
        // The pointers and the iterator refer to the caller's tree and copy nothing from it.
        const Json::object_t* items;
        Json::object_t::const_iterator next;
        ModulePath path;     // of the module whose children this level holds
        const Json* parent;  // that module's entry; null for the top level
        std::string parent_name;
    };
    Json order = Json::array();
    // Appends one module to the order. A leaf is recorded when it is met, a parent only when the
    // level of its children is used up, which puts it after its whole subtree.
    const auto record = [&](const std::string& name, const ModulePath& path, const Json& entry,
                            bool is_leaf) {
        Json item = Json::object();
        item["module"] = name;
        item["path"] = path;
        item["is_leaf"] = is_leaf;
        item["doc_path"] = be::page_atlas::module_doc_relpath(path, layout);
        if (!is_leaf) {
            Json children = Json::array();
            // Only a module whose children the walk has already opened comes here, so the key
            // exists; the const operator[] has no defined result for a missing one.
            for (const auto& [child, value] : entry["children"].items()) {
                children.push_back(child);
            }
            item["children"] = std::move(children);
        }
        // The value is copied as it stands, whatever its type; a module without the key gets an
        // empty list, so every item has the field.
        const auto components = entry.find("components");
        item["components"] = components != entry.end() ? *components : Json::array();
        order.push_back(std::move(item));
    };

    const Json::object_t& top = as_mapping(unit_outline, "items");
    std::vector<Level> stack;
    // The top level belongs to no module, so its null parent keeps the closing step from recording
    // one.
    stack.push_back({&top, top.begin(), parent_path.value_or(ModulePath{}), nullptr, ""});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.items->end()) {
            const Json* parent = level.parent;
            // Path and name are moved out before pop_back destroys the level that owns them.
            ModulePath path = std::move(level.path);
            const std::string name = std::move(level.parent_name);
            stack.pop_back();
            if (parent != nullptr) {
                record(name, path, *parent, false);
            }
            continue;
        }
        const auto& [name, entry] = *level.next;
        // The iterator is advanced and the path copied before the push below, which may move the
        // stack's storage and leave `level` dangling. `name` and `entry` refer to the tree and
        // stay valid.
        ++level.next;
        ModulePath path = level.path;
        path.push_back(name);
        // Called for its check alone: an entry that is not an object raises here.
        as_mapping(entry, "get");
        if (!be::module_tree::is_leaf(entry)) {
            // The result is dereferenced unchecked, so is_leaf may be false only for entries where
            // children_of finds an object.
            const auto& items =
                be::module_tree::children_of(entry)->get_ref<const Json::object_t&>();
            stack.push_back({&items, items.begin(), std::move(path), &entry, name});
        } else {
            record(name, path, entry, true);
        }
    }
    return order;
}

// Ids listed on parent modules are collected as well as those on leaves, and an id assigned to
// several modules appears once.
IdSet _collect_component_ids(const Json& unit_outline) {
    // Depth first, siblings in key order, with a stack of open levels instead of recursion.
    struct Level {
        Json::object_t::const_iterator next;
        Json::object_t::const_iterator end;
    };
    IdSet ids;
    const Json::object_t& top = as_mapping(unit_outline, "items");
    std::vector<Level> stack{{top.begin(), top.end()}};
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.end) {
            stack.pop_back();
            continue;
        }
        const Json& entry = level.next->second;
        // Advanced before the push at the end of the loop, after which `level` may no longer be
        // valid.
        ++level.next;
        as_mapping(entry, "get");
        const auto components = entry.find("components");
        // Null, false, zero and empty values count as no components. Otherwise Python's iteration
        // is followed: "ab" adds "a" and "b", an object adds its keys, and a number such as 5
        // raises.
        if (components != entry.end() && support::py_truth(*components)) {
            if (components->is_string()) {
                // A text is iterated character by character.
                for (const char32_t character :
                     support::decode_utf8(components->get_ref<const std::string&>())) {
                    ids.insert(support::encode_utf8(character));
                }
            } else if (components->is_array()) {
                for (const Json& id : *components) {
                    ids.insert(id);
                }
            } else if (components->is_object()) {
                for (const auto& [key, value] : components->items()) {
                    ids.insert(key);
                }
            } else {
                throw support::TypeError("'" + support::py_type_name(*components) +
                                         "' object is not iterable");
            }
        }
        if (const Json* children = be::module_tree::children_of(entry)) {
            const auto& items = children->get_ref<const Json::object_t&>();
            stack.push_back({items.begin(), items.end()});
        }
    }
    return ids;
}

// Returns the assigned ids that are not known, then the candidates that are not assigned. With a
// and b in the tree, a and c known and c a candidate, the results are [b] and [c]. A known id that
// is neither assigned nor a candidate is in neither list.
std::pair<std::vector<Json>, std::vector<Json>> _validate_unit_outline(const Json& unit_outline,
                                                                       const IdSet& known_ids,
                                                                       const IdSet& candidate_ids) {
    const IdSet assigned = _collect_component_ids(unit_outline);
    std::vector<Json> unmatched;
    for (const Json& id : assigned.ids()) {
        if (!known_ids.contains(id)) {
            unmatched.push_back(id);
        }
    }
    std::vector<Json> leftover;
    for (const Json& id : candidate_ids.ids()) {
        if (!assigned.contains(id)) {
            leftover.push_back(id);
        }
    }
    return {sorted(std::move(unmatched)), sorted(std::move(leftover))};
}

// Reads and sets the session's fields without locking its mutex, relying on the host to hold it
// during the call.
std::string handle_save_unit_outline(const Json& arguments, session::SessionStore& store) {
    const Json& session_id = argument(arguments, "session_id");
    const std::shared_ptr<session::Session> session = store.get(session_id);
    // An id that is not a text also ends here, since the store returns null for it.
    if (!session) {
        return error_answer("Session " + support::py_str(session_id) + " not found or expired.");
    }
    const Json& tree = argument(arguments, "unit_outline");
    // Every page is saved at its module's doc_path: a name that would take it out of the docs
    // folder, or into a folder of quillmere's own, is refused.
    if (const auto fault = be::title_smith::module_name_fault(tree)) {
        return error_answer(*fault);
    }

    const std::string& output_dir = session->output_dir;
    IdSet known_ids;
    for (const auto& [id, record] : session->components.items()) {
        known_ids.insert(id);
    }
    // Passing the candidates through a set drops repeats, so the leftover count is one of distinct
    // ids.
    IdSet candidate_ids;
    for (const Json& id : session->leaf_nodes) {
        candidate_ids.insert(id);
    }
    const std::string first_path = support::join(output_dir, config::FIRST_UNIT_OUTLINE_FILENAME);
    const std::string working_path = support::join(output_dir, config::UNIT_OUTLINE_FILENAME);

    // Every check of the tree's shape runs before anything is written or stored: a tree refused
    // half-way would otherwise have replaced the good one in both files and in the session.
    const std::string document = support::dumps(tree, {.indent = 2, .ensure_ascii = false});
    const auto [unmatched, leftover] = _validate_unit_outline(tree, known_ids, candidate_ids);
    const std::string& layout = be::page_atlas::docs_layout(output_dir);
    const Json order = _get_processing_order(tree, std::nullopt, layout);

    support::make_dirs(output_dir);
    support::atomic_write(first_path, document);
    support::atomic_write(working_path, document);
    // The session takes the tree only after both writes have succeeded; if one throws, it keeps
    // its former tree.
    session->unit_outline = tree;

    // This file gets the complete lists, while the answer below carries capped ones with flags;
    // the counts are the full ones in both.
    if (session->workspace) {
        session->workspace->write_json("unit_outline_validation.json",
                                       Json{{"unmatched_ids", unmatched},
                                            {"unmatched_count", unmatched.size()},
                                            {"leftover_component_ids", leftover},
                                            {"leftover_component_count", leftover.size()}});
    }
    const auto [unmatched_capped, unmatched_truncated] = _cap(unmatched);
    const auto [leftover_capped, leftover_truncated] = _cap(leftover);
    const Json validation = {
        {"unmatched_ids", unmatched_capped},           {"unmatched_count", unmatched.size()},
        {"unmatched_truncated", unmatched_truncated},  {"leftover_component_ids", leftover_capped},
        {"leftover_component_count", leftover.size()}, {"leftover_truncated", leftover_truncated}};

    // Unknown ids do not stop the save: they are logged and returned as a warning, and unassigned
    // candidates only as a note at info level.
    const std::string warning =
        finding(unmatched,
                " component id(s) in the module tree do not exist in the analysis index and will "
                "be omitted from docs: ");
    if (!warning.empty()) {
        logger().warning("save_unit_outline for session %s: %s", support::py_str(session_id),
                         warning);
    }
    const std::string note = finding(leftover,
                                     " clustering candidate component(s) are not assigned to any "
                                     "module and will receive no documentation: ");
    if (!note.empty()) {
        logger().info("save_unit_outline for session %s: %s", support::py_str(session_id), note);
    }

    // module_count covers the top level only: one module with two children counts as 1. The order
    // file is written while this object is built, so after the tree has been saved.
    Json answer = {{"status", "saved"},
                   {"module_count", tree.size()},
                   {"tree_path", working_path},
                   {"first_tree_path", first_path},
                   {"processing_order_file", store_order(*session, order)},
                   {"validation", validation},
                   {"hint", SAVE_HINT}};
    if (!warning.empty()) {
        answer["warning"] = warning;
    }
    if (!note.empty()) {
        answer["note"] = note;
    }
    return support::dumps(answer, {.indent = 2, .ensure_ascii = false});
}

std::string handle_get_processing_order(const Json& arguments, session::SessionStore& store) {
    const Json& session_id = argument(arguments, "session_id");
    const std::shared_ptr<session::Session> session = store.get(session_id);
    if (!session) {
        return error_answer("Session " + support::py_str(session_id) + " not found or expired.");
    }
    // An empty tree counts as unset, just like null, and leads to the file.
    if (!support::py_truth(session->unit_outline)) {
        const std::string tree_path =
            support::join(session->output_dir, config::UNIT_OUTLINE_FILENAME);
        if (!support::exists(tree_path)) {
            return error_answer("Module tree not found. Call save_unit_outline first.");
        }
        // The loaded tree stays in the session, so later calls do not read the file again unless
        // it is empty.
        session->unit_outline = support::load_file(tree_path, {.refuse_bom = true});
    }
    const Json& tree = session->unit_outline;
    // The names are checked here too, because the tree may come from the file instead of a save
    // that checked them.
    if (const auto fault = be::title_smith::module_name_fault(tree)) {
        return error_answer(*fault);
    }
    const std::string& layout = be::page_atlas::docs_layout(session->output_dir);
    // The order is worked out anew on each call from the current tree and layout, and store_order
    // then replaces the workspace's earlier file.
    const Json order = _get_processing_order(tree, std::nullopt, layout);
    const Json answer = {{"session_id", session_id},
                         {"module_count", tree.size()},
                         {"processing_order_file", store_order(*session, order)},
                         {"hint", ORDER_HINT}};
    return support::dumps(answer, {.indent = 2, .ensure_ascii = false});
}

}  // namespace quillmere::mcp::tools::unit_outline
