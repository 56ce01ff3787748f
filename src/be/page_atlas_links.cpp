#include "src/be/page_atlas_links.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "support/text.hpp"

namespace quillmere::be::page_atlas::detail {

namespace {

const std::string MD_SUFFIX = ".md";

// The bytes that may end a line or begin a multi-byte line end (U+0085, U+2028, U+2029).
constexpr std::array<bool, 256> MAY_END_LINE = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {'\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e', '\xc2', '\xe2'}) {
        table[c] = true;
    }
    return table;
}();

// The byte length of the line starting at `pos`, its line end included, with the line
// boundaries of Python's str.splitlines.
std::size_t line_length(std::string_view text, std::size_t pos) {
    const std::size_t size = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = pos; i < size; ++i) {
        // Eight printable ASCII bytes at a time cannot end a line: no byte below 0x20, none
        // from 0x80 up.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            constexpr std::uint64_t ones = 0x0101010101010101;
            constexpr std::uint64_t highs = 0x8080808080808080;
            if (((word - ones * 0x20) | word) & highs) {
                break;
            }
            i += 8;
        }
        if (i >= size) {
            break;
        }
        if (!MAY_END_LINE[bytes[i]]) {
            continue;
        }
        switch (bytes[i]) {
            case '\r':
                return (i + 1 < size && bytes[i + 1] == '\n' ? i + 2 : i + 1) - pos;
            case 0xC2:  // U+0085
                if (i + 1 < size && bytes[i + 1] == 0x85) {
                    return i + 2 - pos;
                }
                break;
            case 0xE2:  // U+2028, U+2029
                if (i + 2 < size && bytes[i + 1] == 0x80 &&
                    (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
                    return i + 3 - pos;
                }
                break;
            default:
                return i + 1 - pos;
        }
    }
    return size - pos;
}

std::string link_pattern() {
    const std::string space(support::PY_SPACE);
    const std::string space_in_class = "\\s\\x{1c}-\\x{1f}";
    return "(\\[[^\\]\\n]*\\]\\(" + space + "*<?)([^)" + space_in_class + "<>#]+\\.md)((?:#[^)" +
           space_in_class + ">]*)?>?(?:" + space + "+\"[^\"]*\")?" + space + "*\\))";
}

const support::Regex& link_re() {
    static const support::Regex regex(link_pattern());
    return regex;
}

const support::Regex& fence_re() {
    static const support::Regex regex("^" + std::string(support::PY_SPACE) + "*(```|~~~)");
    return regex;
}

using support::ASCII_SPACE;
using support::skip_spaces;
using support::space_at;
using support::wide_space_at;

// The ASCII bytes a rewritten link target percent-encodes: "%" (reading decodes escapes, so a
// literal "%" must come back as itself), "#" (it would start the fragment), space, "(" and ")"
// (they would end the target), and every control character.
constexpr std::array<bool, 128> ENCODED_IN_TARGET = [] {
    std::array<bool, 128> table{};
    for (unsigned char c = 0; c < 0x20; ++c) {
        table[c] = true;
    }
    for (const unsigned char c : {'%', '#', ' ', '(', ')', '\x7f'}) {
        table[c] = true;
    }
    return table;
}();

// The length in bytes of the character at `pos` that a rewritten target percent-encodes, or 0.
// Besides the ASCII ones, the non-ASCII whitespace characters: any whitespace ends a target.
std::size_t encoded_width_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    return lead < 0x80 ? std::size_t{ENCODED_IN_TARGET[lead]} : wide_space_at(text, pos);
}

}  // namespace

// Keeps a rewritten link target one link target that reads back as the same page.
std::string percent_encode_target(std::string_view target) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(target.size());
    for (std::size_t pos = 0; pos < target.size();) {
        const std::size_t width = encoded_width_at(target, pos);
        if (width == 0) {
            encoded += target[pos++];
            continue;
        }
        for (const std::size_t stop = pos + width; pos < stop; ++pos) {
            const auto byte = static_cast<unsigned char>(target[pos]);
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0F];
        }
    }
    return encoded;
}

