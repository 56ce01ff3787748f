#include "src/be/mermaid_check.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"

namespace quillmere::be::mermaid_check {

// The Mermaid check. No Mermaid parser runs in this program, so this is a structural check of the
// ```mermaid blocks of a page, aimed at the mistakes agents make: brackets or quotes in unquoted
// labels, a node named `end`, a dangling arrow, an unclosed bracket or block. A diagram that
// renders must never be flagged, so whatever the check does not understand passes. Every scan moves
// forward only: the check is linear in the page.
namespace {

struct MermaidProblem {
    std::size_t offset = 0;  // in the page
    std::string text;
};

struct MermaidBlock {
    std::size_t fence_offset = 0;
    std::size_t body_begin = 0;
    std::size_t body_end = 0;
    bool closed = false;
};

// The prefixes Mermaid's diagram detectors look for (case-sensitive, as Mermaid compares them).
constexpr std::string_view kDiagramTypes[] = {
    "flowchart",    "graph",        "sequenceDiagram", "classDiagram",  "stateDiagram",
    "erDiagram",    "journey",      "gantt",           "pie",           "quadrantChart",
    "requirement",  "gitGraph",     "C4Context",       "C4Container",   "C4Component",
    "C4Dynamic",    "C4Deployment", "mindmap",         "timeline",      "zenuml",
    "sankey",       "xychart",      "block",           "packet",        "kanban",
    "architecture", "radar-beta",   "treemap",         "treeView-beta", "venn-beta",
    "info",         "ishikawa",     "eventmodeling",   "cynefin-beta",  "swimlane-beta",
    "wardley-beta", "railroad-",
};

bool is_line_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
bool is_blank(char c) {
    return c == '\n' || is_line_blank(c);
}

bool is_id_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') || byte == '_' || byte >= 0x80;
}

bool is_one_of(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// At most `limit` bytes of a text, cut on a code point boundary.
std::string shortened(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "…";
}

// A label as it reads inside double quotes: a quote becomes the entity #quot;. A label that
// spans lines or is long is replaced by an ellipsis, so the report stays one line per problem.
std::string quoted_label(std::string_view label) {
    if (label.size() > 100 || label.find('\n') != std::string_view::npos) {
        return "\"…\"";
    }
    std::string quoted = "\"";
    for (const char c : label) {
        if (c == '"') {
            quoted += "#quot;";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The ```mermaid blocks of a page, with fences of other languages skipped so that an example
// inside them is not taken for a diagram.
std::vector<MermaidBlock> find_mermaid_blocks(std::string_view page) {
    std::vector<MermaidBlock> blocks;
    char fence_char = 0;
    std::size_t fence_length = 0;
    bool in_mermaid = false;
    MermaidBlock current;
    std::size_t line_begin = 0;
    while (line_begin < page.size()) {
        std::size_t line_end = page.find('\n', line_begin);
        if (line_end == std::string_view::npos) {
            line_end = page.size();
        }
        const std::string_view line = page.substr(line_begin, line_end - line_begin);
        const std::size_t indent = line.find_first_not_of(" \t");
        if (indent != std::string_view::npos && (line[indent] == '`' || line[indent] == '~')) {
            const char c = line[indent];
            std::size_t run = indent;
            while (run < line.size() && line[run] == c) {
                ++run;
            }
            const std::size_t length = run - indent;
            const std::string_view rest = trim_blanks(line.substr(run));
            if (length >= 3 && fence_char == 0) {
                if (c != '`' || rest.find('`') == std::string_view::npos) {
                    fence_char = c;
                    fence_length = length;
                    std::size_t word_end = 0;
                    while (word_end < rest.size() && !is_blank(rest[word_end])) {
                        ++word_end;
                    }
                    in_mermaid = rest.substr(0, word_end) == "mermaid";
                    current =
                        MermaidBlock{line_begin, std::min(line_end + 1, page.size()), 0, false};
                }
            } else if (length >= fence_length && c == fence_char && rest.empty()) {
                if (in_mermaid) {
                    current.body_end = line_begin;
                    current.closed = true;
                    blocks.push_back(current);
                }
                fence_char = 0;
                in_mermaid = false;
            }
        }
        line_begin = line_end + 1;
    }
    if (fence_char != 0 && in_mermaid) {
        current.body_end = page.size();
        blocks.push_back(current);
    }
    return blocks;
}

// Where a diagram's first statement starts: after blank lines, `%%` comments and directives and a
// front matter block. `understood` is false for a preamble the check cannot follow (a front
// matter or directive that never closes): such a diagram is left alone.
struct Preamble {
    std::size_t statement = 0;
    bool understood = true;
};

Preamble skip_preamble(std::string_view page, std::size_t pos, std::size_t end) {
    bool first = true;
    while (pos < end) {
        std::size_t line_end = page.find('\n', pos);
        if (line_end == std::string_view::npos || line_end > end) {
            line_end = end;
        }
        const std::string_view line = trim_blanks(page.substr(pos, line_end - pos));
        const std::size_t next = line_end + 1;
        if (line.empty()) {
            pos = next;
            continue;
        }
        // Comments may come before the front matter; a directive or a statement may not.
        const bool front_matter = first && line == "---";
        first = first && !front_matter && line.starts_with("%%") && !line.starts_with("%%{");
        if (front_matter || line.starts_with("%%{")) {
            // Up to the line that closes the front matter or the directive.
            bool closed = !front_matter && line.find("}%%") != std::string_view::npos;
            std::size_t scan = next;
            while (!closed && scan < end) {
                std::size_t scan_end = page.find('\n', scan);
                if (scan_end == std::string_view::npos || scan_end > end) {
                    scan_end = end;
                }
                const std::string_view inner = page.substr(scan, scan_end - scan);
                closed = front_matter ? trim_blanks(inner) == "---"
                                      : inner.find("}%%") != std::string_view::npos;
                scan = scan_end + 1;
            }
            if (!closed) {
                return {end, false};
            }
            pos = closed && scan > next ? scan : next;
            continue;
        }
        if (line.starts_with("%%")) {
            pos = next;
            continue;
        }
        return {static_cast<std::size_t>(line.data() - page.data()), true};
    }
    return {end, true};
}

bool is_known_diagram_type(std::string_view statement) {
    for (const std::string_view type : kDiagramTypes) {
        if (statement.starts_with(type)) {
            return true;
        }
    }
    return false;
}

// A node shape: its opening delimiter and the closing ones it accepts.
struct Shape {
    std::string_view open;
    std::string_view close;
    std::string_view other_close;  // a slanted shape closes with either slant
};

// Longest openers first, so that `((` is not read as `(`.
constexpr Shape kShapes[] = {
    {"(((", ")))", ""}, {"((", "))", ""}, {"([", "])", ""},    {"(", ")", ""},
    {"[[", "]]", ""},   {"[(", ")]", ""}, {"[/", "/]", "\\]"}, {"[\\", "\\]", "/]"},
    {"[", "]", ""},     {"{{", "}}", ""}, {"{", "}", ""},      {">", "]", ""},
};

// Characters an unquoted label may not hold: shape delimiters, quotes, and in node labels the
// edge-label delimiter `|`.
constexpr std::string_view kEdgeLabelDelimiters = "()[]{}\"";
constexpr std::string_view kNodeLabelDelimiters = "()[]{}\"|";

// The statements of one flowchart (`graph` or `flowchart`), from its first line to its end.
class FlowchartCheck {
public:
    FlowchartCheck(std::string_view page, std::size_t begin, std::size_t end,
                   std::vector<MermaidProblem>& problems)
        : text_(page), pos_(begin), end_(end), problems_(problems) {}

    void run() {
        // The first statement holds the diagram type and direction.
        while (pos_ < end_ && text_[pos_] != '\n' && text_[pos_] != ';') {
            ++pos_;
        }
        while (pos_ < end_) {
            const char c = text_[pos_];
            if (is_blank(c) || c == ';') {
                ++pos_;
                continue;
            }
            if (starts_at(pos_, "%%")) {
                skip_line();
                continue;
            }
            const std::size_t word_end = id_end(pos_);
            const std::string_view word = text_.substr(pos_, word_end - pos_);
            const char after = peek(word_end);
            if ((word == "classDef" || word == "class" || word == "style" || word == "linkStyle" ||
                 word == "click" || word == "direction") &&
                is_line_blank(after)) {
                skip_line();
                continue;
            }
            if (word == "accTitle" || word == "accDescr") {
                const std::size_t brace = skip_spaces(word_end);
                if (word == "accDescr" && peek(brace) == '{') {
                    const std::size_t close = text_.find('}', brace);
                    pos_ = close == std::string_view::npos || close >= end_ ? end_ : close + 1;
                } else {
                    skip_line();
                }
                continue;
            }
            if (word == "subgraph" && (after == '\0' || is_blank(after))) {
                subgraph();
                continue;
            }
            if (word == "end" && closes_subgraph(word_end)) {
                if (open_subgraphs_.empty()) {
                    report(pos_,
                           "this `end` closes no subgraph. Fix: remove it, or open the subgraph "
                           "with a line `subgraph title` before it.");
                } else {
                    open_subgraphs_.pop_back();
                }
                pos_ = word_end;
                continue;
            }
            statement();
        }
        for (const std::size_t offset : open_subgraphs_) {
            report(offset,
                   "this `subgraph` has no closing `end`. Fix: add a line `end` after its "
                   "content.");
        }
    }

private:
    enum class Last { Nothing, Node, Link, LabelledLink, And, Other };

    char peek(std::size_t at) const { return at < end_ ? text_[at] : '\0'; }
    bool starts_at(std::size_t at, std::string_view part) const {
        return !part.empty() && at + part.size() <= end_ && text_.substr(at, part.size()) == part;
    }
    std::size_t line_end(std::size_t at) const {
        const std::size_t found = text_.find('\n', at);
        return found == std::string_view::npos || found > end_ ? end_ : found;
    }
    void skip_line() { pos_ = line_end(pos_); }
    std::size_t skip_spaces(std::size_t at) const {
        while (at < end_ && is_line_blank(text_[at])) {
            ++at;
        }
        return at;
    }
    // Node ids: letters, digits, `_` and non-ASCII, joined by single `-` or `.` (`my-node`,
    // `file.cpp`); two of them in a row start an arrow.
    std::size_t id_end(std::size_t at) const {
        std::size_t end = at;
        while (end < end_) {
            if (is_id_char(text_[end])) {
                ++end;
            } else if ((text_[end] == '-' || text_[end] == '.') && end > at &&
                       is_id_char(peek(end + 1))) {
                ++end;
            } else {
                break;
            }
        }
        return end;
    }
    void report(std::size_t offset, std::string text) {
        problems_.push_back(MermaidProblem{offset, std::move(text)});
    }
    // Gives up on the rest of a statement the check does not understand: not an error.
    bool give_up() {
        skip_line();
        return false;
    }

    // A lone `end` closes a subgraph; `end` next to an arrow or a shape is a node.
    bool closes_subgraph(std::size_t word_end) const {
        const char next = peek(skip_spaces(word_end));
        return next == '\0' || !is_one_of(next, "-=.~<>[({&@:|");
    }

    void subgraph() {
        const std::size_t start = pos_;
        open_subgraphs_.push_back(start);
        const std::size_t stop = line_end(pos_);
        for (std::size_t at = pos_ + 8; at < stop; ++at) {
            if (text_[at] == '"') {
                const std::size_t close = text_.find('"', at + 1);
                if (close == std::string_view::npos || close >= stop) {
                    break;
                }
                at = close;
            } else if (text_[at] == '[') {
                pos_ = at;
                label(start, at);
                break;
            }
        }
        pos_ = std::max(pos_, stop);
    }

    // One statement: nodes and groups of nodes (`A & B`) joined by arrows.
    void statement() {
        Last last = Last::Nothing;
        while (true) {
            pos_ = skip_spaces(pos_);
            if (pos_ >= end_ || text_[pos_] == '\n' || text_[pos_] == ';') {
                if (last != Last::Link && last != Last::LabelledLink) {
                    return;
                }
                // An arrow at the end of a line continues on the next line; an edge label
                // `|text|` ends it.
                if (last == Last::Link && pos_ < end_ && text_[pos_] == '\n') {
                    const std::size_t next = next_content(pos_);
                    if (next < end_ && !ends_chain(next)) {
                        pos_ = next;
                        continue;
                    }
                }
                report(link_offset_, "the arrow `" + link_text_ +
                                         "` points to no node. Fix: add the target node after "
                                         "the arrow, or remove the arrow.");
                return;
            }
            const char c = text_[pos_];
            if (is_id_char(c)) {
                const std::size_t start = pos_;
                pos_ = id_end(pos_);
                if (text_.substr(start, pos_ - start) == "end" &&
                    (last == Last::Nothing || last == Last::Link || last == Last::LabelledLink ||
                     last == Last::And)) {
                    report(start,
                           "a node named `end` (lower case) is read as the end of a subgraph. "
                           "Fix: rename the node, e.g. End or endNode.");
                    give_up();
                    return;
                }
                if (peek(pos_) == '@') {
                    if (peek(pos_ + 1) == '{') {
                        if (!shape_data(pos_ + 1)) {
                            return;
                        }
                        last = Last::Node;
                    } else {
                        ++pos_;  // an edge id: `A e1@--> B`
                    }
                    continue;
                }
                if (is_one_of(peek(pos_), "[({>") && !label(start, pos_)) {
                    return;
                }
                if (starts_at(pos_, ":::")) {
                    pos_ = id_end(pos_ + 3);
                }
                last = Last::Node;
                continue;
            }
            if (c == '[' || c == '(' || c == '{') {
                if (!label(pos_, pos_)) {
                    return;
                }
                last = Last::Node;
                continue;
            }
            if (c == ')' || c == ']' || c == '}') {
                report(pos_, std::string("`") + c +
                                 "` closes no bracket. Fix: remove it, or put the label that "
                                 "holds it in double quotes.");
                give_up();
                return;
            }
            if (c == '"') {
                const std::size_t close = text_.find('"', pos_ + 1);
                if (close == std::string_view::npos || close >= end_) {
                    unclosed_quote(pos_);
                    return;
                }
                pos_ = close + 1;
                last = Last::Other;
                continue;
            }
            if (c == '&') {
                ++pos_;
                last = Last::And;
                continue;
            }
            if (c == '|' && last == Last::Link) {
                if (!edge_label()) {
                    return;
                }
                last = Last::LabelledLink;
                continue;
            }
            if (starts_at(pos_, ":::")) {
                pos_ = id_end(pos_ + 3);
                continue;
            }
            if (is_one_of(c, "-=.~<") && link()) {
                last = Last::Link;
                continue;
            }
            give_up();
            return;
        }
    }

    // The first character of the next line that is not blank or a comment (end_ when none).
    std::size_t next_content(std::size_t at) const {
        while (at < end_) {
            if (is_blank(text_[at])) {
                ++at;
            } else if (starts_at(at, "%%")) {
                at = line_end(at);
            } else {
                break;
            }
        }
        return at;
    }

    // True when the line at `at` cannot continue an arrow: it closes or opens a subgraph.
    bool ends_chain(std::size_t at) const {
        const std::size_t word_end = id_end(at);
        const std::string_view word = text_.substr(at, word_end - at);
        return (word == "end" && closes_subgraph(word_end)) ||
               (word == "subgraph" && is_blank(peek(word_end)));
    }

    // An arrow: `-->`, `---`, `-.->`, `==>`, `~~~`, `<-->`, `--x`, `--o`, or one with its text
    // inside (`-- text -->`). Leaves pos_ after it; false (and the line skipped) otherwise.
    bool link() {
        const std::size_t start = pos_;
        std::size_t at = pos_;
        while (at < end_ && is_one_of(text_[at], "-=.~<>")) {
            ++at;
        }
        if (at < end_ && (text_[at] == 'x' || text_[at] == 'o') && !is_id_char(peek(at + 1))) {
            ++at;
        }
        const std::string_view run = text_.substr(start, at - start);
        const bool opens_text = (run == "--" || run == "==" || run == "-." || run == "<--" ||
                                 run == "<==" || run == "<-.") &&
                                is_line_blank(peek(at));
        if (opens_text) {
            const std::size_t stop = line_end(at);
            while (at < stop) {
                if (text_[at] == '"') {
                    const std::size_t close = text_.find('"', at + 1);
                    if (close == std::string_view::npos || close >= stop) {
                        return give_up();
                    }
                    at = close + 1;
                } else if (is_one_of(text_[at], "-=.")) {
                    std::size_t close = at;
                    while (close < stop && is_one_of(text_[close], "-=.>")) {
                        ++close;
                    }
                    const std::string_view closing = text_.substr(at, close - at);
                    if (closing.size() >= 2 &&
                        closing.find_first_of("-=") != std::string_view::npos) {
                        if (close < stop && (text_[close] == 'x' || text_[close] == 'o') &&
                            !is_id_char(peek(close + 1))) {
                            ++close;
                        }
                        remember_link(start, close);
                        return true;
                    }
                    at = close;
                } else {
                    ++at;
                }
            }
            return give_up();
        }
        std::size_t strokes = 0;
        for (const char c : run) {
            strokes += c == '-' || c == '=' || c == '~' ? 1 : 0;
        }
        const bool dotted =
            run.find('-') != std::string_view::npos && run.find('.') != std::string_view::npos;
        if (run.size() >= 2 && (strokes >= 2 || dotted)) {
            remember_link(start, at);
            return true;
        }
        return give_up();
    }

    void remember_link(std::size_t start, std::size_t end) {
        link_offset_ = start;
        link_text_ = shortened(text_.substr(start, end - start), 60);
        pos_ = end;
    }

    // An edge label `|text|` after an arrow.
    bool edge_label() {
        const std::size_t open = pos_;
        const std::size_t stop = line_end(open);
        const std::size_t first = skip_spaces(open + 1);
        if (peek(first) == '"') {
            const std::size_t close = text_.find('"', first + 1);
            if (close == std::string_view::npos || close >= end_) {
                unclosed_quote(first);
                return false;
            }
            const std::size_t bar = skip_spaces(close + 1);
            if (peek(bar) != '|') {
                pos_ = bar;
                return give_up();
            }
            pos_ = bar + 1;
            return true;
        }
        const std::size_t close = text_.find('|', open + 1);
        if (close == std::string_view::npos || close >= stop) {
            return give_up();
        }
        bool first_word = true;
        for (std::size_t at = open + 1; at < close; ++at) {
            first_word = first_word && !is_blank(text_[at]);
            if (is_one_of(text_[at], kEdgeLabelDelimiters) || (text_[at] == '@' && first_word)) {
                const std::string_view label = text_.substr(open + 1, close - open - 1);
                report(at, delimiter_problem("edge label", text_[at]) + link_text_ + "|" +
                               quoted_label(trim_blanks(label)) + "|");
                return give_up();
            }
        }
        pos_ = close + 1;
        return true;
    }

    static std::string delimiter_problem(std::string_view what, char delimiter) {
        if (delimiter == '@') {
            return "the unquoted " + std::string(what) +
                   " starts with a word holding `@`, which Mermaid reads as an edge id. Fix: wrap "
                   "the label in double quotes: ";
        }
        if (delimiter == '"') {
            return "the unquoted " + std::string(what) +
                   " holds a double quote. Fix: wrap the whole label in double quotes and write "
                   "inner quotes as #quot;: ";
        }
        return "the unquoted " + std::string(what) + " holds `" + delimiter +
               (delimiter == '|' ? "`, which Mermaid reads as an edge-label delimiter"
                                 : "`, which Mermaid reads as a shape delimiter") +
               ". Fix: wrap the label in double quotes: ";
    }

    void unclosed_quote(std::size_t at) {
        report(at, "this double quote is never closed. Fix: close the quoted text with \".");
        pos_ = end_;
    }

    // A shape-data block `@{ shape: rect, label: "x" }`.
    bool shape_data(std::size_t open) {
        std::size_t depth = 0;
        for (std::size_t at = open; at < end_; ++at) {
            const char c = text_[at];
            if (c == '"') {
                const std::size_t close = text_.find('"', at + 1);
                if (close == std::string_view::npos || close >= end_) {
                    break;
                }
                at = close;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                pos_ = at + 1;
                return true;
            }
        }
        report(open, "`@{` is never closed. Fix: close the shape data with `}`.");
        pos_ = end_;
        return false;
    }

    // The label of a node shape (or of a subgraph title) that opens at `open`; `start` is where
    // the node's text begins, for the suggested fix. Leaves pos_ after the closing delimiter.
    bool label(std::size_t start, std::size_t open) {
        const Shape* shape = &kShapes[0];
        while (!starts_at(open, shape->open)) {
            ++shape;
        }
        const auto closes_at = [&](std::size_t at) -> std::size_t {
            if (starts_at(at, shape->close)) {
                return shape->close.size();
            }
            return starts_at(at, shape->other_close) ? shape->other_close.size() : 0;
        };
        const std::size_t text_start = open + shape->open.size();
        std::size_t at = text_start;
        while (at < end_ && is_blank(text_[at])) {
            ++at;
        }
        if (peek(at) == '"') {
            const std::size_t close = text_.find('"', at + 1);
            if (close == std::string_view::npos || close >= end_) {
                unclosed_quote(at);
                return false;
            }
            // Text may follow the quoted part (`A["x" y]` renders): look for the closer.
            for (at = close + 1; at < end_; ++at) {
                if (const std::size_t length = closes_at(at)) {
                    pos_ = at + length;
                    return true;
                }
                if (text_[at] == '"') {
                    const std::size_t quote = text_.find('"', at + 1);
                    if (quote == std::string_view::npos || quote >= end_) {
                        break;
                    }
                    at = quote;
                }
            }
            return unclosed_shape(start, open, *shape);
        }
        bool crossed_line = false;
        // `@` in the word right after the opener makes that word an edge id (`e1@`).
        bool first_word = at == text_start;
        for (; at < end_; ++at) {
            if (const std::size_t length = closes_at(at)) {
                pos_ = at + length;
                return true;
            }
            const char c = text_[at];
            if (is_blank(c)) {
                crossed_line = crossed_line || c == '\n';
                first_word = false;
                continue;
            }
            if (!is_one_of(c, kNodeLabelDelimiters) && !(c == '@' && first_word)) {
                continue;
            }
            if (crossed_line) {
                return unclosed_shape(start, open, *shape);
            }
            const std::string node(text_.substr(start, open - start));
            if (c == ']' && !shape->other_close.empty()) {
                report(at,
                       "`" + std::string(shape->open) +
                           "` opens a slanted shape that must close with `" +
                           std::string(shape->close) + "` or `" + std::string(shape->other_close) +
                           "`, but the label ends with `]`. Fix: for a box whose text starts "
                           "with a slash, quote the label: " +
                           node + "[" + quoted_label(text_.substr(open + 1, at - open - 1)) + "]");
            } else {
                report(at, delimiter_problem("label", c) + node + std::string(shape->open) +
                               quoted_label(label_text(text_start, *shape)) +
                               std::string(shape->close));
            }
            return give_up();
        }
        return unclosed_shape(start, open, *shape);
    }

    bool unclosed_shape(std::size_t start, std::size_t open, const Shape& shape) {
        const std::string node = shortened(text_.substr(start, open - start), 60);
        report(open, "`" + node + std::string(shape.open) +
                         "` is never closed. Fix: end the label with `" + std::string(shape.close) +
                         "`; a label that holds brackets goes in double quotes: " + node +
                         std::string(shape.open) + "\"…\"" + std::string(shape.close));
        pos_ = end_;
        return false;
    }

    // The label text a writer most likely meant, for the suggested fix: up to the shape's closer
    // that balances the brackets inside it on the same line ("…" when there is none).
    std::string_view label_text(std::size_t text_start, const Shape& shape) const {
        const std::size_t stop = line_end(text_start);
        std::size_t depth = 0;
        for (std::size_t at = text_start; at < stop; ++at) {
            if (depth == 0 && starts_at(at, shape.close)) {
                return trim_blanks(text_.substr(text_start, at - text_start));
            }
            if (is_one_of(text_[at], "([{")) {
                ++depth;
            } else if (is_one_of(text_[at], ")]}") && depth > 0) {
                --depth;
            }
        }
        return std::string_view("\n");  // unknown: quoted_label gives the ellipsis
    }

    std::string_view text_;
    std::size_t pos_;
    std::size_t end_;
    std::vector<MermaidProblem>& problems_;
    std::vector<std::size_t> open_subgraphs_;
    std::size_t link_offset_ = 0;
    std::string link_text_;
};

// Blocks of the other diagram types whose opening and closing lines cannot be free text: the
// `{` ... `}` blocks of class, state and entity diagrams (`class A {`, `state A {`, `A {`) and the
// `loop`/`alt`/... ... `end` blocks of sequence diagrams. Only a block left open is flagged: an
// unmatched closer may belong to an opener the check does not know.
enum class Blocks { Sequence, Braces, StateBraces };

void check_blocks(std::string_view page, std::size_t begin, std::size_t end, Blocks blocks,
                  std::vector<MermaidProblem>& problems) {
    constexpr std::string_view kSequenceBlocks[] = {"loop",     "alt",   "opt",  "par", "par_over",
                                                    "critical", "break", "rect", "box"};
    std::vector<std::pair<std::size_t, std::string_view>> open;  // offset, opening word
    bool in_note = false;
    std::size_t line_begin = page.find('\n', begin);  // the first line holds the diagram type
    while (line_begin < end) {
        ++line_begin;
        std::size_t line_end = page.find('\n', line_begin);
        if (line_end == std::string_view::npos || line_end > end) {
            line_end = end;
        }
        const std::string_view line = trim_blanks(page.substr(line_begin, line_end - line_begin));
        const std::size_t offset = static_cast<std::size_t>(line.data() - page.data());
        line_begin = line_end;
        if (line.empty() || line.starts_with("%%")) {
            continue;
        }
        if (blocks == Blocks::Sequence) {
            std::size_t word_end = 0;
            while (word_end < line.size() && !is_blank(line[word_end])) {
                ++word_end;
            }
            const std::string_view word = line.substr(0, word_end);
            if (line == "end") {
                if (!open.empty()) {
                    open.pop_back();
                }
            } else if (std::find(std::begin(kSequenceBlocks), std::end(kSequenceBlocks), word) !=
                       std::end(kSequenceBlocks)) {
                open.emplace_back(offset, word);
            }
            continue;
        }
        // A state note over several lines holds free text up to `end note`.
        if (in_note) {
            in_note = line != "end note";
            continue;
        }
        if (blocks == Blocks::StateBraces && line.starts_with("note ") &&
            line.find(':') == std::string_view::npos) {
            in_note = true;
            continue;
        }
        if (line.starts_with("}")) {
            if (!open.empty()) {
                open.pop_back();
            }
            continue;
        }
        // Text after a `:` outside quotes is a label (`A --> B : go {`).
        std::size_t cut = 0;
        bool quoted = false;
        while (cut < line.size() && (quoted || line[cut] != ':')) {
            quoted = line[cut] == '"' ? !quoted : quoted;
            ++cut;
        }
        if (cut == line.size() && !quoted && line.ends_with("{")) {
            open.emplace_back(offset + line.size() - 1, "{");
        }
    }
    for (const auto& [offset, word] : open) {
        problems.push_back(
            {offset, word == "{"
                         ? std::string("this `{` block is never closed. Fix: add a line `}` "
                                       "after its content.")
                         : "this `" + std::string(word) +
                               "` block has no closing `end`. Fix: add a line `end` after "
                               "its content."});
    }
}

// The problems of one diagram, in the order of the page.
void check_diagram(std::string_view page, const MermaidBlock& block,
                   std::vector<MermaidProblem>& problems) {
    if (!block.closed) {
        problems.push_back(
            {block.fence_offset,
             "the ```mermaid block is never closed, so the rest of the page becomes part of it. "
             "Fix: add a line ``` after the diagram."});
        return;
    }
    const Preamble preamble = skip_preamble(page, block.body_begin, block.body_end);
    if (!preamble.understood) {
        return;
    }
    if (preamble.statement >= block.body_end) {
        problems.push_back({block.fence_offset,
                            "the block holds no diagram. Fix: start it with a diagram type such "
                            "as flowchart TD, or remove the block."});
        return;
    }
    const std::string_view first =
        page.substr(preamble.statement, block.body_end - preamble.statement);
    if (!is_known_diagram_type(first)) {
        std::size_t word_end = 0;
        while (word_end < first.size() && !is_blank(first[word_end]) && first[word_end] != ';') {
            ++word_end;
        }
        problems.push_back(
            {preamble.statement,
             "`" + shortened(first.substr(0, word_end), 40) +
                 "` is not a Mermaid diagram type (the names are case-sensitive). Fix: start the "
                 "diagram with a known type, e.g. flowchart TD, sequenceDiagram, classDiagram, "
                 "stateDiagram-v2, erDiagram, gantt, pie or mindmap."});
        return;
    }
    if (first.starts_with("graph") || first.starts_with("flowchart")) {
        FlowchartCheck(page, preamble.statement, block.body_end, problems).run();
    } else if (first.starts_with("sequenceDiagram")) {
        check_blocks(page, preamble.statement, block.body_end, Blocks::Sequence, problems);
    } else if (first.starts_with("stateDiagram")) {
        check_blocks(page, preamble.statement, block.body_end, Blocks::StateBraces, problems);
    } else if (first.starts_with("classDiagram") || first.starts_with("erDiagram")) {
        check_blocks(page, preamble.statement, block.body_end, Blocks::Braces, problems);
    }
}

std::size_t line_number(const std::vector<std::size_t>& line_starts, std::size_t offset) {
    return static_cast<std::size_t>(
        std::upper_bound(line_starts.begin(), line_starts.end(), offset) - line_starts.begin());
}

// The report goes into an agent's tool answer: a page with thousands of problems lists the first
// ones and counts the rest.
constexpr std::size_t kMaxListedProblems = 100;

std::string mermaid_report(std::string_view page, const std::string& relative_path) {
    const std::vector<MermaidBlock> blocks = find_mermaid_blocks(page);
    if (blocks.empty()) {
        return "No Mermaid diagrams in " + relative_path + ".";
    }
    // Line numbers are needed only to list problems, and most pages have none: the page's line
    // starts are found on the first problem.
    std::vector<std::size_t> line_starts;
    auto line_of = [&](std::size_t offset) {
        if (line_starts.empty()) {
            line_starts.push_back(0);
            for (const char *at = page.data(), *end = page.data() + page.size();
                 (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr;) {
                ++at;
                line_starts.push_back(static_cast<std::size_t>(at - page.data()));
            }
        }
        return line_number(line_starts, offset);
    };
    std::string lines;
    std::size_t count = 0;
    std::size_t flagged_diagrams = 0;
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        std::vector<MermaidProblem> problems;
        check_diagram(page, blocks[index], problems);
        flagged_diagrams += problems.empty() ? 0 : 1;
        for (const MermaidProblem& problem : problems) {
            if (++count > kMaxListedProblems) {
                continue;
            }
            lines += "\n- Diagram " + std::to_string(index + 1) + " (opens on line " +
                     std::to_string(line_of(blocks[index].fence_offset)) + "), line " +
                     std::to_string(line_of(problem.offset)) + ": " + problem.text;
        }
    }
    const std::string diagrams =
        std::to_string(blocks.size()) + (blocks.size() == 1 ? " diagram" : " diagrams");
    if (count == 0) {
        return blocks.size() == 1
                   ? "The Mermaid diagram in " + relative_path + " passed the check."
                   : "All " + diagrams + " in " + relative_path + " passed the Mermaid check.";
    }
    if (count > kMaxListedProblems) {
        lines += "\n- " + std::to_string(count - kMaxListedProblems) +
                 " more problems are not listed; fix these first and check the page again.";
    }
    return std::to_string(count) + (count == 1 ? " Mermaid problem" : " Mermaid problems") +
           " in " + relative_path + " (" + std::to_string(flagged_diagrams) + " of " + diagrams +
           "); fix each and check the page again:" + lines;
}

}  // namespace

std::string validate_mermaid_diagrams(const std::string& absolute_path,
                                      const std::string& relative_path) {
    std::string page;
    try {
        page = support::read_bytes(absolute_path);
    } catch (const support::PyError& error) {
        return "Mermaid check skipped: " + relative_path + " could not be read (" +
               error.type_name() + ").";
    }
    return validate_mermaid_text(page, relative_path);
}

std::string validate_mermaid_text(std::string_view page_bytes, const std::string& relative_path) {
    try {
        support::require_utf8(page_bytes);
    } catch (const support::UnicodeDecodeError& error) {
        return "Mermaid check skipped: " + relative_path + " is not valid UTF-8 (" +
               error.message() + ").";
    }
    // Read as text is read: "\r\n" and a lone "\r" end a line.
    if (page_bytes.find('\r') == std::string_view::npos) {
        return mermaid_report(page_bytes, relative_path);
    }
    return mermaid_report(support::translate_newlines(page_bytes), relative_path);
}

}  // namespace quillmere::be::mermaid_check
