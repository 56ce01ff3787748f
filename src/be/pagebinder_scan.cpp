/*
 * Reads Markdown text into lines marked as code or prose, headings with page-unique slugs, and the
 * links, code spans, tags and URLs inside a line. Text flows from _iter_lines, which tracks front
 * matter, fences and list items, through match_heading to github_slug and the numbering in
 * parse_headings. Within one line, LineScanner walks forward by hand over the shapes that the
 * patterns spell out, and keeps the results of its searches so that repeated failures do not
 * rescan the same bytes. The spans and views returned refer to the caller's text, which must
 * outlive them.
 */
#include "src/be/pagebinder_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "src/be/module_tree.hpp"
#include "support/text.hpp"

namespace quillmere::be::pagebinder {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The inside of Python's \s and \w classes, for use within a larger class.
std::string space_class() {
    // Drops the first and last character, the class's own brackets, because a bracketed class
    // cannot be nested inside another one.
    const std::string_view space = support::PY_SPACE;
    return std::string(space.substr(1, space.size() - 2));
}
std::string word_class() {
    const std::string_view word = support::PY_WORD;
    return std::string(word.substr(1, word.size() - 2));
}

// Must stay above the patterns: objects at namespace scope in one source file are initialised in
// order of definition, and the patterns build their strings from these two.
const std::string S(support::PY_SPACE);
const std::string W(support::PY_WORD);

using support::skip_spaces;
using support::space_at;

using support::is_word;

constexpr bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Per byte: WORD for [A-Za-z0-9_], RUN for those and "-" (what a token's run may hold of
// ASCII). Tokenizing reads every byte of a page's prose; a look-up is one step.
constexpr std::uint8_t WORD = 1;
constexpr std::uint8_t RUN = 2;
// Bytes from 128 up keep class 0, so a byte of a multi-byte UTF-8 character never passes for a
// word character here; such characters must be decoded first.
constexpr std::array<std::uint8_t, 256> ASCII_CLASSES = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 128; ++c) {
        const bool word =
            is_ascii_letter(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '_';
        classes[c] = static_cast<std::uint8_t>((word ? WORD | RUN : 0) | (c == '-' ? RUN : 0));
    }
    return classes;
}();

}  // namespace

