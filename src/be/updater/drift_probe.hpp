// Step 6.2: scan pages not written this round for stale ids, names and links.
//
// Stale are: the id of a renamed or deleted component; its short name when a page holds exactly
// that name between two backticks and the name is long enough and borne by no other component of
// the previous graph; a link to a page this update removed; a link without a folder to a page
// that does not exist. Every page with stale items gets one update agent, allowed to write that
// page only; pages are fixed one at a time.
//
// Pages are outside text: one pass per page finds every gone id and name (a filter built once per
// run), and the link pattern is matched by a linear scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/be/backend.hpp"
#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/updater/graph_diff.hpp"
#include "src/be/updater/record.hpp"
#include "src/config.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/regex.hpp"

namespace quillmere::be::updater::drift_probe {

using dependency_analyzer::models::core::ComponentGraph;
using graph_diff::GraphDiff;
using support::Json;

// Sets of page stems, and removed stem -> the stem that replaces it (none: nothing does).
using PageSet = std::set<std::string>;
using PageReplacements = std::map<std::string, std::optional<std::string>>;

// The logger named "quillmere.src.be.updater.drift_probe".
const support::Logger& logger();

namespace detail {
// A link target ending in ".md" after "](" (group 1), with an optional anchor and angle brackets.
// Kept as the reference of `citation_ledger::detail::paren_link_targets`, which finds the same
// matches without the pattern's backtracking on runs of "](".
extern const support::Regex& LINK_RE;

// The page sets of one scan, hashed once for the look-ups of every link of every page. Holds
// views of the sets it was built from.
struct PageLookup {
    PageLookup(const PageSet& existing_pages, const PageSet& removed_pages,
               const PageReplacements& page_replacements);
    std::unordered_set<std::string_view> existing;
    std::unordered_set<std::string_view> removed;
    const PageReplacements& replacements;
};

// The gone ids and unique gone names of one diff, compiled once and looked for in many pages.
class GoneMentions {
public:
    GoneMentions(const GraphDiff& diff, const ComponentGraph& old_graph);

    // The stale items of one page, as `find_stale_items` gives them.
    Json stale_items(std::string_view text, const PageLookup& pages) const;

private:
    // One rename or deletion: its id pattern, and its name pattern when the name form may apply.
    struct Gone {
        std::string old_id = "";
        std::string new_id = "";  // empty for a deletion
        std::string old_name = "";
        std::string new_name = "";
        std::size_t id_pattern = 0;
        std::optional<std::size_t> name_pattern = std::nullopt;
    };
    // Where a gram can stand in an id: `offset` bytes after the start of an id of `length`
    // bytes. Ids share many grams (a folder, "::"), but few places, so a gram that passes the bit
    // table costs one look-up per place, not one comparison per id.
    struct GramPlace {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        friend bool operator==(const GramPlace&, const GramPlace&) = default;
    };

    std::size_t intern_id(const std::string& id);
    std::size_t intern_name(const std::string& name);
    void build_id_filter();
    // Whether the `gram_` bytes before `end` may be the end of a gone id.
    bool may_end_an_id(const char* end) const;
    // Marks the id and name patterns that occur in the text; true when any does.
    bool find_ids(std::string_view text, std::vector<char>& found) const;
    bool find_names(std::string_view text, std::vector<char>& found) const;

    std::vector<Gone> renamed_;
    std::vector<Gone> deleted_;
    std::deque<std::string> ids_;  // a deque: the index holds views of its texts
    std::unordered_map<std::string_view, std::size_t> id_index_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::size_t> name_index_;
    // Names without a backtick, looked up between each pair of neighbouring backticks; the rest
    // are searched for whole.
    std::unordered_map<std::string_view, std::size_t> plain_names_;
    std::vector<std::size_t> backticked_names_;
    std::size_t plain_min_ = 0;
    std::size_t plain_max_ = 0;
    // Id filter: every non-empty id has at least `min_id_` bytes, so a gram of `gram_` bytes
    // read every `stride_` bytes lands inside each occurrence at one of the first `stride_`
    // offsets; those grams are indexed, with a bit table in front of the index.
    std::vector<std::size_t> empty_ids_;
    std::size_t min_id_ = 0;
    std::size_t gram_ = 0;
    std::size_t stride_ = 1;
    std::unordered_map<std::uint64_t, std::vector<GramPlace>> grams_;
    std::vector<std::uint64_t> bloom_;
    // The same bit table for the last `gram_` bytes of every id: a place whose end cannot be an
    // id's end is passed over without a look-up.
    std::vector<std::uint64_t> tail_bloom_;
    unsigned bloom_shift_ = 64;
};
}  // namespace detail

// The stale items of one page, in order: renamed items in the order of `renamed`, deleted items
// in the order of `deleted`, then stale links in text order; one item per (kind, old). Items:
// {"kind": "renamed", "old", "new"}, {"kind": "deleted", "old"} and
// {"kind": "deleted_page", "old": stem, "replacement": stem or null}.
Json find_stale_items(std::string_view text, const GraphDiff& diff, const ComponentGraph& old_graph,
                      const PageSet& existing_pages, const PageSet& removed_pages,
                      const PageReplacements& page_replacements);

// Scans the pages of a docs folder and has an update agent fix each page with stale items,
// recording cost, verdict and written pages in the update record.
class DriftProber {
public:
    DriftProber(config::Config config, std::shared_ptr<backend::LLMBackend> backend,
                std::string docs_dir, std::shared_ptr<const ComponentGraph> graph,
                std::shared_ptr<Json> tree, std::shared_ptr<record::UpdateRecord> record);

    config::Config config;
    std::shared_ptr<backend::LLMBackend> backend;
    std::string docs_dir;                         // handed to the agent as given
    std::shared_ptr<const ComponentGraph> graph;  // the current graph
    std::shared_ptr<Json> tree;                   // the current module tree
    std::shared_ptr<record::UpdateRecord> record;

    // Scans every page but `skip_pages` in ascending stem order and fixes each page with stale
    // items before the next is read. The summary: {"scanned": pages read, "pages_with_hits":
    // {stem: items}, "fixed": [stems the fix ran on]}; logs "Drift probe: %d pages scanned, %d
    // with hits". A page that a link takes out of the docs folder gets no agent and is not
    // listed in "fixed": its verdict is "error", reason "not fixed: the page is a link to
    // '/elsewhere/page.md' outside the docs folder; nothing was written", with a warning.
    // The arguments must outlive the future. A failed fix does not stop the scan;
    // support::Cancelled from the backend ends it (its page is not listed in "fixed"), and so
    // does an error outside a fix (listing or reading pages).
    std::future<Json> run(const GraphDiff& diff, const ComponentGraph& old_graph,
                          const PageSet& skip_pages, const PageSet& removed_pages,
                          const PageReplacements& page_replacements);

    // One page's update agent, with write access to that page only; adds one "stale_fix" cost,
    // one "drift_probe" verdict and, when the page changed, its stem to `pages_written`. A
    // failed agent run is logged ("Stale fix for %s failed: %s") and recorded with its error
    // text ("RuntimeError: message"; an error that is not the system's own reads as a
    // RuntimeError); when the page did not change its verdict is "error" with that text as the
    // reason. support::Cancelled and support::KeyboardInterrupt pass through unrecorded.
    std::future<void> _fix(const std::string& stem, const Json& items);

private:
    void fix_page(const std::string& stem, const Json& items);
};

}  // namespace quillmere::be::updater::drift_probe