namespace {

// True for the ASCII bytes that end a link target: ")", "<", ">", "#" and whitespace.
constexpr std::array<bool, 128> TARGET_END = [] {
    std::array<bool, 128> table = ASCII_SPACE;
    for (const unsigned char c : {')', '<', '>', '#'}) {
        table[c] = true;
    }
    return table;
}();

// FENCE_RE's match at the start of a line, without running the pattern.
bool is_fence_line(std::string_view line) {
    const std::string_view rest = line.substr(skip_spaces(line, 0));
    return rest.starts_with("```") || rest.starts_with("~~~");
}

// Byte-parallel tests on eight bytes at a time.
constexpr std::uint64_t EACH_BYTE = 0x0101010101010101;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;

// Non-zero when some byte of the word is below `limit` (at most 0x80).
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned char limit) {
    return (word - EACH_BYTE * limit) & ~word & HIGH_BITS;
}

constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) {
    return bytes_below(word ^ (EACH_BYTE * c), 1);
}

// False when none of the eight bytes at `bytes` can end a link target: no white space or other
// control byte, no non-ASCII byte, no ")", "<", ">" or "#".
bool may_end_target(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return (bytes_below(word, 0x21) | (word & HIGH_BITS) | bytes_equal(word, ')') |
            bytes_equal(word, '<') | bytes_equal(word, '>') | bytes_equal(word, '#')) != 0;
}

// Where the link target that starts at `pos` ends: at the first ")", "<", ">", "#" or white
// space, or at the end of the line.
std::size_t target_end_at(std::string_view line, std::size_t pos) {
    const std::size_t size = line.size();
    while (pos < size) {
        if (pos + 8 <= size && !may_end_target(line.data() + pos)) {
            pos += 8;
            continue;
        }
        for (const std::size_t stop = std::min(pos + 8, size); pos < stop; ++pos) {
            const auto c = static_cast<unsigned char>(line[pos]);
            if (c < 0x80 ? TARGET_END[c] : wide_space_at(line, pos) != 0) {
                return pos;
            }
        }
    }
    return size;
}

// One match of LINK_RE: the target (group 2) and the end of the whole match.
struct LinkSpan {
    std::size_t target_begin;
    std::size_t target_end;
    std::size_t end;
};

// The first position at or after a start where a scan stops, remembered for later starts: a scan
// that stops at a fixed set of characters stops at the same place for every start up to that
// place. Starts come in increasing order, so the scans of one line cover it once in all.
class ScanMemo {
public:
    template <typename Scan>
    std::size_t stop(std::size_t start, const Scan& scan) {
        if (!(start >= from_ && start <= stop_)) {
            from_ = start;
            stop_ = scan(start);
        }
        return stop_;
    }

private:
    std::size_t from_ = 1;
    std::size_t stop_ = 0;  // from_ > stop_: nothing remembered yet
};

// The matches of LINK_RE in one line, left to right, found without running the pattern: every
// part of the pattern is decided by the next character alone, except the optional title, which is
// tried first and dropped when the link does not close after it. The link-rewrite tests compare
// the two on generated text.
//
// The scan is linear in the line, where the pattern backtracks quadratically on a long run of "["
// or of link heads without a tail: everything after a "[" depends only on the first "]" after it,
// so a "]" that completes no link settles every "[" before it; the target and fragment scans are
// remembered for the later starts they cover; and a tail that fails once fails for every link
// head that reaches it.
class LinkScanner {
public:
    explicit LinkScanner(std::string_view line) : line_(line) {}

    // The next match at or after `pos`.
    std::optional<LinkSpan> next(std::size_t pos) {
        const std::size_t size = line_.size();
        while ((pos = line_.find('[', pos)) != std::string_view::npos) {
            std::size_t close = pos + 1;
            while (close < size && line_[close] != ']' && line_[close] != '\n') {
                ++close;
            }
            if (auto span = link_after(close)) {
                return span;
            }
            // Every "[" before `close` has its "]" there too, and fails the same way.
            pos = close;
        }
        return std::nullopt;
    }

private:
    // The link whose text ends at `close` (a "]", or where none was found), or none.
    std::optional<LinkSpan> link_after(std::size_t close) {
        const std::string_view line = line_;
        const std::size_t size = line.size();
        if (close + 1 >= size || line[close] != ']' || line[close + 1] != '(') {
            return std::nullopt;
        }
        std::size_t i = skip_spaces(line, close + 2);
        if (i < size && line[i] == '<') {
            ++i;
        }
        const std::size_t target_begin = i;
        const std::size_t target_end =
            targets_.stop(i, [line](std::size_t start) { return target_end_at(line, start); });
        if (target_end - target_begin < 4 || line.substr(target_end - 3, 3) != ".md") {
            return std::nullopt;
        }
        i = target_end;
        if (i < size && line[i] == '#') {
            i = fragments_.stop(i + 1, [line, size](std::size_t start) {
                while (start < size && line[start] != ')' && line[start] != '>' &&
                       space_at(line, start) == 0) {
                    ++start;
                }
                return start;
            });
        }
        if (i < size && line[i] == '>') {
            ++i;
        }
        if (i == failed_tail_) {
            return std::nullopt;
        }
        if (const std::optional<std::size_t> end = tail_end(i)) {
            return LinkSpan{target_begin, target_end, *end};
        }
        failed_tail_ = i;
        return std::nullopt;
    }