namespace detail {

// ---- Patterns ----

const support::Regex& FENCE_RE = []() -> const support::Regex& {
    static const support::Regex regex("^" + S + "{0,3}(`{3,}|~{3,})");
    return regex;
}();

// The text group is lazy so that trailing white space and a closing "#" run fall outside it: "##
// Title ##" captures "Title".
const support::Regex& HEADING_RE = []() -> const support::Regex& {
    static const support::Regex regex("^" + S + "{0,3}(#{1,6})" + S + "+(.*?)(?:" + S + "+#+)?" +
                                      S + "*$");
    return regex;
}();

const support::Regex& REF_DEF_RE = []() -> const support::Regex& {
    static const support::Regex regex("^" + S + "{0,3}\\[[^\\]]+\\]:" + S);
    return regex;
}();

namespace {
// The shape of LINK_RE without its named groups, so that PROTECTED_RE can embed it in a group of
// its own without taking on the names img, text, href and title.
std::string link_body() {
    return "\\[(?:[^\\[\\]]|\\[[^\\[\\]]*\\])*\\]\\((?:<[^>\\n]*>|[^)" + space_class() +
           "]*)(?:" + S + "+\"[^\"]*\")?\\)";
}
}  // namespace

const support::Regex& LINK_RE = []() -> const support::Regex& {
    static const support::Regex regex(
        "(?P<img>!?)\\[(?P<text>(?:[^\\[\\]]|\\[[^\\[\\]]*\\])*)\\]"
        "\\((?P<href><[^>\\n]*>|[^)" +
        space_class() + "]*)(?P<title>" + S + "+\"[^\"]*\")?\\)");
    return regex;
}();

// The order of the alternatives decides ties. A link stands before a ref, since "[a](b)" would
// otherwise match as the ref "[a]" and leave "(b)" outside; code comes first.
const support::Regex& PROTECTED_RE = []() -> const support::Regex& {
    static const support::Regex regex(
        "(?P<code>(?P<ticks>`+)(?P<body>.+?)(?P=ticks))|(?P<link>!?" + link_body() +
        ")|(?P<ref>\\[[^\\[\\]]*\\](?:\\[[^\\]]*\\])?)|(?P<comment><!--.*?-->)"
        "|(?P<auto><(?:https?:|mailto:)[^>]+>)|(?P<html></?[A-Za-z][^>]*>)"
        "|(?P<url>https?://[^" +
        space_class() + ")>\\]]+)");
    return regex;
}();

// A token starts with an ASCII word character, and a dot belongs to it only when another part
// follows: "os.path." gives "os.path".
const support::Regex& TOKEN_RE = []() -> const support::Regex& {
    static const support::Regex regex("[A-Za-z0-9_][" + word_class() + "\\-]*(?:\\.[" +
                                      word_class() + "\\-]+)*");
    return regex;
}();

const support::Regex& DISTINCTIVE_RE = []() -> const support::Regex& {
    static const support::Regex regex("[a-z0-9][A-Z]|[A-Za-z0-9]_[A-Za-z0-9]|" + W + "\\." + W);
    return regex;
}();

const support::Regex& TAG_RE = []() -> const support::Regex& {
    static const support::Regex regex("<[!/a-zA-Z][^>]*>");
    return regex;
}();

// ---- The linear scans ----

template <typename Scan>
std::size_t LineScanner::remembered(Memo& memo, std::size_t pos, Scan scan) {
    if (memo.from != npos && pos >= memo.from && (memo.found == npos || pos <= memo.found)) {
        return memo.found;
    }
    memo.from = pos;
    memo.found = scan(pos);
    return memo.found;
}

// After the href that ends at `href_end`: an optional title, then ")". The end of the match.
std::optional<std::size_t> LineScanner::link_tail(std::size_t href_end,
                                                  std::optional<Span>& title) {
    const std::size_t size = line_.size();
    // Also catches a failed search, since npos is at least as large as the size.
    if (href_end >= size) {
        return std::nullopt;
    }
    if (line_[href_end] == ')') {
        title.reset();
        return href_end + 1;
    }
    const std::size_t quote_open = remembered(
        not_space_, href_end, [this](std::size_t pos) { return skip_spaces(line_, pos); });
    // If the quote follows the href directly there is no match: a title needs at least one
    // white-space character before it.
    if (quote_open == href_end || quote_open >= size || line_[quote_open] != '"') {
        return std::nullopt;
    }
    const std::size_t quote_close = remembered(
        quote_, quote_open + 1, [this](std::size_t pos) { return line_.find('"', pos); });
    if (quote_close == npos || quote_close + 1 >= size || line_[quote_close + 1] != ')') {
        return std::nullopt;
    }
    title = Span{href_end, quote_close + 1};
    return quote_close + 2;
}

// Matches a link or image that begins exactly at `pos`, which must lie inside the line because its
// byte is read unchecked. It tries the angle-bracketed href first and the plain one second, and
// leaves the rest after the href to link_tail.
std::optional<LinkMatch> LineScanner::link_at(std::size_t pos) {
    const std::size_t size = line_.size();
    LinkMatch match;
    std::size_t i = pos;
    if (line_[i] == '!') {
        match.img = true;
        ++i;
    }
    if (i >= size || line_[i] != '[') {
        return std::nullopt;
    }
    // The text: plain characters and bracket pairs nested one level, up to the closing "]".
    std::size_t j = i + 1;
    while (true) {
        if (j >= size) {
            return std::nullopt;
        }
        const char c = line_[j];
        if (c == ']') {
            break;
        }
        if (c == '[') {
            // The next bracket of either kind must close the inner pair. Another "[" would be a
            // second level, so "[a [b] c](d)" matches but "[a [b [c]]](d)" does not match from its
            // first bracket.
            const std::size_t close = support::find_any<'[', ']'>(line_, j + 1);
            if (close == npos || line_[close] != ']') {
                return std::nullopt;
            }
            j = close + 1;
            continue;
        }
        ++j;
    }
    match.text = Span{i + 1, j};
    if (j + 1 >= size || line_[j + 1] != '(') {
        return std::nullopt;
    }
    const std::size_t href_begin = j + 2;
    // The href span keeps its angle brackets: "[a](<b c>)" gives "<b c>". When no ">" comes before
    // a line end, or the tail after it fails, control falls through to the plain form, where "<"
    // is an ordinary character and "[a](<b)" gives "<b".
    if (href_begin < size && line_[href_begin] == '<') {
        const std::size_t close = remembered(href_angle_, href_begin + 1, [this](std::size_t p) {
            return support::find_any<'>', '\n'>(line_, p);
        });
        if (close != npos && line_[close] == '>') {
            if (const auto end = link_tail(close + 1, match.title)) {
                match.href = Span{href_begin, close + 1};
                match.whole = Span{pos, *end};
                return match;
            }
        }
    }
    // A plain href may be empty: in "[a]()" the stop is the first byte after "(", and the span has
    // no length.
    const std::size_t stop = remembered(href_stop_, href_begin, [this](std::size_t p) {
        return support::find_space_or(line_, p, ')');
    });
    if (const auto end = link_tail(stop, match.title)) {
        match.href = Span{href_begin, stop};
        match.whole = Span{pos, *end};
        return match;
    }
    return std::nullopt;
}

std::optional<LinkMatch> LineScanner::next_link(std::size_t pos) {
    while ((pos = support::find_any<'!', '['>(line_, pos)) != npos) {
        if (auto match = link_at(pos)) {
            return match;
        }
        // Moves one byte only, so an image that fails at "!" still gets its "[" tried, and a link
        // nested in a failed bracket is found as well.
        ++pos;
    }
    return std::nullopt;
}

std::vector<LinkMatch> LineScanner::links() {
    std::vector<LinkMatch> found;
    links(found);
    return found;
}

void LineScanner::links(std::vector<LinkMatch>& found) {
    found.clear();
    std::size_t pos = 0;
    while (auto match = next_link(pos)) {
        // A link match is never empty, so the next one starts after it.
        pos = match->whole.end;
        found.push_back(*match);
    }
}

// A code span at `pos`: the run of backticks there may be cut short, and the body may hold
// backticks, so the longest opening run that recurs later wins; found with the line's runs
// instead of trying every length.
std::optional<ProtectedMatch> LineScanner::code_at(std::size_t pos) {
    // Built once per scanner on first use. runs_ holds the start and length of each backtick run
    // in order, and longest_after_[r] the greatest length among the runs after r, with 0 for the
    // last.
    if (!runs_ready_) {
        runs_ready_ = true;
        for (std::size_t i = 0; (i = support::find_any<'`'>(line_, i)) != npos;) {
            std::size_t end = i;
            while (end < line_.size() && line_[end] == '`') {
                ++end;
            }
            runs_.emplace_back(i, end - i);
            i = end;
        }
        longest_after_.assign(runs_.size(), 0);
        for (std::size_t r = runs_.size(); r-- > 1;) {
            longest_after_[r - 1] = std::max(longest_after_[r], runs_[r].second);
        }
    }
    // The first run that starts beyond `pos`, less one, is the run that contains it. With `pos` on
    // a backtick, that run exists.
    const auto run = std::upper_bound(runs_.begin(), runs_.end(), pos,
                                      [](std::size_t p, const auto& r) { return p < r.first; }) -
                     1;
    const std::size_t index = static_cast<std::size_t>(run - runs_.begin());
    const std::size_t available = run->first + run->second - pos;
    const std::size_t later = std::min(available, longest_after_[index]);
    // Opening run, a body of at least one backtick and closing run all fit in one run when 2n + 1
    // <= available. Five backticks with none later give n = 2 and a body of one backtick.
    const std::size_t inside = (available - 1) / 2;  // a run that closes within this one
    const std::size_t ticks = std::max(later, inside);
    if (ticks == 0) {
        return std::nullopt;
    }
    std::size_t close;
    // The nearest close wins, so a close inside the same run is taken even when the length came
    // from a later run.
    if (2 * ticks + 1 <= available) {
        close = pos + ticks + 1;
    } else {
        std::size_t r = index + 1;
        // Needs no bound. Reaching here means `ticks` exceeds `inside`, so it came from `later`
        // and some run after this one is long enough. For "```a``" two ticks open, the close is at
        // 4 and the body is "`a".
        while (runs_[r].second < ticks) {
            ++r;
        }
        close = runs_[r].first;
    }
    return ProtectedMatch{Span{pos, close + ticks}, ProtectedMatch::code, Span{pos + ticks, close}};
}

// Expects "[" at `pos`. The second bracket pair is optional: "[a][b]" is taken whole, but "[a][b"
// ends after "[a]".
std::optional<std::size_t> LineScanner::ref_at(std::size_t pos) {
    const std::size_t close = support::find_any<'[', ']'>(line_, pos + 1);
    if (close == npos || line_[close] != ']') {
        return std::nullopt;
    }
    std::size_t end = close + 1;
    if (end < line_.size() && line_[end] == '[') {
        const std::size_t second = remembered(close_bracket_, end + 1,
                                              [this](std::size_t p) { return line_.find(']', p); });
        if (second != npos) {
            end = second + 1;
        }
    }
    return end;
}

// Tries a comment, then an autolink, then a tag, and writes `kind` only on success, so the
// caller's value survives a failure.
std::optional<std::size_t> LineScanner::angle_at(std::size_t pos, ProtectedMatch::Kind& kind) {
    const std::string_view rest = line_.substr(pos);
    const auto next_close = [this](std::size_t from) {
        return remembered(close_angle_, from, [this](std::size_t p) { return line_.find('>', p); });
    };
    if (rest.starts_with("<!--")) {
        // Starts past the four opening characters so that their dashes cannot also serve as the
        // close: "<!-->" is not a comment by itself.
        const std::size_t end = remembered(comment_end_, pos + 4, [this](std::size_t p) {
            const std::size_t found = line_.find("-->", p);
            return found;
        });
        // The comment may not run over a line end.
        if (end != npos && line_.substr(pos, end - pos).find('\n') == npos) {
            kind = ProtectedMatch::comment;
            return end + 3;
        }
    }
    for (const std::string_view scheme : {"<http:", "<https:", "<mailto:"}) {
        if (rest.starts_with(scheme)) {
            const std::size_t close = next_close(pos + scheme.size());
            // An autolink needs something between the scheme and ">". "<http:>" fails here and
            // then matches below as a tag, because a letter follows its "<".
            if (close != npos && close > pos + scheme.size()) {
                kind = ProtectedMatch::autolink;
                return close + 1;
            }
            break;
        }
    }
    std::size_t i = pos + 1;
    if (i < line_.size() && line_[i] == '/') {
        ++i;
    }
    if (i < line_.size() && is_ascii_letter(line_[i])) {
        const std::size_t close = next_close(i + 1);
        if (close != npos) {
            kind = ProtectedMatch::html;
            return close + 1;
        }
    }
    return std::nullopt;
}

// Returns the first protected stretch from `pos` on, stopping only at bytes that can start one, or
// at a URL's colon. To continue, call again from the end of the last match.
std::optional<ProtectedMatch> LineScanner::next_protected(std::size_t pos) {
    const std::size_t from = pos;
    // A bare URL is found by its ":" rather than its "h": prose holds far fewer colons than h's,
    // and every stop breaks the sixteen-byte scan.
    while ((pos = support::find_any<'`', '!', '[', '<', ':'>(line_, pos)) != npos) {
        const char c = line_[pos];
        if (c == '`') {
            if (auto match = code_at(pos)) {
                return match;
            }
        } else if (c == '!' || c == '[') {
            if (const auto link = link_at(pos)) {
                return ProtectedMatch{link->whole, ProtectedMatch::link, {}};
            }
            // Tried only after link_at fails. A "!" that opens no image is passed over, and its
            // "[" is then met as a stop of its own.
            if (c == '[') {
                if (const auto end = ref_at(pos)) {
                    return ProtectedMatch{Span{pos, *end}, ProtectedMatch::ref, {}};
                }
            }
        } else if (c == '<') {
            ProtectedMatch::Kind kind = ProtectedMatch::html;
            if (const auto end = angle_at(pos, kind)) {
                return ProtectedMatch{Span{pos, *end}, kind, {}};
            }
        } else if (line_.substr(pos).starts_with("://")) {
            // "http" or "https" before the colon, begun at or after where the search began.
            const std::string_view before = line_.substr(0, pos);
            const std::size_t scheme = before.ends_with("https")  ? 5
                                       : before.ends_with("http") ? 4
                                                                  : 0;
            const std::size_t start = pos - scheme;
            // The scheme must not reach back before `from`; that text may belong to a match
            // already returned.
            if (scheme != 0 && start >= from) {
                std::size_t end = pos + 3;
                while (end < line_.size()) {
                    const char d = line_[end];
                    if (d == ')' || d == '>' || d == ']' || space_at(line_, end) != 0) {
                        break;
                    }
                    ++end;
                }
                // "://" with nothing after it is not a URL.
                if (end > pos + 3) {
                    return ProtectedMatch{Span{start, end}, ProtectedMatch::url, {}};
                }
            }
        }
        ++pos;
    }
    return std::nullopt;
}

// Where a line's text begins after at most three white-space characters (\s{0,3}).
std::size_t skip_three_spaces(std::string_view line) {
    // Counts characters but advances by their width in bytes, since white space outside ASCII
    // takes more than one byte.
    std::size_t pos = 0;
    for (int count = 0; count < 3 && pos < line.size(); ++count) {
        const std::size_t width = space_at(line, pos);
        if (width == 0) {
            break;
        }
        pos += width;
    }
    return pos;
}

// The level is the length of the "#" run, 1 to 6, and white space must follow it, so "#tag", a
// bare "#" and seven hashes are rejected. The returned text is a view into `line`.
std::optional<HeadingMatch> match_heading(std::string_view line) {
    const std::size_t i = skip_three_spaces(line);
    std::size_t run = 0;
    while (i + run < line.size() && line[i + run] == '#') {
        ++run;
    }
    if (run == 0 || run > 6 || i + run >= line.size() || space_at(line, i + run) == 0) {
        return std::nullopt;
    }
    const std::size_t raw_begin = skip_spaces(line, i + run);
    // The end of the text without trailing white space.
    std::size_t end = line.size();
    // Starts at the end so that a heading without text gives an empty view. In the loop it is npos
    // while in a word and the start of the current white space otherwise, so after the loop it
    // marks the trailing run, if there is one.
    std::size_t last_space_run = end;  // where the trailing white space begins
    for (std::size_t p = raw_begin; p < line.size();) {
        const std::size_t width = space_at(line, p);
        if (width == 0) {
            last_space_run = npos;
            p += support::code_point_at(line, p).length;
        } else {
            if (last_space_run == npos) {
                last_space_run = p;
            }
            p += width;
        }
    }
    if (last_space_run != npos) {
        end = last_space_run;
    }
    // A closing "#" run counts only after white space.
    std::size_t hashes = end;
    while (hashes > raw_begin && line[hashes - 1] == '#') {
        --hashes;
    }
    // A text made of hashes alone is kept, as in "# ##", whose text is "##".
    if (hashes < end && hashes > raw_begin) {
        std::size_t before = hashes;
        while (before > raw_begin) {
            const support::CodePoint previous = support::code_point_before(line, before);
            if (!support::is_space(previous.value)) {
                break;
            }
            before -= previous.length;
        }
        // White space was passed, so the run is a closing one: "Title ##" becomes "Title", while
        // "C#" stays whole.
        if (before < hashes) {
            end = before;
        }
    }
    return HeadingMatch{static_cast<int>(run), line.substr(raw_begin, end - raw_begin)};
}

bool is_ascii_word(char c) {
    return (ASCII_CLASSES[static_cast<unsigned char>(c)] & WORD) != 0;
}

namespace {

// The end of a run of word characters and "-" from `pos`.
std::size_t word_run_end(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const char c = text[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            if ((ASCII_CLASSES[static_cast<unsigned char>(c)] & RUN) == 0) {
                break;
            }
            ++pos;
            continue;
        }
        const support::CodePoint at = support::code_point_at(text, pos);
        if (!is_word(at.value)) {
            break;
        }
        pos += at.length;
    }
    return pos;
}

}  // namespace

