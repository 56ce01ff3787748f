// Where every module's page lives in the docs folder: the two page layouts, page paths, finding
// and listing pages, relative links between pages, and moving, rewriting and removing pages.
//
// Page paths are docs-relative, "/"-separated and end in ".md". A module tree is a JSON object
// whose keys are module names and whose entries may hold a "children" object; key order is the
// document's. Where a tree may be "none", a null pointer (or a null JSON value for the pure
// computations) stands for it; the file-system operations then read unit_outline.json anew.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/be/module_tree.hpp"
#include "src/config.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/probe_table.hpp"
#include "support/regex.hpp"

namespace quillmere::be::page_atlas {

using support::Json;

// Module names from the top level down to the module itself; empty for the whole repository.
using module_tree::ModulePath;

// The host's configuration constants, kept under their own names.
inline const std::string& OVERVIEW_FILENAME = config::OVERVIEW_FILENAME;
inline const std::string& UNIT_OUTLINE_FILENAME = config::UNIT_OUTLINE_FILENAME;
inline const std::string& LAYOUT_HIERARCHICAL = config::LAYOUT_HIERARCHICAL;
inline const std::string& LAYOUT_FLAT = config::LAYOUT_FLAT;
inline const std::string& DEFAULT_LAYOUT = config::DEFAULT_LAYOUT;

// "overview" for "overview.md": the overview file name less ".md".
inline const std::string OVERVIEW_STEM =
    config::OVERVIEW_FILENAME.substr(0, config::OVERVIEW_FILENAME.size() - 3);
inline const std::string METADATA_FILENAME = "metadata.json";
// The system's working folder in the docs root; never searched for pages.
inline const std::string TEMP_DIR = "temp";
inline const std::array<std::string, 2> LAYOUTS = {config::LAYOUT_HIERARCHICAL,
                                                   config::LAYOUT_FLAT};

// The logger named "quillmere.src.be.page_atlas".
const support::Logger& logger();

// Hashes std::string and std::string_view alike, for look-ups by view.
struct StringHash {
    using is_transparent = void;
    // The keys are paths, component ids and words, looked up once or more per link: hashed
    // inline, eight bytes a step.
    std::size_t operator()(std::string_view text) const noexcept {
        return support::text_hash(text);
    }
};

// A mapping from page stem to page path that keeps insertion order, as a Python dict does:
// assigning to a present stem replaces its path in place.
class StemMap {
public:
    using Entry = std::pair<std::string, std::string>;

    StemMap() = default;
    StemMap(std::initializer_list<Entry> entries);

    // The path of a stem, or null when the stem is absent.
    const std::string* find(std::string_view stem) const;
    bool contains(std::string_view stem) const { return find(stem) != nullptr; }
    // The path of a present stem; raises KeyError for an absent one.
    const std::string& at(std::string_view stem) const;
    // Where the stem stands among the entries (entries()[position]), or npos.
    std::size_t position(std::string_view stem) const;
    static constexpr std::size_t npos = support::ProbeIndex::npos;
    // The positions of many stems at once, npos for an absent one, into `out` (resized): the
    // look-ups overlap their waits for memory instead of waiting one after another, which is
    // what a look-up in a large table costs.
    void positions(const std::vector<std::string_view>& stems, std::vector<std::size_t>& out) const;
    // Fetch ahead what a look-up of the stem will read, changing nothing: `prefetch` its slot;
    // once that has had time to arrive, `prefetch_entry` with the hash it gave fetches the
    // entry and gives its probable position (npos when the stem is surely absent).
    std::size_t prefetch(std::string_view stem) const;
    std::size_t prefetch_entry(std::size_t hash) const;
    // stem -> path, replacing the path of a present stem where it stands.
    void set(const std::string& stem, const std::string& path);
    // Adds stem -> path only when the stem is absent; true when added.
    bool add_if_absent(const std::string& stem, const std::string& path);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    const std::vector<Entry>& entries() const { return entries_; }

    friend bool operator==(const StemMap& left, const StemMap& right) {
        return left.entries_ == right.entries_;
    }

private:
    std::size_t position(std::string_view stem, std::size_t hash) const;

    std::vector<Entry> entries_;
    support::ProbeIndex index_;  // positions in entries_, by stem
};

// ---- Layouts and page paths ----

// LAYOUT_FLAT for exactly "flat", LAYOUT_HIERARCHICAL for anything else (none included).
const std::string& normalize_layout(std::optional<std::string_view> layout);
// The configuration's layout, normalised.
const std::string& config_layout(const config::Config& config);
// The page path of a module in a layout; OVERVIEW_FILENAME for the empty path.
std::string module_doc_relpath(const ModulePath& module_path,
                               std::optional<std::string_view> layout);
// The file the agent documenting a module must write: module_name + ".md" in the docs root for
// the whole-repository agent (empty or absent path), else the module's page path.
std::string module_doc_file(std::string_view module_name,
                            const std::optional<ModulePath>& module_path,
                            std::optional<std::string_view> layout);

// Every module path of the tree: all keys of a level first, then the levels below, the one
// pushed last first. The visitor returns false to stop the walk early.
void iter_tree_paths(const Json& unit_outline,
                     const std::function<bool(const ModulePath& path)>& visit);
std::vector<ModulePath> iter_tree_paths(const Json& unit_outline);
// Overview stem first, then every module name at its page path in walk order (first place wins).
StemMap doc_relpaths(const Json& unit_outline, std::optional<std::string_view> layout);

// The parsed JSON document, or a null value when the file cannot be read or parsed (a BOM
// counts as unparsable).
Json _load_json(const std::string& path);
// The module tree document of the docs folder, or an empty object.
Json load_unit_outline(const std::string& docs_dir);
// The layout recorded in metadata.json; LAYOUT_FLAT when none is recorded.
const std::string& read_layout(const std::string& docs_dir);
// read_layout when metadata.json exists, DEFAULT_LAYOUT otherwise.
const std::string& docs_layout(const std::string& docs_dir);

// ---- Finding and listing pages ----

// Every module name's hierarchical page path at its first place in walk order, built in one
// walk, for callers that look up many names in one tree.
using PlaceIndex = std::unordered_map<std::string, std::string>;
PlaceIndex tree_place_index(const Json& unit_outline);

// The nested place of a page first (when the tree holds the name), then the root place.
std::vector<std::string> _candidate_relpaths(std::string_view name, const Json& unit_outline);
std::vector<std::string> _candidate_relpaths(std::string_view name, const PlaceIndex& places);

// Which files exist in the docs folder, answered as support::is_file answers for
// docs_dir/page_rel, but with each folder listed once at first use: looking up every page of a
// large folder then costs one walk rather than a stat per look-up. Paths that need normalising,
// and folders that cannot be listed, are asked of the file system each time. Whoever writes,
// moves or removes pages while a set is in use tells it (moved, forget).
class ExistingPages {
public:
    explicit ExistingPages(std::string docs_dir) : docs_dir_(std::move(docs_dir)) {}