    // The end of the optional title and the closing ")" from `i`, or none.
    std::optional<std::size_t> tail_end(std::size_t i) const {
        const std::string_view line = line_;
        const std::size_t size = line.size();
        const std::size_t after_spaces = skip_spaces(line, i);
        if (after_spaces > i && after_spaces < size && line[after_spaces] == '"') {
            const std::size_t close = line.find('"', after_spaces + 1);
            if (close != std::string_view::npos) {
                const std::size_t paren = skip_spaces(line, close + 1);
                if (paren < size && line[paren] == ')') {
                    return paren + 1;
                }
            }
        }
        if (after_spaces < size && line[after_spaces] == ')') {
            return after_spaces + 1;
        }
        return std::nullopt;
    }

    std::string_view line_;
    ScanMemo targets_;
    ScanMemo fragments_;
    std::size_t failed_tail_ = std::string_view::npos;
};

}  // namespace

// True when a path has only real names as components: relative, no empty, "." or ".."
// component. Such page paths need no normalising.
bool is_plain_path(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    // Walks the components in one pass: `begin` is where the current one starts.
    std::size_t begin = 0;
    const std::size_t size = path.size();
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && path[i] != '/') {
            continue;
        }
        const std::size_t length = i - begin;
        if (length == 0 ||
            (path[begin] == '.' && (length == 1 || (length == 2 && path[begin + 1] == '.')))) {
            return false;
        }
        begin = i + 1;
    }
    return true;
}

LinkIndex::TargetInfo LinkIndex::info_of(std::string_view page_path) {
    bool special = false;
    for (std::size_t pos = 0; pos < page_path.size() && !special; ++pos) {
        special = encoded_width_at(page_path, pos) != 0;
    }
    return TargetInfo{is_plain_path(page_path), special};
}

LinkIndex::LinkIndex(const StemMap& relpaths, bool shared) : relpaths_(relpaths), shared_(shared) {
    if (!shared_) {
        return;
    }
    const auto& pages = relpaths_.entries();
    std::size_t text_size = 0;
    for (const auto& [stem, path] : pages) {
        text_size += stem.size() + path.size();
        if (path.size() >= (std::size_t{1} << 30)) {
            text_size = UINT32_MAX;
        }
    }
    if (text_size >= UINT32_MAX) {
        shared_ = false;
        return;
    }
    text_.reserve(text_size);
    std::size_t capacity = 16;
    while (capacity < 2 * pages.size()) {
        capacity *= 2;
    }
    slots_.assign(capacity, Slot{0, 0, 0, 0});
    mask_ = capacity - 1;
    for (const auto& [stem, path] : pages) {
        const auto begin = static_cast<std::uint32_t>(text_.size());
        text_ += stem;
        text_ += path;
        const TargetInfo info = info_of(path);
        if (stem.empty()) {
            empty_stem_ = true;
            empty_stem_target_ = Target{std::string_view(text_.data() + begin, path.size()), info};
            continue;
        }
        const auto meta = static_cast<std::uint32_t>(
            path.size() << 2 | std::size_t{info.plain} << 1 | std::size_t{info.special});
        // The map's stems are distinct, so each takes the first free cell of its probe.
        const std::size_t hash = StringHash{}(stem);
        for (std::size_t cell = hash & mask_;; cell = (cell + 1) & mask_) {
            if (slots_[cell].stem_size == 0) {
                slots_[cell] = Slot{static_cast<std::uint32_t>(hash >> 32), begin,
                                    static_cast<std::uint32_t>(stem.size()), meta};
                break;
            }
        }
    }
}