// Stepping by single bytes is enough to find a start, because bytes of multi-byte UTF-8 characters
// are never ASCII word characters. Resume from the span's end for the next token.
std::optional<Span> next_token(std::string_view text, std::size_t pos) {
    for (; pos < text.size(); ++pos) {
        if (!is_ascii_word(text[pos])) {
            continue;
        }
        std::size_t end = word_run_end(text, pos + 1);
        while (end + 1 < text.size() && text[end] == '.') {
            const std::size_t part_end = word_run_end(text, end + 1);
            // Nothing follows the dot, so it stays outside the token: "a.b..c" yields "a.b" first.
            if (part_end == end + 1) {
                break;
            }
            end = part_end;
        }
        return Span{pos, end};
    }
    return std::nullopt;
}

// True for a lower-case letter or digit before a capital ("camelCase"), an underscore between
// ASCII letters or digits ("a_b"), or a dot between word characters ("os.path"). "Title", "HTTP"
// and "_x" are not distinctive.
bool is_distinctive(std::string_view name) {
    const auto is_ascii_alnum = [](char c) { return c != '_' && is_ascii_word(c); };
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        const char c = name[i];
        const char next = name[i + 1];
        if (((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && next >= 'A' && next <= 'Z') {
            return true;
        }
        // The tests below look at the character before, so a leading "_" or "." cannot count.
        if (i == 0 || (c != '_' && c != '.')) {
            continue;
        }
        if (c == '_' ? is_ascii_alnum(name[i - 1]) && is_ascii_alnum(next)
                     : support::is_word(support::code_point_before(name, i).value) &&
                           support::is_word(support::code_point_at(name, i + 1).value)) {
            return true;
        }
    }
    return false;
}
}  // namespace detail

