// The ownership checker: a stand-alone program that a user copies into a docs folder, next to
// unit_outline.json, and runs there without arguments. It checks that every component id is
// owned by one module only, in the order in which the docs are generated, writes
// validation_results/unit_outline_ownership.md and tells the result by its exit status (0: no
// issue, 1: issues found or the report could not be written, 2: no usable module tree).
//
// The rule it enforces: the first top-level module (document key order) owns the ids of its whole
// subtree; every later top-level module must not list any of them again, not even together with
// new ids; inside one top-level module deeper modules come first (siblings by name), so a module
// that repeats an id of a module analysed before it is invalid. Ids are compared as exact text.
//
// Everything but script_docs_dir() and main() is a pure function of its arguments. The program's
// entry calls main() and nothing else; it links the support library and no other part of the
// system.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/json.hpp"

namespace lineage_audit {

using quillmere::support::Json;

// Module names from the top level down to the module itself.
using ModulePath = std::vector<std::string>;

// Component ids are views: the walk takes them from the module tree's own texts, and every
// record below refers to those texts instead of copying a million of them. The tree (or whatever
// texts a caller built node entries from) must outlive the entries and all results.
using ComponentIds = std::vector<std::string_view>;

// Joins module names, and the segments of file paths, in display texts: two backslashes.
inline constexpr std::string_view DISPLAY_SEGMENT_SEP = "\\\\";
inline constexpr std::string_view UNIT_OUTLINE_FILENAME = "unit_outline.json";
inline constexpr std::string_view REPORT_DIRNAME = "validation_results";
inline constexpr std::string_view REPORT_FILENAME = "unit_outline_ownership.md";

// Deepest module path the walk accepts; a deeper tree is refused with TreeTooDeep.
inline constexpr std::size_t MAX_TREE_DEPTH = 1000;

// "unit_outline.json nests modules deeper than 1000 levels".
class TreeTooDeep : public quillmere::support::ValueError {
public:
    TreeTooDeep();
};

// One module of the tree: its path (never empty), its own key, and the text items of its
// `components` list in listed order, repeats kept.
struct NodeEntry {
    ModulePath path;
    std::string name;
    ComponentIds ids;
};

// Component id -> paths of the modules that list it, one per listing in walk order; only ids
// listed two or more times, in the order of their first listing. The paths are the node entries'
// own, so the entries must outlive the result.
using GlobalDuplicates = std::vector<std::pair<std::string_view, std::vector<const ModulePath*>>>;

// Component id -> path of the owning module. The paths are the node entries' own, so the entries
// must outlive the registry.
using OwnerRegistry = std::unordered_map<std::string_view, const ModulePath*>;

struct CrossTopLevelDuplicate {
    std::string_view component_id;
    std::string canonical_owner;  // display path of the owner
    std::string link;             // the owner's page file name
};

// The outcome for one module.
struct NodeResult {
    std::string path;  // display path
    ModulePath path_list;
    std::string top_level;
    std::size_t component_count = 0;  // text ids listed, repeats counted
    bool valid_as_owner = true;
    std::size_t duplicate_count = 0;  // listings of ids another module owns
    ComponentIds novel_component_ids;
    bool mixed_redocumentation = false;  // duplicates and novel ids together
    bool cross_top_level_redocumentation = false;
    std::vector<CrossTopLevelDuplicate> cross_top_level_duplicates;
    // Owner's display path -> the duplicate ids it owns (keys and lists ascending).
    std::map<std::string, ComponentIds> overlap_by_owner_module;
    std::vector<std::string> suggested_doc_links;  // distinct, ascending
    std::vector<std::string> recommended_fix;      // empty for a valid module
};

// The top-level keys before a block's, ascending. A view into one list of all top-level keys
// (views into the tree) that every block of a tree shares: a copy of the earlier keys in each
// block would take memory quadratic in the number of top-level modules.
class FrozenModules {
public:
    // Every top-level key with its place in document order, ascending by key.
    using SortedKeys = std::vector<std::pair<std::string_view, std::size_t>>;

    FrozenModules() = default;
    // The keys of `sorted_keys` whose place is before `order_index`.
    FrozenModules(std::shared_ptr<const SortedKeys> sorted_keys, std::size_t order_index)
        : sorted_keys_(std::move(sorted_keys)), order_index_(order_index) {}

