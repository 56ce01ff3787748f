// The Markdown scanning of the link weaver: the patterns it reads pages with and the linear
// scans that stand in for them, line records with their code flag, headings and their GitHub
// slugs, and the walk over a module tree. Part of namespace pagebinder; the pass itself is in
// pagebinder.hpp.
//
// Texts are UTF-8; lengths count code points. A line is code when it belongs to a fenced code
// block (fence lines included), to the front matter at the top of a page, or to an indented code
// block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/be/page_atlas.hpp"
#include "support/json.hpp"
#include "support/regex.hpp"

namespace quillmere::be::pagebinder {

using support::Json;
using ModulePath = page_atlas::ModulePath;

// ---- Patterns ----
//
// Compiled once, without flags. Where a pattern could backtrack super-linearly on a page, the
// weaver runs the equivalent scan below it instead; the tests hold the two against each other.
namespace detail {
// A fenced code block's opening or closing line; group 1 is the run of backticks or tildes.
extern const support::Regex& FENCE_RE;
// An ATX heading line; group 1 is the "#" run, group 2 the heading text.
extern const support::Regex& HEADING_RE;
// A reference-definition line.
extern const support::Regex& REF_DEF_RE;
// An inline link or image: groups img, text, href and title.
extern const support::Regex& LINK_RE;
// The spans prose linking never enters: code (ticks, body), link, ref, comment, auto, html, url.
extern const support::Regex& PROTECTED_RE;
// One term token.
extern const support::Regex& TOKEN_RE;
// What makes a component's short name a prose term.
extern const support::Regex& DISTINCTIVE_RE;
// An HTML tag, closing tag, comment opener or declaration inside heading text.
extern const support::Regex& TAG_RE;

// A byte range of a line.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view of(std::string_view line) const { return line.substr(begin, end - begin); }
};

// One match of LINK_RE.
struct LinkMatch {
    Span whole;
    bool img = false;
    Span text;
    Span href;
    std::optional<Span> title;
};

// One match of PROTECTED_RE: which alternative took part, and for a code span its body.
struct ProtectedMatch {
    enum Kind { code, link, ref, comment, autolink, html, url };
    Span whole;
    Kind kind = code;
    Span body;  // code spans only
};

// One ATX heading: the level and the heading text (HEADING_RE's groups).
struct HeadingMatch {
    int level = 0;
    std::string_view raw;
};

// Finds LINK_RE's and PROTECTED_RE's matches in one line in linear time: every scan that a
// failed match at one place would repeat at the next is remembered for the line.
class LineScanner {
public:
    explicit LineScanner(std::string_view line) : line_(line) {}
    // LINK_RE.search(line, pos).
    std::optional<LinkMatch> next_link(std::size_t pos);
    // PROTECTED_RE.search(line, pos).
    std::optional<ProtectedMatch> next_protected(std::size_t pos);
    // LINK_RE.finditer(line).
    std::vector<LinkMatch> links();
    // The same into `found`, which is cleared first (its room kept from line to line).
    void links(std::vector<LinkMatch>& found);

private:
    // Remembers the answer of one "first position at or after" scan, which stays the answer for
    // every later start up to it.
    struct Memo {
        std::size_t from = std::string_view::npos;
        std::size_t found = std::string_view::npos;
    };
    template <typename Scan>
    std::size_t remembered(Memo& memo, std::size_t pos, Scan scan);

    std::optional<LinkMatch> link_at(std::size_t pos);
    std::optional<std::size_t> link_tail(std::size_t href_end, std::optional<Span>& title);
    std::optional<ProtectedMatch> code_at(std::size_t pos);
    std::optional<std::size_t> ref_at(std::size_t pos);
    std::optional<std::size_t> angle_at(std::size_t pos, ProtectedMatch::Kind& kind);

    std::string_view line_;
    Memo close_angle_;    // next ">"
    Memo href_angle_;     // next ">" or line feed
    Memo href_stop_;      // next ")" or white space
    Memo quote_;          // next '"'
    Memo not_space_;      // next character that is not white space
    Memo close_bracket_;  // next "]"
    Memo comment_end_;    // next "-->"
    // The line's backtick runs (start, length) and, from each, the longest run after it.
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
    std::vector<std::size_t> longest_after_;
    bool runs_ready_ = false;
};

// Where a line's text begins after at most three white-space characters.
std::size_t skip_three_spaces(std::string_view line);
// HEADING_RE.match(line), without the pattern's backtracking.
std::optional<HeadingMatch> match_heading(std::string_view line);
// TOKEN_RE.search(text, pos).
std::optional<Span> next_token(std::string_view text, std::size_t pos);
// A character of [A-Za-z0-9_].
bool is_ascii_word(char c);
// DISTINCTIVE_RE.search(name) found a match.
bool is_distinctive(std::string_view name);
}  // namespace detail

// ---- Markdown scanning ----

// One line of a page: its index from 0, its text without the line feed, and whether it is code.
struct Line {
    std::size_t index = 0;
    std::string_view line;
    bool in_code = false;
};

// One heading: the level (1 to 6), the text as written, and its anchor slug, unique on its page.
struct Heading {
    int level = 0;
    std::string raw;
    std::string slug;

    friend bool operator==(const Heading&, const Heading&) = default;
};

// A module of the tree with its path from the top level; `entry` points into the tree.
struct WalkItem {
    ModulePath path;
    const Json* entry = nullptr;
};

// The anchor GitHub gives a heading's text (no numbering of repeats).
std::string github_slug(std::string_view text);
// The page split at "\n" only, each line flagged when it is code.
std::vector<Line> _iter_lines(std::string_view text);
// The ATX headings outside code, in page order, their texts views of `text`.
std::vector<detail::HeadingMatch> heading_matches(std::string_view text);
// The ATX headings outside code, in page order, with slugs numbered as GitHub numbers them.
std::vector<Heading> parse_headings(std::string_view text);
// The heading text with links and images reduced to their text, backticks and "*" removed.
std::string _plain(std::string_view heading_text);
// The module name with every "_" replaced by a space.
std::string _display_name(std::string_view module_name);
// Every module of a tree level and below, each before its children, siblings in tree order;
// an entry that is not an object is skipped with everything under it.
std::vector<WalkItem> _walk(const Json& tree, const ModulePath& parent = {});

}  // namespace quillmere::be::pagebinder