// ---- Markdown scanning ----

std::string github_slug(std::string_view text) {
    // Tags out first: "<" then "!", "/" or a letter, through the next ">".
    std::string untagged;
    std::size_t pos = 0;
    std::size_t close = 0;  // the next ">" at or after the last search
    while (true) {
        const std::size_t open = text.find('<', pos);
        if (open == npos) {
            break;
        }
        if (open + 1 < text.size() &&
            (text[open + 1] == '!' || text[open + 1] == '/' || is_ascii_letter(text[open + 1]))) {
            // Searches again only once the last ">" lies too far back to close this tag. At least
            // one character must stand between "<" and ">", hence the 2.
            if (close != npos && close < open + 2) {
                close = text.find('>', open + 2);
            }
            if (close == npos) {
                break;  // no tag can close any more
            }
            untagged.append(text.substr(pos, open - pos));
            pos = close + 1;
            continue;
        }
        // Not a tag: "<" is copied as text, and the filter below drops it later.
        untagged.append(text.substr(pos, open + 1 - pos));
        pos = open + 1;
    }
    untagged.append(text.substr(pos));

    static const support::CategorySet kept({"L", "M", "Nd", "Nl", "Pc"});
    const std::string lowered = support::lower(support::strip(untagged));
    std::string slug;
    slug.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size();) {
        const support::CodePoint at = support::code_point_at(lowered, i);
        const char32_t c = at.value;
        if (c == ' ') {
            slug += '-';
        } else if (c == '-' || kept.contains(c) || support::is_alphabetic(c)) {
            slug.append(lowered, i, at.length);
        }
        i += at.length;
    }
    return slug;
}