const LinkIndex::Target* LinkIndex::find(std::string_view stem, std::size_t hash) {
    if (!shared_) {
        const std::string* path = relpaths_.find(stem);
        return path == nullptr ? nullptr : scratch(*path);
    }
    if (stem.empty()) {
        return empty_stem_ ? &empty_stem_target_ : nullptr;
    }
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t cell = hash & mask_;; cell = (cell + 1) & mask_) {
        const Slot& slot = slots_[cell];
        if (slot.stem_size == 0) {
            return nullptr;
        }
        if (slot.tag == tag && slot.stem_size == stem.size() &&
            std::memcmp(text_.data() + slot.begin, stem.data(), stem.size()) == 0) {
            scratch_ = Target{
                std::string_view(text_.data() + slot.begin + slot.stem_size, slot.path_meta >> 2),
                TargetInfo{(slot.path_meta & 2) != 0, (slot.path_meta & 1) != 0}};
            return &scratch_;
        }
    }
}

namespace {

// The page whose links are rewritten, with its folder examined once for all its links.
struct LinkOrigin {
    explicit LinkOrigin(std::string_view page) : page_rel(page) {
        const std::size_t slash = page.rfind('/');
        if (slash != std::string_view::npos) {
            folder = page.substr(0, slash);
            plain = is_plain_path(folder);
            for (std::size_t i = 0; i < folder.size(); ++i) {
                if (folder[i] == '/') {
                    component_starts.push_back(i + 1);
                }
            }
        }
    }
    // The number of folder components from `offset` (a component start) to the end.
    std::size_t components_from(std::size_t offset) const {
        std::size_t count = 1;
        for (const std::size_t start : component_starts) {
            count += start > offset ? 1 : 0;
        }
        return count;
    }
    std::string_view page_rel;
    std::string_view folder;                    // empty for a page in the docs root
    bool plain = true;                          // the folder needs no normalising
    std::vector<std::size_t> component_starts;  // where the folder's second, third... names begin
};

// Appends the link target from the origin page to to_rel, as relative_link gives it, with space,
// "(" and ")" percent-encoded so that the target stays one Markdown link target.
void append_link_target(std::string& out, const LinkOrigin& origin, std::string_view to_rel,
                        LinkIndex::TargetInfo to_info) {
    if (!origin.plain || !to_info.plain) {
        out += percent_encode_target(relative_link(origin.page_rel, to_rel));
        return;
    }
    // The leading components the folder and the target share, whole components only.
    const std::string_view folder = origin.folder;
    std::size_t i = 0;
    std::size_t shared = 0;
    while (i < folder.size() && i < to_rel.size() && folder[i] == to_rel[i]) {
        if (folder[i] == '/') {
            shared = i + 1;
        }
        ++i;
    }
    std::size_t folder_rest = shared;
    std::size_t to_rest = shared;
    if (i == folder.size() && !folder.empty() && (i == to_rel.size() || to_rel[i] == '/')) {
        folder_rest = folder.size();
        to_rest = std::min(i + 1, to_rel.size());
    } else if (i == to_rel.size() && i < folder.size() && folder[i] == '/') {
        folder_rest = i + 1;
        to_rest = to_rel.size();
    }
    const std::size_t start = out.size();
    if (folder_rest < folder.size()) {
        // "..", "../..", ... without one append per level.
        const std::size_t ups = origin.components_from(folder_rest);
        out.resize(out.size() + 3 * ups - 1, '/');
        for (std::size_t up = 0; up < ups; ++up) {
            out[start + 3 * up] = '.';
            out[start + 3 * up + 1] = '.';
        }
    }
    if (to_rest < to_rel.size()) {
        if (out.size() != start) {
            out += '/';
        }
        const std::string_view rest = to_rel.substr(to_rest);
        if (to_info.special) {
            out += percent_encode_target(rest);
        } else {
            out += rest;
        }
    }
    if (out.size() == start) {
        out += '.';
    }
}

// The page a link target names, or null when the target names no known page.
const LinkIndex::Target* link_page(std::string_view text, const LinkIndex::Span& span,
                                   LinkIndex& index) {
    const std::string_view target = text.substr(span.begin, span.end - span.begin);
    if (target.starts_with("/")) {
        return nullptr;
    }
    for (std::size_t colon = target.find(':'); colon != std::string_view::npos;
         colon = target.find(':', colon + 1)) {
        if (target.substr(colon + 1, 2) == "//") {
            return nullptr;
        }
    }
    const LinkIndex::Target* found = nullptr;
    std::string decoded;
    std::string_view stem;
    if (span.escaped) {
        decoded = support::url_unquote(target);
        stem = decoded;
        if (const std::size_t slash = stem.rfind('/'); slash != std::string_view::npos) {
            stem.remove_prefix(slash + 1);
        }
        // The target ends in the literal ".md", which no percent escape can reach.
        stem.remove_suffix(MD_SUFFIX.size());
        found = index.find(stem);
    } else {
        stem = text.substr(span.stem_begin, span.end - MD_SUFFIX.size() - span.stem_begin);
        found = index.find(stem, span.hash);
    }
    if (found == nullptr || found->path.empty()) {
        found = index.find_lower(support::lower(stem));
    }
    return found == nullptr || found->path.empty() ? nullptr : found;
}

}  // namespace