    bool is_file(const std::string& page_rel);
    // The page at source_rel is now at target_rel.
    void moved(const std::string& source_rel, const std::string& target_rel);
    // Forgets every listing, after pages may have been written by someone else.
    void forget();

private:
    // What a listing says about an entry: a regular file, or a link (or an entry of unknown
    // type) that only a stat can judge.
    enum class Kind : unsigned char { file, absent, ask };
    std::string docs_dir_;
    std::unordered_map<std::string, Kind> known_;
    // Each folder looked at: true when listed, false when it could not be.
    std::unordered_map<std::string, bool> folders_;
};

struct FindOptions {
    // Also walk the docs folders (hidden folders and TEMP_DIR excluded, no linked folders).
    bool search = false;
};
// The path of the existing page for a stem in either layout, or none.
std::optional<std::string> find_doc(const std::string& docs_dir, std::string_view name,
                                    const Json* unit_outline = nullptr,
                                    const FindOptions& options = {});
// The same lookup without the folder walk, against a prebuilt index of the tree.
std::optional<std::string> find_doc(const std::string& docs_dir, std::string_view name,
                                    const PlaceIndex& places);
// The same, with the pages that exist taken from `existing` (a set over docs_dir).
std::optional<std::string> find_doc(const std::string& docs_dir, std::string_view name,
                                    const PlaceIndex& places, ExistingPages& existing);
// Root Markdown files, overridden by nested module pages at their hierarchical place.
StemMap list_doc_files(const std::string& docs_dir, const Json* unit_outline = nullptr);
// Expected places in the recorded layout, overridden and extended by the pages that exist.
StemMap doc_path_map(const std::string& docs_dir, const Json* unit_outline = nullptr);
// Where the page of a stem should be written in a layout (not normalised, not tested).
std::string target_doc_path(const std::string& docs_dir, std::string_view name,
                            std::optional<std::string_view> layout,
                            const Json* unit_outline = nullptr);

// ---- Links between pages ----

namespace detail {
// An inline Markdown link whose target ends in ".md": head, target, tail.
extern const support::Regex& LINK_RE;
// A code-fence line: leading white space, then ``` or ~~~.
extern const support::Regex& FENCE_RE;
}  // namespace detail

// A link target as the system writes it: "%", "#", space, "(", ")", control characters and other
// whitespace percent-encoded, so that it stays one Markdown link target that reads back as the
// same path.
std::string encode_link_target(std::string_view target);
// The link target to write in page from_rel for page to_rel. Raises ValueError for an empty
// to_rel.
std::string relative_link(std::string_view from_rel, std::string_view to_rel);
// The page's text with every link to a known page pointed at its place relative to page_rel.
// Equal to text when no link changed. A rewritten target percent-encodes "%", "#", space, "(",
// ")", control characters and other whitespace in its path, so it stays one link target that
// reads back as the same page. The scan takes time linear in the text.
std::string rewrite_page_links(std::string_view text, std::string_view page_rel,
                               const StemMap& relpaths);

// ---- Moving and removing pages ----

// Moves pages from the other layout's place to the place of `layout`; the page paths moved to.
// A page path that normalises outside the docs folder, or whose folder is a link that leads out
// of it, is skipped with a warning.
std::vector<std::string> relocate_docs(const std::string& docs_dir, const Json& unit_outline,
                                       std::optional<std::string_view> layout);
// relocate_docs, then rewrites the links of every page (written atomically, only when changed).
// A page reached through a link is rewritten where it really is, and skipped with a warning when
// that lies outside the docs folder.
// With `existing` (a set over docs_dir), the pages that exist are taken from it, and it is kept
// up to date with what the pass moves.
void organize_docs(const std::string& docs_dir, std::optional<std::string_view> layout,
                   const Json* unit_outline = nullptr, ExistingPages* existing = nullptr);
// Deletes the page at `path` (not joined with docs_dir) and the folders it leaves empty. A path
// outside the docs folder, or reached through a linked folder that leads out, is skipped with a
// warning; a page that is itself a link is removed as the link. Raises ValueError("embedded null
// byte") for a path with a NUL byte.
void remove_doc(const std::string& docs_dir, const std::string& path);
// Removes the empty folders from path's folder up to, not including, the docs folder; none when
// that folder is reached through a link that leads out. Raises ValueError for a NUL byte.
void _remove_empty_parents(const std::string& docs_dir, const std::string& path);

}  // namespace quillmere::be::page_atlas
