// Link weaving: the deterministic pass over every page of a docs folder that repairs the links
// between pages, links the first mention of each module, page and component per section, and
// keeps a managed related-pages block on module pages and the overview page.
//
// Texts are UTF-8; lengths count code points and orders are code-point orders. Pages are read as
// strict UTF-8 at construction; nothing else reads files, and only the pass writes them.
//
// The Markdown structure is read one line at a time: a line is code when it belongs to a fenced
// code block (fence lines included), to the front matter at the top of a page, or to an indented
// code block. Code lines are never changed, and hold no headings, links or markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/page_atlas.hpp"
#include "src/be/pagebinder_scan.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/probe_table.hpp"
#include "support/regex.hpp"

namespace quillmere::be::pagebinder {

using support::Json;
using ModulePath = page_atlas::ModulePath;
using Node = dependency_analyzer::models::core::Node;
using ComponentGraph = dependency_analyzer::models::core::ComponentGraph;
using page_atlas::StemMap;

// The logger named "quillmere.src.be.pagebinder" (only pages skipped for their path are logged).
const support::Logger& logger();

// ---- Records and constants ----

// The report of one pass.
struct CrossLinkReport {
    std::vector<std::string> pages_changed = {};  // stems written back, ascending
    long long links_added = 0;                    // first-mention links added
    long long links_repaired = 0;                 // links whose target or anchor was rewritten
    long long links_removed = 0;                  // dangling links unwrapped to their text
    long long related_added = 0;                  // links in related-pages blocks that changed

    // "N page(s) changed: +A inline links, R repaired, D dangling removed, +L related-page links"
    std::string summary() const;
};

namespace detail {
// What a target links to: "module" or "component". One byte: the term tables hold a target
// for every component.
class TargetKind {
public:
    constexpr TargetKind(std::string_view name) : component_(name == "component") {}
    constexpr TargetKind(const char* name) : TargetKind(std::string_view(name)) {}
    constexpr std::string_view name() const { return component_ ? "component" : "module"; }
    friend constexpr bool operator==(TargetKind, TargetKind) = default;

private:
    bool component_;
};
// The target of a first-mention link. Small, as the term tables hold one for every component
// and name: with its key, an entry fills one cache line. Its page is a view of the binder's own
// stems (or of a text that outlives the binder).
struct Target {
    std::string_view page;  // stem of the target page
    // Slug of a heading on that page: the term tables view the binder's headings (a refresh of
    // the slugs leaves them behind).
    std::optional<std::string_view> anchor = std::nullopt;
    TargetKind kind = "module";
    // Where `page` stands in the binder's page_rel, when known: the term tables set it, so a
    // link to the target needs no look-up of its page by stem. Not part of the target's value.
    std::uint32_t position = static_cast<std::uint32_t>(-1);

    friend bool operator==(const Target& left, const Target& right) {
        return left.page == right.page && left.anchor == right.anchor && left.kind == right.kind;
    }
};
struct TargetHash {
    std::size_t operator()(const Target& target) const noexcept;
};
}  // namespace detail

// "overview": the overview page's stem, page_atlas's.
inline const std::string& OVERVIEW_STEM = page_atlas::OVERVIEW_STEM;
inline const std::string RELATED_START = "<!-- quillmere:related:start -->";
inline const std::string RELATED_END = "<!-- quillmere:related:end -->";
inline constexpr std::size_t MAX_DEPENDENCY_LINKS = 5;

// support::text_hash, not declared noexcept on purpose: a table with it keeps each key's
// hash beside the key and compares those along a bucket, instead of hashing again (or comparing
// the text of) every key it passes. The weaver's tables are large and looked up per token.
struct StoredHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return support::text_hash(text); }
};

// A mapping that keeps insertion order, as a Python dict does: assigning to a present key
// replaces its value where it stands. With std::string_view keys, the map keeps no copy of a key
// given as a view (it must outlive the map) and keeps a key given as a string itself.
template <typename Value, typename Key = std::string>
class OrderedMap {
public:
    using Entry = std::pair<Key, Value>;