namespace {

struct Fence {
    char marker = 0;
    std::size_t length = 0;
    std::size_t end = 0;  // where the run ends in its line
};

// FENCE_RE's match at the start of the line.
std::optional<Fence> match_fence(std::string_view line) {
    const std::size_t i = detail::skip_three_spaces(line);
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) {
        return std::nullopt;
    }
    std::size_t run = 0;
    while (i + run < line.size() && line[i + run] == line[i]) {
        ++run;
    }
    if (run < 3) {
        return std::nullopt;
    }
    return Fence{line[i], run, i + run};
}

// The indentation in columns: spaces count one, a tab reaches the next multiple of four.
std::size_t indent_columns(std::string_view line) {
    std::size_t columns = 0;
    for (const char c : line) {
        if (c == ' ') {
            ++columns;
        } else if (c == '\t') {
            columns += 4 - columns % 4;
        } else {
            break;
        }
    }
    return columns;
}

// The column where a list item's content starts, when the line opens one at `indent`.
std::optional<std::size_t> list_item_content(std::string_view line, std::size_t indent) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (i == line.size()) {
        return std::nullopt;
    }
    std::size_t marker = 0;
    if (line[i] == '-' || line[i] == '+' || line[i] == '*') {
        marker = 1;
    } else {
        // Counts up to ten digits so that a number of more than nine can be told apart and
        // rejected.
        while (i + marker < line.size() && marker < 10 && line[i + marker] >= '0' &&
               line[i + marker] <= '9') {
            ++marker;
        }
        if (marker == 0 || marker > 9 || i + marker >= line.size() ||
            (line[i + marker] != '.' && line[i + marker] != ')')) {
            return std::nullopt;
        }
        ++marker;
    }
    const std::size_t after = i + marker;
    if (after == line.size()) {
        return indent + marker + 1;
    }
    if (line[after] != ' ' && line[after] != '\t') {
        return std::nullopt;
    }
    std::size_t spaces = 0;
    while (after + spaces < line.size() && line[after + spaces] == ' ') {
        ++spaces;
    }
    // Content is placed one column after the marker for a tab, for an item with only spaces after
    // it, and for more than four spaces, where the extra ones belong to the content.
    if (line[after] == '\t' || spaces > 4 || after + spaces == line.size()) {
        return indent + marker + 1;
    }
    return indent + marker + spaces;
}

