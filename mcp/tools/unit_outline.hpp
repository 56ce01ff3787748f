// The outline tools with which an IDE agent that clusters a repository itself hands over its
// result: `save_unit_outline` saves the module tree (unit_outline.json and its first copy in the
// session's docs folder) and checks its component ids against the session's analysis index and
// clustering candidates; `get_processing_order` gives the leaf-first order in which the pages are
// to be written, each module with the docs-relative path of its page. Both write their results
// into the session workspace and answer with one JSON text.
//
// Component ids come from the agent as JSON values and are treated as Python treats the values
// of a set: texts, numbers (1, 1.0 and true are one id), null; a list or an object as an id is a
// TypeError, and ids of kinds that cannot be ordered (a text and a number) fail the sorting with
// a TypeError.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mcp/session.hpp"
#include "src/be/module_tree.hpp"
#include "src/config.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"

namespace quillmere::mcp::tools::unit_outline {

using be::module_tree::ModulePath;
using support::Json;

namespace detail {

// _MAX_IDS_IN_RESPONSE: the most ids that one id list of a tool answer carries.
inline constexpr std::size_t MAX_IDS_IN_RESPONSE = 20;

}  // namespace detail

// The logger named "quillmere.mcp.tools.unit_outline".
const support::Logger& logger();

// A set of component ids with Python's set semantics, kept in insertion order.
class IdSet {
public:
    // Adds the id; false when an equal id is there already. Raises TypeError for a list or
    // object ("unhashable type: 'list'").
    bool insert(const Json& id);
    // Raises TypeError as insert does.
    bool contains(const Json& id) const;
    std::size_t size() const { return ids_.size(); }
    const std::vector<Json>& ids() const { return ids_; }

private:
    static std::string key_of(const Json& id);

    std::vector<Json> ids_;
    std::unordered_set<std::string> keys_;
};

// (the first 20 ids, whether the list was cut).
std::pair<std::vector<Json>, bool> _cap(const std::vector<Json>& ids);

// Every module of the tree once, each after its whole subtree, siblings in key order: one record
// per module {module, path, is_leaf, doc_path, [children,] components}. Raises AttributeError
// for a level or an entry that is not an object.
Json _get_processing_order(const Json& unit_outline,
                           const std::optional<ModulePath>& parent_path = std::nullopt,
                           const std::string& layout = config::DEFAULT_LAYOUT);

// All component ids listed anywhere in the tree.
IdSet _collect_component_ids(const Json& unit_outline);

// (ids of the tree that the index lacks, candidates that the tree lacks), both sorted.
std::pair<std::vector<Json>, std::vector<Json>> _validate_unit_outline(const Json& unit_outline,
                                                                       const IdSet& known_ids,
                                                                       const IdSet& candidate_ids);

// The tool handlers: `arguments` is the tool call's argument object. A missing argument raises
// KeyError; an unknown session, a missing tree and a module name refused by
// title_smith::module_name_fault are answered with {"error": ...}. A save checks the whole tree
// (names, shape, ids) before it writes or stores anything, so a refused tree leaves both tree
// files and the session's tree as they were.
std::string handle_save_unit_outline(const Json& arguments, session::SessionStore& store);
std::string handle_get_processing_order(const Json& arguments, session::SessionStore& store);

}  // namespace quillmere::mcp::tools::unit_outline