// The page's text with its links repaired, or none when no link changed (the text is then
// neither copied nor compared).
std::optional<std::string> rewrite_links(std::string_view text, std::string_view page_rel,
                                         LinkIndex& index) {
    std::optional<std::string> result;
    std::size_t copied = 0;  // the text before this offset is in the result
    const LinkOrigin origin(page_rel);
    std::string new_target;
    // First every link target of the page, with the lookups started; then each one resolved.
    auto& spans = index.spans;
    spans.clear();
    bool in_fence = false;
    // Every link starts with "[" and most lines have none: the next "[" of the text is found
    // once for all the lines before it.
    std::size_t next_bracket = text.find('[');
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = line_length(text, pos);
        const std::string_view line = text.substr(pos, length);
        const std::size_t line_start = pos;
        pos += length;
        const std::size_t bracket = next_bracket;  // in this line when below pos (npos is not)
        if (bracket < pos) {
            next_bracket = text.find('[', pos);
        }
        if (is_fence_line(line)) {
            in_fence = !in_fence;
            continue;
        }
        if (in_fence || bracket >= pos) {
            continue;
        }
        LinkScanner scanner(line);
        for (auto link = scanner.next(bracket - line_start); link; link = scanner.next(link->end)) {
            const std::size_t begin = line_start + link->target_begin;
            const std::size_t end = line_start + link->target_end;
            const std::string_view target = line.substr(link->target_begin, end - begin);
            LinkIndex::Span span{begin, end, begin, 0, target.find('%') != std::string_view::npos};
            if (!span.escaped) {
                if (const std::size_t slash = target.rfind('/'); slash != std::string_view::npos) {
                    span.stem_begin = begin + slash + 1;
                }
                span.hash = StringHash{}(
                    text.substr(span.stem_begin, end - MD_SUFFIX.size() - span.stem_begin));
                index.prefetch_cell(span.hash);
            }
            spans.push_back(span);
        }
    }
    // Only the target of a link changes; head and tail stay as they are.
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i + AHEAD < spans.size() && !spans[i + AHEAD].escaped) {
            index.prefetch_page(spans[i + AHEAD].hash);
        }
        const std::size_t target_begin = spans[i].begin;
        const std::size_t target_end = spans[i].end;
        const std::string_view target = text.substr(target_begin, target_end - target_begin);
        const LinkIndex::Target* page = link_page(text, spans[i], index);
        if (page == nullptr) {
            continue;
        }
        new_target.clear();
        append_link_target(new_target, origin, page->path, page->info);
        if (new_target != target) {
            if (!result) {
                result.emplace();
                result->reserve(text.size() + 64);
            }
            result->append(text.substr(copied, target_begin - copied));
            *result += new_target;
            copied = target_end;
        }
    }
    if (result) {
        result->append(text.substr(copied));
    }
    return result;
}

const support::Regex& LINK_RE = link_re();
const support::Regex& FENCE_RE = fence_re();

}  // namespace quillmere::be::page_atlas::detail