bool is_blank(std::string_view line) {
    return skip_spaces(line, 0) == line.size();
}

// Removes spaces and tabs only, a narrower set than the white space is_blank goes by.
std::string_view rstripped(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
        --end;
    }
    return line.substr(0, end);
}

}  // namespace

// Splits the text, then walks the body once with the open fence and the open list items as state.
// Front matter and the fence lines themselves count as code. The lines are views into `text`.
std::vector<Line> _iter_lines(std::string_view text) {
    std::vector<Line> lines;
    // Room for lines of 32 bytes on average (pages' are longer): one allocation, not a doubling
    // run of them. Capped, so that a huge page of long lines is not given room twice its size.
    lines.reserve(std::min<std::size_t>(text.size() / 32 + 1, std::size_t{1} << 16));
    for (std::size_t start = 0, index = 0;; ++index) {
        const std::size_t end = text.find('\n', start);
        // Pushed before the end test, so even an empty text has one line and lines[0] below
        // exists. A final newline yields an empty last line.
        lines.push_back(Line{index, text.substr(start, end == npos ? npos : end - start), false});
        if (end == npos) {
            break;
        }
        start = end + 1;
    }

    // Front matter: a first line "---" closed by a later "---" or "..." line.
    std::size_t body = 0;
    // Without a closing line nothing is marked and `body` stays 0, so the "---" is read as
    // ordinary text.
    if (rstripped(lines[0].line) == "---") {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string_view line = rstripped(lines[i].line);
            if (line == "---" || line == "...") {
                for (std::size_t k = 0; k <= i; ++k) {
                    lines[k].in_code = true;
                }
                body = i + 1;
                break;
            }
        }
    }

    std::optional<Fence> open;
    bool after_blank = true;  // the start of the body counts as following a blank line
    bool after_code = false;
    std::vector<std::size_t> list_items;  // content columns of the open list items
    for (std::size_t i = body; i < lines.size(); ++i) {
        Line& record = lines[i];
        const std::string_view line = record.line;
        if (open) {
            record.in_code = true;
            const auto fence = match_fence(line);
            // A closing fence has the same character, is at least as long as the opening one and
            // has only white space after it: "```" does not close "````". A fence that is never
            // closed marks the rest of the text.
            if (fence && fence->marker == open->marker && fence->length >= open->length &&
                skip_spaces(line, fence->end) == line.size()) {
                open.reset();
            }
            after_blank = after_code = false;
            continue;
        }
        if (is_blank(line)) {
            // after_code is left as it is, and the blank line itself is not marked even between
            // two indented code lines.
            after_blank = true;
            continue;
        }
        const std::size_t indent = indent_columns(line);
        // Only after a blank line does lower indentation alone end an item; directly after item
        // text, such a line may be that paragraph running on.
        if (after_blank) {
            while (!list_items.empty() && indent < list_items.back()) {
                list_items.pop_back();
            }
        }
        // Indented code needs a blank or code line before it, else the line continues a paragraph.
        // While a list item is open, indentation is read as part of the list.
        if (list_items.empty() && indent >= 4 && (after_blank || after_code)) {
            record.in_code = true;
            after_code = true;
            after_blank = false;
            continue;
        }
        after_code = after_blank = false;
        if (const auto fence = match_fence(line)) {
            open = fence;
            record.in_code = true;
            continue;
        }
        // A marker may stand up to three columns past the innermost content column. Under "- a",
        // whose content is at 2, an item indented by 4 still nests, since the limit is 6.
        const std::size_t limit = list_items.empty() ? 4 : list_items.back() + 4;
        const auto content = indent < limit ? list_item_content(line, indent) : std::nullopt;
        // A new item or a heading closes the deeper items without a blank line: "- b" after "- a"
        // pops 2 and pushes 2, whereas "  - b" leaves 2 and adds 4.
        if (content ||
            (!list_items.empty() && indent < list_items.back() && detail::match_heading(line))) {
            while (!list_items.empty() && indent < list_items.back()) {
                list_items.pop_back();
            }
        }
        if (content) {
            list_items.push_back(*content);
        }
    }
    return lines;
}

