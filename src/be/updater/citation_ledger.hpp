// The index of page references: for every page of the docs folder, the pages it links to, the
// component ids it names and the component names it quotes in inline code; saved as
// temp/citation_ledger.json in the docs folder and inverted into "who refers to this".
//
// Pages are outside text: the five patterns below define what counts, and linear scans find the
// same matches (the tests check them against the patterns), so that no page can make a build
// backtrack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/page_atlas.hpp"
#include "support/json.hpp"
#include "support/regex.hpp"

namespace quillmere::be::updater::citation_ledger {

using dependency_analyzer::models::core::ComponentGraph;
using support::Json;

inline const std::string INDEX_FILENAME = "citation_ledger.json";
// The least number of characters of a bare component name that `unique_names_of` reports.
inline constexpr std::size_t MIN_BARE_NAME_LEN = 5;

namespace detail {
// An inline link or image whose target ends in ".md" (group 1: the target).
extern const support::Regex& LINK_RE;
// A bare page file name not preceded by a word character or "/" (group 1: the stem).
extern const support::Regex& BARE_MD_RE;
// A component id: path characters, "::", name characters.
extern const support::Regex& ID_RE;
// An inline code span of 2 to 120 characters on one line (group 1: its text).
extern const support::Regex& CODE_RE;
// An identifier.
extern const support::Regex& WORD_RE;

// The linear scans that stand for the patterns: the used part of every match, left to right.
std::vector<std::string_view> link_targets(std::string_view text);  // LINK_RE group 1
// The same links without the bracketed text before "](": any "](" may start one (group 1 of
// `\]\(\s*<?([^)\s>#]+\.md)(?:#[^)]*)?>?\s*\)`).
std::vector<std::string_view> paren_link_targets(std::string_view text);
// The page a link target names: its file name (after the last "/") less ".md", or the whole
// file name when only dots stand before ".md".
std::string_view link_stem(std::string_view target);
std::vector<std::string_view> bare_page_names(std::string_view text);  // BARE_MD_RE group 1
std::vector<std::string_view> component_ids(std::string_view text);    // ID_RE
std::vector<std::string_view> code_spans(std::string_view text);       // CODE_RE group 1
std::vector<std::string_view> identifiers(std::string_view text);      // WORD_RE
}  // namespace detail

// A set of texts that a page's matches are looked up in. A build knows some hundred thousand
// ids and names and looks up every match of every page: the texts are copied into one arena
// beside a flat table of slots, and look-ups come in batches whose slots and texts are fetched
// from memory together rather than one dependent miss after another.
class KnownSet {
public:
    KnownSet() = default;
    KnownSet(std::initializer_list<std::string_view> texts);
    void reserve(std::size_t count);
    // True when the text was not in the set yet.
    bool insert(std::string_view text);
    // Many at once, fetched in batches.
    void insert_all(const std::vector<std::string_view>& texts);
    bool contains(std::string_view text) const;
    // A text with its hash (std::hash of the text), for callers that hashed it already.
    struct Hashed {
        std::string_view text;
        std::size_t hash;
    };
    // Drops the texts that are not in the set, keeping the others in their order.
    void keep_known(std::vector<std::string_view>& texts) const;
    void keep_known(std::vector<Hashed>& texts) const;
    std::size_t size() const { return size_; }

private:
    // A free slot has the tag 0; the tag (high bits of the hash, never 0) spares comparing texts
    // that cannot be equal.
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t length = 0;
        std::size_t offset = 0;  // into arena_
    };
    std::string_view text_of(const Slot& slot) const {
        return std::string_view(arena_).substr(slot.offset, slot.length);
    }
    std::size_t slot_of(std::size_t hash, std::string_view text) const;
    bool insert_hashed(std::size_t hash, std::string_view text);
    std::vector<Slot> slots_;
    std::string arena_;
    std::size_t size_ = 0;
};

// docs_dir/temp/citation_ledger.json.
std::string index_path(const std::string& docs_dir);

// {"links": [...], "ids": [...], "names": [...]}: each sorted, without repeats. Links are link
// targets' stems (whether or not the page exists) and bare file names of known pages; ids are
// exact known ids; names are known component names (of at least 3 characters) among the
// identifiers of code spans.
Json extract_references(std::string_view text, const KnownSet& known_ids,
                        const KnownSet& known_names, const KnownSet& known_pages);

// Page stem -> references, pages in ascending stem order. `unit_outline` null reads the module
// tree document of the docs folder (for the page list); a given tree also makes its module names
// known pages. A page that cannot be read is left out; one that is not UTF-8 fails the build
// (UnicodeDecodeError).
Json build_citation_ledger(const std::string& docs_dir, const ComponentGraph& graph,
                           const Json* unit_outline = nullptr);
// Writes the index (sorted keys, indent 2, non-ASCII kept) and returns its path. The file is
// replaced atomically.
std::string save_citation_ledger(const Json& index, const std::string& docs_dir);
// The stored index as it is, or none when there is no index file. JSONDecodeError for a file that
// is not JSON.
std::optional<Json> load_citation_ledger(const std::string& docs_dir);

// Referenced text -> pages that reference it, keys in the order first seen. Page stems, ids and
// names share the one key space.
struct Inverse {
    std::vector<std::pair<std::string, std::set<std::string>>> entries;
    std::unordered_map<std::string, std::size_t> index;

    const std::set<std::string>* find(const std::string& key) const;
};
// TypeError for an index of another shape.
Inverse inverse(const Json& index);

// The names of those ids that are in the graph, at least MIN_BARE_NAME_LEN characters long and
// borne by exactly one component of the graph.
std::set<std::string> unique_names_of(const ComponentGraph& graph,
                                      const std::vector<std::string>& ids);
// The names of those ids that are in the graph and at least 3 characters long.
std::set<std::string> names_of(const ComponentGraph& graph, const std::vector<std::string>& ids);

}  // namespace quillmere::be::updater::citation_ledger