    // Keys are unique, so there are as many earlier keys as the block's place.
    std::size_t size() const { return sorted_keys_ ? order_index_ : 0; }
    bool empty() const { return size() == 0; }
    // Calls visit(key) for each earlier key, ascending.
    template <class Visit>
    void for_each(Visit visit) const {
        if (empty()) {
            return;
        }
        for (const auto& [key, place] : *sorted_keys_) {
            if (place < order_index_) {
                visit(key);
            }
        }
    }
    std::vector<std::string> names() const;

private:
    std::shared_ptr<const SortedKeys> sorted_keys_;
    std::size_t order_index_ = 0;
};

// The outcome for one top-level module.
struct TopLevelBlock {
    std::string top_level_module;
    std::size_t order_index = 0;
    bool is_baseline_module = false;
    std::string policy;
    FrozenModules frozen_modules;   // earlier top-level keys, ascending
    std::vector<NodeResult> nodes;  // processing order: deepest first
    bool any_invalid = false;
};

// One per invalid module. Its lists and its mapping are those of its node result, shared rather
// than copied, so the blocks must outlive the record.
struct ViolationRecord {
    std::string violating_module;
    std::string top_level_module;
    bool baseline_module = false;
    bool mixed_with_novel_ids = false;
    std::size_t duplicate_count = 0;
    const ComponentIds* novel_component_ids = nullptr;
    const std::map<std::string, ComponentIds>* overlap_by_owner_module = nullptr;
    const std::vector<std::string>* suggested_doc_links = nullptr;
    const std::vector<std::string>* recommended_fix = nullptr;
    bool cross_top_level = false;
};

// ---------------------------------------------------------------------------------------------
// Analysis

// The folder that holds the program's own file, links resolved (a copy checks its own folder, a
// symbolic link its target's). Raises OSError.
std::string script_docs_dir();

// The tree flattened in depth-first pre-order (ids are views into `tree`), siblings in key order.
// Values that are not objects are skipped with their subtree; `children` that is missing, not an
// object or empty makes a leaf. `path_prefix`: path of the module whose children `tree` holds
// (empty: the top level). Raises TreeTooDeep for a module path longer than MAX_TREE_DEPTH,
// TypeError when `tree` is not an object.
std::vector<NodeEntry> walk_tree(const Json& tree, const ModulePath& path_prefix = {});

std::string path_str(const ModulePath& path);
std::vector<std::string> _path_segments(std::string_view path);
std::string _file_path_for_display(std::string_view file_part);
// "src/app/main.py::App.run" -> src, app and main.py joined by DISPLAY_SEGMENT_SEP, "::App.run".
std::string component_id_str(std::string_view component_id);
// The last name; "unknown" for the empty path.
std::string doc_stem_from_path(const ModulePath& path);
// The first name; the empty text for the empty path.
std::string top_level_module(const ModulePath& path);

GlobalDuplicates find_global_duplicates(const std::vector<NodeEntry>& nodes);
// The first listing in list order wins.
OwnerRegistry build_first_owner_registry(const std::vector<NodeEntry>& nodes);
NodeResult analyze_node_against_registry(const ModulePath& path, const ComponentIds& comps,
                                         const OwnerRegistry& owner);
// Ascending order of this key puts deeper modules first, equal depths in path order.
std::pair<std::ptrdiff_t, ModulePath> processing_order_key(const ModulePath& path);
// One block per top-level key, in key order. Raises as walk_tree does.
std::vector<TopLevelBlock> incremental_by_top_level(const Json& tree);
std::vector<ViolationRecord> collect_cross_module_violations(
    const std::vector<TopLevelBlock>& incremental);

// ---------------------------------------------------------------------------------------------
// Report and command

// "_(none)_" for no ids; else the first `limit` ids in display form, each in a code span, joined
// with ", ", and " … (+N more)" when there are more.
std::string _format_id_list(const ComponentIds& ids, std::size_t limit = 20);

// The whole report; only the final name of `tree_path` is used. Stamped with the current UTC time.
std::string render_markdown(std::string_view tree_path, const GlobalDuplicates& global_dupes,
                            const std::vector<TopLevelBlock>& incremental,
                            const std::vector<ViolationRecord>& cross_violations);

// The report's size grows with the square of the number of top-level modules (each block lists
// all earlier ones), so the program writes it as it is produced, in chunks of this many bytes.
inline constexpr std::size_t REPORT_CHUNK_BYTES = std::size_t{1} << 16;

// Collects appended text and hands it to `sink` whenever the next piece would not fit in one
// chunk; a piece of a chunk or more goes to the sink directly. It never holds more than `chunk`
// bytes. flush() hands over what is held; the writer does not flush when destroyed.
class ChunkedWriter {
public:
    using Sink = std::function<void(std::string_view bytes)>;
    explicit ChunkedWriter(Sink sink, std::size_t chunk = REPORT_CHUNK_BYTES);

    ChunkedWriter& operator+=(std::string_view text);
    ChunkedWriter& operator+=(char character);
    void flush();
    // The most bytes it held at once.
    std::size_t largest_buffer() const { return largest_buffer_; }

private:
    Sink sink_;
    std::size_t chunk_;
    std::string buffer_;
    std::size_t largest_buffer_ = 0;
};

// render_markdown's text, appended to `out` as it is produced (not flushed).
void write_markdown(ChunkedWriter& out, std::string_view tree_path,
                    const GlobalDuplicates& global_dupes,
                    const std::vector<TopLevelBlock>& incremental,
                    const std::vector<ViolationRecord>& cross_violations);

// The command: audit_docs_folder(script_docs_dir()). Reads no argument, environment variable or
// working directory.
int main();

// Reads docs_dir/unit_outline.json, writes docs_dir/validation_results/unit_outline_ownership.md
// (atomically, as it is produced), prints "Wrote <path>" and returns the exit status; refusals and
// failures are one line each on standard error.
int audit_docs_folder(const std::string& docs_dir);

}  // namespace lineage_audit