// The matches outlive the temporary lines because their text refers to `text` itself.
std::vector<detail::HeadingMatch> heading_matches(std::string_view text) {
    std::vector<detail::HeadingMatch> matches;
    for (const Line& record : _iter_lines(text)) {
        if (record.in_code) {
            continue;
        }
        if (const auto match = detail::match_heading(record.line)) {
            matches.push_back(*match);
        }
    }
    return matches;
}

std::vector<Heading> parse_headings(std::string_view text) {
    std::vector<Heading> headings;
    std::unordered_map<std::string, std::size_t> occurrences;
    for (const detail::HeadingMatch& match : heading_matches(text)) {
        // As GitHub numbers them: a slug is never given twice on a page, a numbered one included.
        const std::string base = github_slug(match.raw);
        std::string slug = base;
        while (occurrences.contains(slug)) {
            // The counter belongs to the base and goes on from its last number. "Intro", "Intro",
            // "Intro-1" give "intro", "intro-1" and "intro-1-1".
            slug = base + "-" + std::to_string(++occurrences[base]);
        }
        // Registers numbered slugs too, so a later heading that spells one out is seen as taken.
        // This must come before the slug is moved from.
        occurrences[slug] = 0;
        headings.push_back(Heading{match.level, std::string(match.raw), std::move(slug)});
    }
    return headings;
}

