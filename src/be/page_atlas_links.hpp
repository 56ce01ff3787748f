// The link index and scanner behind page_atlas's link rewriting: a stem table that many pages
// are rewritten against, and the linear scan that finds a page's links to pages and rewrites
// their targets. page_atlas.hpp holds the functions callers use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/be/page_atlas.hpp"
#include "support/text.hpp"

namespace quillmere::be::page_atlas::detail {

using support::prefetch;

// What the links of many pages are resolved against: the stem map, its lower-cased stems (the
// later of two stems equal but for case wins), built on first need, and which page paths need
// no normalising. Pages rewritten against one map share it.
//
// A shared index copies the stems and page paths into one buffer and finds stems in a flat,
// open-addressed table: one lookup per link over tens of thousands of pages, where a node-based
// map costs a cache miss per node and per string, which grows with the number of pages.
class LinkIndex {
public:
    // What a page path held by the map needs when it becomes a link target.
    struct TargetInfo {
        bool plain;    // no normalising needed (is_plain_path)
        bool special;  // holds a character that must be percent-encoded (encoded_width_at)
    };
    struct Target {
        std::string_view path;
        TargetInfo info;
    };

    // `shared`: many pages are rewritten against the map, which makes indexing worth its cost.
    LinkIndex(const StemMap& relpaths, bool shared);

    // The page a stem names exactly, or null; the path may be empty.
    const Target* find(std::string_view stem) { return find(stem, StringHash{}(stem)); }
    // The same with the stem's hash already taken.
    const Target* find(std::string_view stem, std::size_t hash);

    // Starts loading the table cell of a stem's hash, so that the lookups of a page's links
    // overlap their waits for memory instead of taking them in turn.
    void prefetch_cell(std::size_t hash) const {
        if (shared_) {
            prefetch(&slots_[hash & mask_]);
        }
    }
    // The same for the stem and path of the page in that cell, once the cell is loaded.
    void prefetch_page(std::size_t hash) const {
        if (shared_) {
            prefetch(text_.data() + slots_[hash & mask_].begin);
        }
    }
    // A link target of the page being rewritten: its span, where the stem it names begins (the
    // last component), and the stem's hash, taken once; an escaped target ("%") is decoded
    // before its stem is known, so it has neither.
    struct Span {
        std::size_t begin;
        std::size_t end;
        std::size_t stem_begin;
        std::size_t hash;
        bool escaped;
    };
    // The spans of a page's link targets, kept between pages to save allocations.
    std::vector<Span> spans;
    // The page a lower-cased stem names, or null; the path may be empty.
    const Target* find_lower(std::string_view lower_stem) {
        if (!lower_) {
            lower_.emplace();
            for (const auto& [stem, path] : relpaths_) {
                (*lower_)[support::lower(stem)] = path;
            }
        }
        const auto found = lower_->find(lower_stem);
        return found == lower_->end() ? nullptr : scratch(found->second);
    }

private:
    static TargetInfo info_of(std::string_view page_path);
    const Target* scratch(std::string_view page_path) {
        scratch_ = Target{page_path, info_of(page_path)};
        return &scratch_;
    }

    // One table cell, the whole entry of a page: the upper hash bits, where its stem and then its
    // path stand in text_, their sizes, and the path's TargetInfo in the two lowest bits of
    // path_meta. Empty cells have stem_size 0 and tag 0; a stem of size 0 never sits in a cell.
    struct Slot {
        std::uint32_t tag;
        std::uint32_t begin;
        std::uint32_t stem_size;
        std::uint32_t path_meta;
    };

    const StemMap& relpaths_;
    bool shared_;
    bool empty_stem_ = false;  // the map holds "", which the table cannot
    Target empty_stem_target_{};
    std::string text_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::optional<std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>> lower_;
    Target scratch_{};
};

// True when a path has only real names as components: relative, no empty, "." or ".."
// component. Such page paths need no normalising.
bool is_plain_path(std::string_view path);

// Keeps a rewritten link target one link target that reads back as the same page.
std::string percent_encode_target(std::string_view target);

// The page's text with its links repaired, or none when no link changed (the text is then
// neither copied nor compared).
std::optional<std::string> rewrite_links(std::string_view text, std::string_view page_rel,
                                         LinkIndex& index);

}  // namespace quillmere::be::page_atlas::detail