    const Value* find(std::string_view key) const {
        const std::size_t found = position(key, StoredHash{}(key));
        return found == support::ProbeIndex::npos ? nullptr : &entries_[found].second;
    }
    Value* find(std::string_view key) {
        const std::size_t found = position(key, StoredHash{}(key));
        return found == support::ProbeIndex::npos ? nullptr : &entries_[found].second;
    }
    // The same for a key whose StoredHash is known.
    const Value* find(std::string_view key, std::size_t hash) const {
        const std::size_t found = position(key, hash);
        return found == support::ProbeIndex::npos ? nullptr : &entries_[found].second;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Fetch ahead what a look-up of the key will read, changing nothing, in steps far enough
    // apart for each to arrive before the next reads it: `prefetch` fetches the key's slot and
    // gives its hash; `prefetch_entry` with that hash fetches the entry the slot points to and
    // gives its probable position (npos when the key is surely absent); `probable_entry` then
    // reads it. A large table is looked up faster in batches fetched this way.
    std::size_t prefetch(std::string_view key) const {
        const std::size_t hash = StoredHash{}(key);
        index_.prefetch(hash);
        return hash;
    }
    std::size_t prefetch_entry(std::size_t hash) const {
        const std::size_t found = index_.probable(hash);
        if (found != support::ProbeIndex::npos) {
            support::prefetch(&entries_[found]);
        }
        return found;
    }
    const Entry& probable_entry(std::size_t position) const { return entries_[position]; }
    void reserve(std::size_t count) {
        entries_.reserve(count);
        index_.reserve(count);
    }
    void set(Key key, Value value) { set_entry(std::move(key), std::move(value)); }
    // A map of views keeps a key given as a string itself; a string that is not handed over
    // must be given as an explicit view.
    void set(const std::string& key, Value value) requires std::is_same_v<Key, std::string_view>
    = delete;
    void set(std::string&& key, Value value) requires std::is_same_v<Key, std::string_view> {
        set_entry(std::move(key), std::move(value));
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::size_t position(std::string_view key, std::size_t hash) const {
        return index_.find(key, hash, [this](std::size_t position) -> std::string_view {
            return entries_[position].first;
        });
    }
    // Replaces the value of a present key, else appends the key (a std::string given to a map
    // of views is kept in owned_keys_, and the entry views it there).
    template <typename Given>
    void set_entry(Given&& key, Value value) {
        const std::size_t hash = StoredHash{}(key);
        if (const std::size_t found = position(key, hash); found != support::ProbeIndex::npos) {
            entries_[found].second = std::move(value);
            return;
        }
        index_.insert(hash, entries_.size());
        if constexpr (std::is_same_v<Key, std::string_view> &&
                      std::is_same_v<std::decay_t<Given>, std::string>) {
            entries_.emplace_back(owned_keys_.emplace_back(std::move(key)), std::move(value));
        } else {
            entries_.emplace_back(std::move(key), std::move(value));
        }
    }

    std::vector<Entry> entries_;
    support::ProbeIndex index_;  // positions in entries_, by key
    // The keys given as strings to a map of views; a deque, so that they stay where they are.
    std::deque<std::string> owned_keys_;
};

// A term table: term text -> link target, in the order the terms were first set. Its keys are
// views of the binder's component ids and module names, or texts of its own.
using TermTable = OrderedMap<detail::Target, std::string_view>;

namespace detail {
// One managed related-pages block: what removing it takes out of the page (the line ends
// directly before its start marker through its end marker and one line end), and the block from
// marker to marker.
struct ManagedBlock {
    Span removal;
    Span block;
};
// The page's managed blocks, in order. A marker counts only on a line of its own (white space
// around it allowed) that is not code; a start marker pairs with the first end marker after it
// unless another start marker comes first. Unpaired markers are text.
std::vector<ManagedBlock> managed_blocks(std::string_view text);

// The prose terms by their first token, longest term first; terms that begin with no token are
// left out. Points into the table, which must outlive it. Flat: a token and its terms are found
// with no pointer to follow but to the terms themselves.
struct FirstTokens {
    using Terms = std::span<const TermTable::Entry* const>;
    struct Token {
        std::string_view text;  // a view of its first term's key
        std::uint32_t first;    // where its terms begin in `terms`
        std::uint32_t count;
    };
    std::vector<Token> tokens;
    std::vector<const TermTable::Entry*> terms;  // each token's terms together
    support::ProbeIndex index;                   // positions in tokens
    // One bit per first token's hash: most words of a page begin no term, and are turned away
    // here without a look-up into the large index.
    std::vector<std::uint64_t> filter;

    // The terms that begin with the token (none when it begins none).
    Terms find(std::string_view token) const;
    // The same for a token whose StoredHash is known.
    Terms find(std::string_view token, std::size_t hash) const;
    // Fetching ahead what `find` will read, in steps far enough apart for each to arrive before
    // the next reads it (a run of tokens is looked up in a batch): `prefetch_filter` fetches the
    // token's filter bit; `may_begin` reads it (false: the token surely begins no term);
    // `prefetch_slot` fetches its index slot; `prefetch_token` reads that and fetches the
    // token's record, giving its probable position (npos: surely none); `prefetch_terms` then
    // fetches the token's text and the list of its terms.
    void prefetch_filter(std::size_t hash) const;
    bool may_begin(std::size_t hash) const;
    void prefetch_slot(std::size_t hash) const { index.prefetch(hash); }
    std::size_t prefetch_token(std::size_t hash) const;
    void prefetch_terms(std::size_t position) const;
    // The filter's bit for a hash (the filter is not empty).
    std::size_t filter_bit(std::size_t hash) const { return hash & (filter.size() * 64 - 1); }
};
FirstTokens first_tokens(const TermTable& prose);
}  // namespace detail

// ---- The pass ----

// Dependency edges between modules: module -> (other module -> number of edges).
using Counter = std::unordered_map<std::string, long long>;
using Neighbours = std::unordered_map<std::string, Counter>;
// One labelled list of related modules.
using RelatedSection = std::pair<std::string, std::vector<std::string>>;

class Pagebinder {
public:
    // Reads every page of the docs folder. Raises OSError or UnicodeDecodeError (naming the page)
    // for a page that cannot be read as UTF-8. `components` null: no components.
    Pagebinder(std::string working_dir, const Json& unit_outline,
               const ComponentGraph* components = nullptr);
    // Only reads the pages and finds the modules' pages, leaving the indexes the pass needs
    // (component owners, slugs) to _index(): enough to tell whether a pass can change anything.
    // Borrows the tree, as it borrows the graph: both must outlive the binder. Without
    // `keep_texts`, each page is read, digested and let go (the texts in `docs` stay empty): all
    // that telling needs, one page in memory at a time; such a binder cannot run a pass.
    struct ReadOnly {
        bool keep_texts = true;
    };
    Pagebinder(ReadOnly, std::string working_dir, const Json& unit_outline,
               const ComponentGraph* components = nullptr);
    // The binder refers into its own members (the tree it keeps, the empty graph).
    Pagebinder(const Pagebinder&) = delete;
    Pagebinder& operator=(const Pagebinder&) = delete;
    // Builds the indexes the read-only constructor leaves out.
    void _index();

    std::string working_dir;
    const Json& unit_outline;  // an object, empty when the caller gave none
    const ComponentGraph& components;
    StemMap page_rel;                                           // stem -> docs-relative page path
    std::map<std::string, std::string> docs;                    // stem -> text, in stem order
    std::unordered_map<std::string, std::string> _lower_stems;  // lower-cased stem -> stem
    StemMap module_page;                                        // module -> page stem
    // module -> its tree path
    std::unordered_map<std::string, ModulePath, StoredHash, std::equal_to<>> module_path;
    StemMap component_owner;                            // component id -> module
    std::map<std::string, std::vector<Heading>> slugs;  // stem -> headings

    // Component id -> the deepest module listing it, in the order the ids are first met.
    StemMap _component_owners() const;
    // Recomputes `slugs` (and the slug sets) from `docs`.
    void _refresh_slugs();
    // The link from one page to another (empty base on the same page), "#anchor" appended.
    std::string _href(std::string_view from_stem, std::string_view to_stem,
                      const std::optional<std::string>& anchor = std::nullopt) const;
    // The slugs of a page's headings; empty for an unknown stem.
    const std::unordered_set<std::string>& _slug_set(std::string_view stem) const;
    // The stem of the page a link's file name (without ".md") names, or none.
    std::optional<std::string> _resolve_stem(std::string_view name) const;
    // The slug of the shortest non-title heading of the page that names `name`, or none.
    std::optional<std::string> _component_anchor(std::string_view stem,
                                                 std::string_view name) const;
    // _component_anchor among a page's headings, with their plain texts when known: a view of
    // the heading's slug.
    std::optional<std::string_view> _component_anchor_in(const std::vector<Heading>& headings,
                                                         const std::vector<std::string>* plains,
                                                         std::string_view name) const;
    // (prose terms, code terms). The targets' anchors view `slugs`: the tables serve until the
    // slugs are refreshed.
    std::pair<TermTable, TermTable> _build_terms() const;
    // The page's text with its links between pages repaired, counted into the report.
    std::string _repair_links(const std::string& stem, std::string_view text,
                              CrossLinkReport& report);
    // True when a link target's path, decoded, names from the page an existing file that is not
    // a page: such a link is left alone and links no page.
    bool _names_other_file(std::string_view stem, std::string_view decoded_path);

    // The body with the first mention of every term linked, per section, counted into the
    // report. The second form takes the prose terms' first-token index, built once per pass.
    std::string _link_inline(const std::string& stem, std::string_view text, const TermTable& prose,
                             const TermTable& code, CrossLinkReport& report);
    std::string _link_inline(const std::string& stem, std::string_view text,
                             const detail::FirstTokens& first_token, const TermTable& code,
                             CrossLinkReport& report);
    // (uses, used_by): the dependency edges between the modules owning the components.
    std::pair<Neighbours, Neighbours> _dependency_neighbours() const;
    // The related modules of a module's page (Parent, Sub-modules, Depends on, Used by), or of
    // the overview (Modules) when `module` is none; only modules with a page.
    std::vector<RelatedSection> _related(const std::optional<std::string>& module,
                                         const Neighbours& uses, const Neighbours& used_by) const;
    // The body with a new related-pages block for the related pages it does not link yet, and
    // the number of links in the block (0 and the body unchanged when there is no block).
    std::pair<std::string, long long> _append_related(const std::string& stem,
                                                      std::string_view body,
                                                      const std::optional<std::string>& module,
                                                      const Neighbours& uses,
                                                      const Neighbours& used_by);
    // The whole pass: repair, first mentions, related blocks; writes the changed pages back in
    // stem order (atomically, one after another) and returns the report.
    CrossLinkReport run();

    // What a pass depends on: the program's weaving rules, every page's path and text (with its
    // line end), the module pages found, the module tree and the components' owners, kinds and
    // dependencies. The files the pass found to exist or not beside the pages are kept apart,
    // as `other_files`, since they are asked again rather than hashed.
    std::string _inputs_digest() const;
    // The same for the pages as they were read, whatever became of them since: their part was
    // digested while each page was fresh in memory.
    std::string _inputs_digest_as_read() const;
    // The same for the pages as the last run() left them (written, or found unchanged).
    std::string _inputs_digest_as_woven() const;
    // The answers the pass got about files that are not pages: docs-relative path -> is a file.
    const std::unordered_map<std::string, bool, page_atlas::StringHash, std::equal_to<>>&
    other_files() const {
        return other_files_;
    }
    // The folders of such paths the pass asked about: docs-relative folder -> is a folder. The
    // files asked about in a missing folder are not among other_files: the folder answers for
    // them.
    const std::unordered_map<std::string, bool, page_atlas::StringHash, std::equal_to<>>&
    asked_folders() const {
        return folders_;
    }

private:
    // A page's path in parts, kept for the relative links from and to it. A plain path's
    // record in place_records_ holds the numbers of its folders (a number of the path up to
    // that folder, the same for every page below it: the folders two pages share are compared
    // as numbers), where each of its parts begins, and the path itself, four bytes a word: a
    // link to a page reads one short run of memory.
    struct Place {
        std::uint32_t at = 0;       // where the record begins in place_records_
        std::uint32_t folders = 0;  // the folders on the path: its parts but the file name
        std::uint32_t size = 0;     // the path's length
        bool plain = false;  // relative, no empty, "." or ".." component: no normalising needed
        bool safe = false;   // nothing a link target must percent-encode
    };
    // _repair_links written into `out`, which is cleared first.
    void _repair_links_into(const std::string& stem, std::string_view text, CrossLinkReport& report,
                            std::string& out);
    // _link_inline written into `out`, which is cleared first.
    void _link_inline_into(const std::string& stem, std::string_view text,
                           const detail::FirstTokens& first_token, const TermTable& code,
                           CrossLinkReport& report, std::string& out);
    // The place of the page at a position of page_rel.
    const Place& _place(std::size_t position) const;
    // The position in page_rel of a page; raises KeyError for an unknown stem.
    std::size_t _position(std::string_view stem) const;
    // _resolve_stem as a position in page_rel, or npos.
    std::size_t _resolve_position(std::string_view name) const;
    // One module's neighbours along the edges of one direction, with the number of edges.
    using Ranked = std::vector<std::pair<std::string_view, long long>>;
    // The dependency edges between modules, numbered: `names` by number, and the pairs
    // (module << 32 | other module) of each direction sorted, one pair per edge.
    struct Edges {
        std::vector<std::string_view> names;
        support::ProbeIndex number;  // positions in names
        std::vector<std::uint64_t> uses;
        std::vector<std::uint64_t> used_by;
        // Where each module's pairs begin in uses and used_by, by number (one more: the end).
        std::vector<std::size_t> uses_at;
        std::vector<std::size_t> used_by_at;
    };
    Edges _numbered_edges() const;
    // The neighbours of a module in the sorted pairs of one direction.
    static Ranked _ranked(const Edges& edges, const std::vector<std::uint64_t>& pairs,
                          const std::vector<std::size_t>& starts,
                          const std::optional<std::string>& module);
    static Ranked _ranked(const Neighbours& neighbours, const std::optional<std::string>& module);
    // `names_in_order`: the neighbours of each direction come sorted by name (as _ranked over
    // the numbered edges gives them).
    std::vector<RelatedSection> _related_ranked(const std::optional<std::string>& module,
                                                Ranked uses, Ranked used_by,
                                                bool names_in_order = false) const;
    // _append_related on the text in place, returning the number of links in the block.
    long long _append_related_to(const std::string& stem, std::string& text,
                                 const std::optional<std::string>& module, Ranked uses,
                                 Ranked used_by, bool names_in_order);
    // The link target from one page to another, as relative_link gives it, percent-encoded
    // when `encoded`.
    std::string _relative(std::string_view from_stem, std::string_view to_stem, bool encoded) const;
    // The same between the pages at two positions of page_rel, appended to `link`.
    void _relative_at(std::size_t from, std::size_t to, bool encoded, std::string& link) const;
    // Fetches ahead the path a link to the page at a position reads (its place fetched).
    void _prefetch_path(std::size_t position) const;

    // The places of page_rel's pages, by position; built on first need.
    mutable std::vector<Place> places_;
    mutable std::vector<std::uint32_t> place_records_;
    // Both constructors: the tree is copied (`own_outline`) or borrowed.
    Pagebinder(ReadOnly, std::string working_dir, const Json& unit_outline, bool own_outline,
               const ComponentGraph* components);
    // _inputs_digest with the pages' part given.
    std::string _inputs_digest(std::string_view pages) const;
    ComponentGraph no_components_;
    std::string pages_as_read_;   // the digest of the pages as the constructor read them
    std::string pages_as_woven_;  // the same as run() left them
    Json outline_copy_;           // the tree when it is kept, else an empty object
    std::unordered_map<std::string, std::unordered_set<std::string>, StoredHash, std::equal_to<>>
        slug_sets_;
    // The slug sets of page_rel's pages by position (an empty set for a page without a text).
    std::vector<const std::unordered_set<std::string>*> slug_set_at_;
    std::unordered_map<std::string, std::vector<std::string>> plain_headings_;  // per heading
    std::unordered_set<std::string, StoredHash, std::equal_to<>> page_paths_;
    std::unordered_map<std::string, bool, page_atlas::StringHash, std::equal_to<>>
        other_files_;  // docs-relative path -> is a file
    std::unordered_map<std::string, bool, page_atlas::StringHash, std::equal_to<>>
        folders_;  // docs-relative folder of such a path -> is a folder
    // Scratch space of _names_other_file, kept between its calls to spare the allocations.
    std::vector<std::string_view> parts_scratch_;
    std::string joined_scratch_;
    // stem -> the line end a page is written back with, for pages not written with "\n": the
    // pass works on "\n" line ends only.
    std::unordered_map<std::string, std::string> line_ends_;
};

// Weaves the links of every page of a docs folder and writes the changed pages back.
// `unit_outline` null or empty: no modules; `components` null: no components. Raises what reading
// or writing a page raises.
CrossLinkReport crosslink_docs(const std::string& working_dir, const Json& unit_outline,
                               const ComponentGraph* components = nullptr);

}  // namespace quillmere::be::pagebinder