// Replaces links and images by their text and then removes backticks and asterisks, also from
// within that text: "[`a`](b) *c*" becomes "a c". Underscores stay.
std::string _plain(std::string_view heading_text) {
    std::string replaced;
    detail::LineScanner scanner(heading_text);
    std::size_t pos = 0;
    for (const detail::LinkMatch& link : scanner.links()) {
        replaced.append(heading_text.substr(pos, link.whole.begin - pos));
        replaced.append(link.text.of(heading_text));
        pos = link.whole.end;
    }
    replaced.append(heading_text.substr(pos));
    std::string plain;
    plain.reserve(replaced.size());
    for (const char c : replaced) {
        if (c != '`' && c != '*') {
            plain += c;
        }
    }
    return plain;
}

std::string _display_name(std::string_view module_name) {
    return support::replace_all(module_name, "_", " ");
}

// Lists the object entries with each parent ahead of its children. The items point into `tree`, so
// it must outlive them and not be changed meanwhile.
std::vector<WalkItem> _walk(const Json& tree, const ModulePath& parent) {
    std::vector<WalkItem> items;
    // An entry that is not an object has no children, so skipping it skips nothing under it.
    module_tree::walk_pre_order(
        tree,
        [&items](const ModulePath& path, const Json& entry) {
            if (entry.is_object()) {
                items.push_back(WalkItem{path, &entry});
            }
        },
        parent);
    return items;
}

}  // namespace quillmere::be::pagebinder
