// Module names and page titles: file-safe unique module names, sub-module plans and the reports
// sent back to the delegating agent, de-duplication of a fresh module tree, finding a module's
// page under a file-safe variant of its name, and page titles.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/be/page_atlas.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"

namespace quillmere::be::title_smith {

using page_atlas::ModulePath;
using support::Json;

// Page stems that no module is ever given.
inline const std::set<std::string> RESERVED_STEMS = {"overview", "unit_outline",
                                                     "first_unit_outline", "metadata", "index"};

namespace detail {
// The characters a module name may not keep (the NUL character included).
inline constexpr std::string_view UNSAFE_FILENAME_CHARS{"/\\:*?\"<>|\0&", 11};
}  // namespace detail

// What the delegation tool will actually create: every requested name lands in exactly one of
// the two objects, in request order.
struct SubModulePlan {
    Json name_map = Json::object();  // requested name -> final, unique page stem
    Json skipped = Json::object();   // requested name -> reason it is not generated
};

// The logger named "quillmere.src.be.title_smith".
const support::Logger& logger();

// ---- Names and plans ----

// Strips whitespace, turns unsafe characters and spaces into "_", strips "." and "_" at both
// ends; "module" when nothing is left.
std::string sanitize_module_name(std::string_view name);
std::string sanitize_module_name(std::int64_t name);
// The module names at every depth of the tree.
std::set<std::string> collect_unit_outline_names(const Json& unit_outline);
// Why a module name of the tree can have no page inside the docs folder, as an error text; none
// when every name can. Refused: a name at any depth that is empty, "." or "..", or holds a slash,
// a backslash or NUL (its page path would leave the docs folder or name no file), and a top-level
// name that is a folder quillmere keeps for itself (temp, validation_results): in the
// hierarchical layout the pages of its sub-modules would lie in that folder, where no page may be
// written. Refused in the flat layout too, since a leaf may be given sub-modules during a run and
// a flat docs folder may be organised hierarchically later. Levels and entries that are not
// objects are left to the caller's own shape checks.
std::optional<std::string> module_name_fault(const Json& unit_outline);
// `name` when free, else parent-prefixed, else with the first free numeric suffix.
std::string resolve_unique_name(std::string_view name, std::optional<std::string_view> parent_name,
                                const std::set<std::string>& taken);
// The stems of the pages list_doc_files reports for the docs folder.
std::set<std::string> _existing_doc_stems(const std::string& working_dir);
// Requested name -> final name (renamed, never refused), in request order. Only the keys of
// `sub_module_specs` are read.
Json normalize_sub_module_specs(const Json& sub_module_specs,
                                std::optional<std::string_view> parent_name,
                                const Json& unit_outline, const std::string& working_dir);
// Requested names planned: renamed once with the parent prefix, or skipped as already documented.
SubModulePlan plan_sub_module_specs(const Json& sub_module_specs,
                                    std::optional<std::string_view> parent_name,
                                    const Json& unit_outline, const std::string& working_dir);

// ---- Reports ----

// The text returned to the delegating agent: the saved pages as links from its page, the
// missing ones, and the skipped requests. `unit_outline` null: read the module tree document.
std::string sub_module_report(const Json& name_map, const Json& skipped,
                              const std::string& docs_dir, const Json* unit_outline,
                              std::string_view parent_name, const ModulePath& parent_path,
                              std::optional<std::string_view> layout);
std::string skipped_report(const Json& skipped, std::string_view parent_doc);

// ---- De-duplication ----

// A new tree whose names are file-safe and unique, given out in pre-order. Raises
// AttributeError for a tree that is not an object.
Json dedupe_unit_outline_names(const Json& unit_outline);

// ---- Resolution and titles ----

// The module's page in either layout, else a file-safe variant of its name in the docs root
// (regular files only); none when there is none. `unit_outline` null: read the module tree
// document.
std::optional<std::string> resolve_module_doc_path(const std::string& working_dir,
                                                   std::string_view module_name,
                                                   const Json* unit_outline = nullptr);
// The module names (sorted) whose pages are missing, then "overview" when required and absent.
// With `existing` (a set over working_dir), the pages that exist are taken from it.
std::vector<std::string> find_missing_module_docs(const Json& unit_outline,
                                                  const std::string& working_dir,
                                                  bool overview_required = true,
                                                  page_atlas::ExistingPages* existing = nullptr);
// The first "# " heading outside code fences, trimmed of whitespace and "#"; none when absent,
// empty or unreadable.
std::optional<std::string> _first_h1(const std::string& path);
// Page stem -> title for the overview and every module whose page has one.
Json extract_page_titles(const std::string& working_dir, const Json& unit_outline);

}  // namespace quillmere::be::title_smith
