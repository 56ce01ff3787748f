#include "src/be/updater/citation_ledger.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "src/be/updater/tree.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/probe_table.hpp"
#include "support/text.hpp"

namespace quillmere::be::updater::citation_ledger {

namespace {

using support::PY_SPACE;
using support::PY_WORD;
constexpr std::size_t npos = std::string_view::npos;

// The least number of characters of a component name that is looked for in code spans.
constexpr std::size_t MIN_NAME_LEN = 3;

const support::Regex& link_re() {
    // [^)\s>#]: PY_SPACE's members inside a negated class.
    const std::string_view spaces = PY_SPACE.substr(1, PY_SPACE.size() - 2);
    static const support::Regex regex("\\[[^\\]]*\\]\\(" + std::string(PY_SPACE) + "*<?([^)" +
                                      std::string(spaces) + ">#]+\\.md)(?:#[^)]*)?>?" +
                                      std::string(PY_SPACE) + "*\\)");
    return regex;
}

const support::Regex& bare_md_re() {
    static const support::Regex regex("(?<![\\p{L}\\p{N}_/])([A-Za-z0-9_\\-]+)\\.md(?=" +
                                      std::string(support::PY_NOT_WORD) + "|\\z)");
    return regex;
}

const support::Regex& id_re() {
    static const support::Regex regex("[\\p{L}\\p{N}_./\\-]+::[\\p{L}\\p{N}_.$<>-]+");
    return regex;
}

const support::Regex& code_re() {
    static const support::Regex regex("`([^`\\n]{2,120})`");
    return regex;
}

const support::Regex& word_re() {
    static const support::Regex regex("[A-Za-z_]" + std::string(PY_WORD) + "*");
    return regex;
}

// ---- Character classes ----

using AsciiTable = std::array<bool, 128>;

constexpr AsciiTable ascii_table(std::string_view members, bool with_word) {
    AsciiTable table{};
    for (int c = 0; c < 128; ++c) {
        table[c] = with_word && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '_');
    }
    for (const char c : members) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}

constexpr AsciiTable WORD = ascii_table("", true);
// The bare file name's stem: ASCII letters, digits, "_" and "-".
constexpr AsciiTable STEM = ascii_table("-", true);
// A component id's path part and name part (besides word characters of any script).
constexpr AsciiTable ID_PATH = ascii_table("./-", true);
constexpr AsciiTable ID_NAME = ascii_table(".$<>-", true);
// The characters a link target may not hold besides white space.
constexpr AsciiTable TARGET_STOP = ascii_table(")>#", false);

// A character class of the patterns: its ASCII members, and whether it takes every non-ASCII
// word character too.
struct CharClass {
    const AsciiTable& ascii;
    bool non_ascii_words;

    bool contains(char32_t c) const {
        return c < 0x80 ? ascii[c] : non_ascii_words && support::is_word(c);
    }
};

constexpr CharClass ID_PATH_CLASS{ID_PATH, true};
constexpr CharClass ID_NAME_CLASS{ID_NAME, true};
constexpr CharClass WORD_CLASS{WORD, true};

// The class member starting at `pos`: its length in bytes, 0 when the character is no member.
std::size_t member_at(std::string_view text, std::size_t pos, const CharClass& cls) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return cls.ascii[lead] ? 1 : 0;
    }
    const support::CodePoint c = support::code_point_at(text, pos);
    return cls.contains(c.value) ? c.length : 0;
}

// Where the run of class members that starts at `pos` ends.
std::size_t run_end(std::string_view text, std::size_t pos, const CharClass& cls) {
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {
            if (!cls.ascii[lead]) {
                break;
            }
            ++pos;
            continue;
        }
        const std::size_t length = member_at(text, pos, cls);
        if (length == 0) {
            break;
        }
        pos += length;
    }
    return pos;
}

// Where the run of class members that ends at `pos` begins, going back no further than `floor`.
std::size_t run_begin(std::string_view text, std::size_t pos, std::size_t floor,
                      const CharClass& cls) {
    while (pos > floor) {
        const auto last = static_cast<unsigned char>(text[pos - 1]);
        if (last < 0x80) {
            if (!cls.ascii[last]) {
                break;
            }
            --pos;
            continue;
        }
        const support::CodePoint c = support::code_point_before(text, pos);
        if (!cls.contains(c.value) || pos - c.length < floor) {
            break;
        }
        pos -= c.length;
    }
    return pos;
}

bool word_at(std::string_view text, std::size_t pos) {
    return member_at(text, pos, WORD_CLASS) != 0;
}

// ---- Link targets (LINK_RE) ----

// The first position at or after a growing `from` that holds `c`, each byte looked at once.
class NextByte {
public:
    NextByte(std::string_view text, char c) : text_(text), c_(c) {}
    std::size_t next(std::size_t from) {
        if (!(asked_ && from >= from_ && (found_ == npos || found_ >= from))) {
            asked_ = true;
            from_ = from;
            found_ = text_.find(c_, from);
        }
        return found_;
    }

private:
    std::string_view text_;
    char c_;
    bool asked_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = npos;
};

// Ends of link-target runs (no ")", ">", "#" or white space). Attempts move forward, and a start
// inside the last run ends where that run ends, so each run is walked once.
class TargetRuns {
public:
    explicit TargetRuns(std::string_view text) : text_(text) {}
    std::size_t end_from(std::size_t start) {
        if (start >= begin_ && start <= end_ && end_ != npos) {
            return end_;
        }
        std::size_t pos = start;
        while (pos < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos]);
            if (c < 0x80) {
                if (TARGET_STOP[c] || support::ASCII_SPACE[c]) {
                    break;
                }
                ++pos;
            } else {
                if (support::wide_space_at(text_, pos) != 0) {
                    break;
                }
                pos += support::code_point_at(text_, pos).length;
            }
        }
        begin_ = start;
        end_ = pos;
        return pos;
    }

private:
    std::string_view text_;
    std::size_t begin_ = 0;
    std::size_t end_ = npos;
};

struct LinkScan {
    std::string_view text;
    TargetRuns runs{text};
    NextByte close_paren{text, ')'};

    // The match end of a link whose target starts at `start`, and the target's end; npos when
    // the rest of the pattern fails. Only the longest target can be followed by what the pattern
    // asks after it, since every shorter one is followed by another target character.
    std::pair<std::size_t, std::size_t> tail(std::size_t start) {
        const std::size_t target_end = runs.end_from(start);
        if (target_end - start < 4 || text.substr(target_end - 3, 3) != ".md") {
            return {npos, npos};
        }
        std::size_t pos = target_end;
        if (pos < text.size() && text[pos] == '#') {
            const std::size_t close = close_paren.next(pos + 1);
            return {close == npos ? npos : close + 1, target_end};
        }
        if (pos < text.size() && text[pos] == '>') {
            ++pos;
        }
        pos = support::skip_spaces(text, pos);
        if (pos < text.size() && text[pos] == ')') {
            return {pos + 1, target_end};
        }
        return {npos, npos};
    }
};

// Every LINK_RE match's target, left to right. A match starts at a "[" whose first following
// "]" is followed by "(": so each "](" decides at once for all the "[" between the "]" before
// it and itself. Without `bracketed` the "[" is not asked for: the match starts at the "](".
template <class Visit>
void scan_link_targets(std::string_view text, Visit&& visit, bool bracketed = true) {
    LinkScan scan{text};
    std::size_t resume = 0;
    for (std::size_t close = text.find("](", resume); close != npos;
         close = text.find("](", close)) {
        std::size_t after_previous = resume;
        if (bracketed && close > resume) {
            const void* previous = ::memrchr(text.data() + resume, ']', close - resume);
            if (previous != nullptr) {
                after_previous =
                    static_cast<std::size_t>(static_cast<const char*>(previous) - text.data()) + 1;
            }
        }
        if (bracketed &&
            (after_previous >= close ||
             std::memchr(text.data() + after_previous, '[', close - after_previous) == nullptr)) {
            ++close;
            continue;
        }
        const std::size_t open = support::skip_spaces(text, close + 2);
        // "<" is optional and taken first; without it, it is the target's first character.
        std::size_t target_start = open;
        auto [end, target_end] = std::pair{npos, npos};
        if (open < text.size() && text[open] == '<') {
            target_start = open + 1;
            std::tie(end, target_end) = scan.tail(target_start);
        }
        if (end == npos) {
            target_start = open;
            std::tie(end, target_end) = scan.tail(target_start);
        }
        if (end == npos) {
            ++close;
            continue;
        }
        visit(text.substr(target_start, target_end - target_start));
        resume = end;
        close = end;
    }
}

}  // namespace

// The page a link target names: its file name less ".md", or the whole file name when only dots
// stand before ".md".
std::string_view detail::link_stem(std::string_view target) {
    const std::size_t slash = target.rfind('/');
    const std::string_view name = slash == npos ? target : target.substr(slash + 1);
    const std::string_view base = name.substr(0, name.size() - 3);
    return base.find_first_not_of('.') == npos ? name : base;
}

namespace {

// ---- Bare file names (BARE_MD_RE) ----

// Every BARE_MD_RE match's stem. A match ends at ".md" followed by a non-word character; its
// stem is the longest run of stem characters before that ".md" whose first character is not
// preceded by a word character or "/" (inside the run, only a "-" lets a stem start).
template <class Visit>
void scan_bare_names(std::string_view text, Visit&& visit) {
    static constexpr CharClass STEM_CLASS{STEM, false};
    std::size_t resume = 0;
    for (std::size_t dot = text.find(".md"); dot != npos; dot = text.find(".md", dot)) {
        const std::size_t after = dot + 3;
        if (after < text.size() && word_at(text, after)) {
            ++dot;
            continue;
        }
        std::size_t start = run_begin(text, dot, resume, STEM_CLASS);
        for (; start < dot; ++start) {
            if (start == 0) {
                break;
            }
            const char32_t before = support::code_point_before(text, start).value;
            if (before != '/' && !support::is_word(before)) {
                break;
            }
        }
        if (start >= dot) {
            ++dot;
            continue;
        }
        visit(text.substr(start, dot - start));
        resume = after;
        dot = after;
    }
}

// ---- Component ids (ID_RE) ----

// Every ID_RE match. Path characters cannot be ":", so a match is the whole run of path
// characters before a "::" and the run of name characters after it.
template <class Visit>
void scan_ids(std::string_view text, Visit&& visit) {
    std::size_t resume = 0;
    for (std::size_t colons = text.find("::"); colons != npos; colons = text.find("::", colons)) {
        const std::size_t name_end = run_end(text, colons + 2, ID_NAME_CLASS);
        const std::size_t start =
            name_end > colons + 2 ? run_begin(text, colons, resume, ID_PATH_CLASS) : colons;
        if (start == colons) {
            ++colons;
            continue;
        }
        visit(text.substr(start, name_end - start));
        resume = name_end;
        colons = name_end;
    }
}

// ---- Code spans (CODE_RE) and identifiers (WORD_RE) ----

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

// Every CODE_RE match's text: a backtick, 2 to 120 characters that are neither a backtick nor a
// line end, a backtick. A failed start leaves nothing to try before the run's end.
template <class Visit>
void scan_code_spans(std::string_view text, Visit&& visit) {
    std::size_t open = text.find('`');
    while (open != npos) {
        // The span ends at the next backtick, unless a line end comes first.
        std::size_t close = text.find('`', open + 1);
        const void* line_end = std::memchr(text.data() + open + 1, '\n',
                                           (close == npos ? text.size() : close) - open - 1);
        if (line_end != nullptr) {
            close = static_cast<std::size_t>(static_cast<const char*>(line_end) - text.data());
        } else if (close == npos) {
            return;
        }
        const std::string_view inside = text.substr(open + 1, close - open - 1);
        if (text[close] == '`' && inside.size() >= 2 && inside.size() <= 480) {
            const std::size_t length = code_points(inside);
            if (length >= 2 && length <= 120) {
                visit(inside);
                open = text.find('`', close + 1);
                continue;
            }
        }
        open = text.find('`', close);
    }
}

// Every WORD_RE match in a short text.
template <class Visit>
void scan_identifiers(std::string_view text, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80 && WORD[c] && !(c >= '0' && c <= '9')) {
            const std::size_t end = run_end(text, pos + 1, WORD_CLASS);
            visit(text.substr(pos, end - pos));
            pos = end;
        } else {
            pos += c < 0x80 ? 1 : support::code_point_at(text, pos).length;
        }
    }
}

// Appends members to an object whose keys are known to be new, without the linear key search of
// an ordered object.
Json::object_t::Container& members_of(Json& object) {
    return static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
}

[[noreturn]] void refuse_shape(const std::string& what, const Json& value) {
    throw support::TypeError(what + " must be a " + (what == "page references" ? "dict" : "list") +
                             ", not " + support::py_type_name(value));
}

}  // namespace

namespace detail {
const support::Regex& LINK_RE = link_re();
const support::Regex& BARE_MD_RE = bare_md_re();
const support::Regex& ID_RE = id_re();
const support::Regex& CODE_RE = code_re();
const support::Regex& WORD_RE = word_re();

namespace {
template <class Scan>
std::vector<std::string_view> collect(std::string_view text, Scan scan) {
    std::vector<std::string_view> found;
    scan(text, [&](std::string_view item) { found.push_back(item); });
    return found;
}
}  // namespace

std::vector<std::string_view> link_targets(std::string_view text) {
    return collect(text, [](std::string_view t, auto&& visit) { scan_link_targets(t, visit); });
}
std::vector<std::string_view> paren_link_targets(std::string_view text) {
    return collect(text,
                   [](std::string_view t, auto&& visit) { scan_link_targets(t, visit, false); });
}
std::vector<std::string_view> bare_page_names(std::string_view text) {
    return collect(text, [](std::string_view t, auto&& visit) { scan_bare_names(t, visit); });
}
std::vector<std::string_view> component_ids(std::string_view text) {
    return collect(text, [](std::string_view t, auto&& visit) { scan_ids(t, visit); });
}
std::vector<std::string_view> code_spans(std::string_view text) {
    return collect(text, [](std::string_view t, auto&& visit) { scan_code_spans(t, visit); });
}
std::vector<std::string_view> identifiers(std::string_view text) {
    return collect(text, [](std::string_view t, auto&& visit) { scan_identifiers(t, visit); });
}
}  // namespace detail

KnownSet::KnownSet(std::initializer_list<std::string_view> texts) {
    reserve(texts.size());
    for (const std::string_view text : texts) {
        insert(text);
    }
}

namespace {

// Texts per batch whose slots (and then texts) are fetched together.
constexpr std::size_t BATCH = 16;

std::size_t hash_of(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

// Whether two texts of `length` bytes each are equal, compared in place: the texts are short,
// and a call to memcmp costs more than the comparison.
bool same_bytes(const char* left, const char* right, std::size_t length) {
    std::size_t pos = 0;
    for (; pos + 8 <= length; pos += 8) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, left + pos, 8);
        std::memcpy(&b, right + pos, 8);
        if (a != b) {
            return false;
        }
    }
    for (; pos < length; ++pos) {
        if (left[pos] != right[pos]) {
            return false;
        }
    }
    return true;
}

// The slot's tag: the hash's high half, never 0 (0 marks a free slot).
std::uint32_t tag_of(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32) | 1U;
}

}  // namespace

void KnownSet::reserve(std::size_t count) {
    const std::size_t capacity = support::probe_table_capacity(count);
    if (capacity > slots_.size()) {
        support::regrow_probe_table(
            slots_, capacity, [](const Slot& slot) { return slot.tag != 0; },
            [this](const Slot& slot) { return hash_of(text_of(slot)); });
    }
}

std::size_t KnownSet::slot_of(std::size_t hash, std::string_view text) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tag_of(hash);
    std::size_t slot = hash & mask;
    while (slots_[slot].tag != 0 &&
           (slots_[slot].tag != tag || slots_[slot].length != text.size() ||
            !same_bytes(arena_.data() + slots_[slot].offset, text.data(), text.size()))) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

bool KnownSet::insert_hashed(std::size_t hash, std::string_view text) {
    Slot& slot = slots_[slot_of(hash, text)];
    if (slot.tag != 0) {
        return false;
    }
    if (text.size() > UINT32_MAX) {
        throw support::ValueError("a known text of more than 4 GiB");
    }
    slot = Slot{tag_of(hash), static_cast<std::uint32_t>(text.size()), arena_.size()};
    arena_.append(text);
    ++size_;
    return true;
}

bool KnownSet::insert(std::string_view text) {
    if (2 * (size_ + 1) > slots_.size()) {
        reserve(2 * (size_ + 1));  // doubles the table
    }
    return insert_hashed(hash_of(text), text);
}

void KnownSet::insert_all(const std::vector<std::string_view>& texts) {
    reserve(size_ + texts.size());
    std::size_t bytes = arena_.size();
    for (const std::string_view text : texts) {
        bytes += text.size();
    }
    arena_.reserve(bytes);
    const std::size_t mask = slots_.size() - 1;
    std::array<std::size_t, BATCH> hashes{};
    for (std::size_t start = 0; start < texts.size(); start += BATCH) {
        const std::size_t count = std::min(BATCH, texts.size() - start);
        for (std::size_t i = 0; i < count; ++i) {
            hashes[i] = hash_of(texts[start + i]);
            __builtin_prefetch(&slots_[hashes[i] & mask], 1);
        }
        for (std::size_t i = 0; i < count; ++i) {
            insert_hashed(hashes[i], texts[start + i]);
        }
    }
}

bool KnownSet::contains(std::string_view text) const {
    return !slots_.empty() && slots_[slot_of(hash_of(text), text)].tag != 0;
}

void KnownSet::keep_known(std::vector<std::string_view>& texts) const {
    std::vector<Hashed> hashed;
    hashed.reserve(texts.size());
    for (const std::string_view text : texts) {
        hashed.push_back({text, hash_of(text)});
    }
    keep_known(hashed);
    texts.clear();
    for (const Hashed& item : hashed) {
        texts.push_back(item.text);
    }
}

void KnownSet::keep_known(std::vector<Hashed>& texts) const {
    if (slots_.empty()) {
        texts.clear();
        return;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t kept = 0;
    for (std::size_t start = 0; start < texts.size(); start += BATCH) {
        const std::size_t count = std::min(BATCH, texts.size() - start);
        // Three rounds over the batch: fetch each home slot, then the text of each home slot
        // whose tag fits, then compare; each round's misses overlap instead of queueing.
        for (std::size_t i = start; i < start + count; ++i) {
            __builtin_prefetch(&slots_[texts[i].hash & mask]);
        }
        for (std::size_t i = start; i < start + count; ++i) {
            const Slot& home = slots_[texts[i].hash & mask];
            if (home.tag == tag_of(texts[i].hash)) {
                __builtin_prefetch(arena_.data() + home.offset);
            }
        }
        for (std::size_t i = start; i < start + count; ++i) {
            const Hashed item = texts[i];
            if (slots_[slot_of(item.hash, item.text)].tag != 0) {
                texts[kept++] = item;
            }
        }
    }
    texts.resize(kept);
}

std::string index_path(const std::string& docs_dir) {
    return support::join({docs_dir, page_atlas::TEMP_DIR, INDEX_FILENAME});
}

namespace {

// Byte order, as std::string_view compares, eight bytes at a time: sorting a page's items
// compares mostly short texts with long common prefixes.
struct BytesLess {
    bool operator()(std::string_view left, std::string_view right) const;
};

inline bool BytesLess::operator()(std::string_view left, std::string_view right) const {
    const std::size_t common = std::min(left.size(), right.size());
    std::size_t pos = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; pos + 8 <= common; pos += 8) {
            std::uint64_t a = 0;
            std::uint64_t b = 0;
            std::memcpy(&a, left.data() + pos, 8);
            std::memcpy(&b, right.data() + pos, 8);
            if (a != b) {
                return __builtin_bswap64(a) < __builtin_bswap64(b);
            }
        }
    }
    for (; pos < common; ++pos) {
        if (left[pos] != right[pos]) {
            return static_cast<unsigned char>(left[pos]) < static_cast<unsigned char>(right[pos]);
        }
    }
    return left.size() < right.size();
}

// The distinct texts of a list, each with its hash. One table serves every list of a build: a
// slot counts as taken only when it carries the current list's stamp, so nothing is cleared.
class Distinct {
public:
    void take(const std::vector<std::string_view>& texts, std::vector<KnownSet::Hashed>& out) {
        out.clear();
        std::size_t capacity = slots_.empty() ? 64 : slots_.size();
        while (capacity < 2 * texts.size()) {
            capacity *= 2;
        }
        if (capacity != slots_.size() || stamp_ == UINT32_MAX) {
            slots_.assign(capacity, Slot{});
            stamp_ = 0;
        }
        ++stamp_;
        const std::size_t mask = slots_.size() - 1;
        for (const std::string_view text : texts) {
            const std::size_t hash = hash_of(text);
            std::size_t slot = hash & mask;
            while (slots_[slot].stamp == stamp_ &&
                   (slots_[slot].hash != hash || slots_[slot].text.size() != text.size() ||
                    !same_bytes(slots_[slot].text.data(), text.data(), text.size()))) {
                slot = (slot + 1) & mask;
            }
            if (slots_[slot].stamp != stamp_) {
                slots_[slot] = Slot{stamp_, hash, text};
                out.push_back({text, hash});
            }
        }
    }

private:
    struct Slot {
        std::uint32_t stamp = 0;
        std::size_t hash = 0;
        std::string_view text = {};
    };
    std::vector<Slot> slots_;
    std::uint32_t stamp_ = 0;
};

// A text with the eight bytes that follow its list's common prefix, as a number that orders as
// the bytes do.
struct Keyed {
    std::uint64_t key;
    std::string_view text;
};

// The eight bytes of `text` from `pos` (zeros past its end), first byte highest.
std::uint64_t key_at(std::string_view text, std::size_t pos) {
    std::uint64_t key = 0;
    const std::size_t count = std::min<std::size_t>(8, text.size() - pos);
    for (std::size_t i = 0; i < count; ++i) {
        key |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[pos + i]))
               << (56 - 8 * i);
    }
    return key;
}

// Sorts texts in byte order. A page's items share long prefixes (a folder, "src/"): past the
// prefix that all of them share, the next eight bytes decide most comparisons as one number,
// and only equal numbers compare the texts.
void sort_bytes(std::vector<std::string_view>& items, std::vector<Keyed>& keyed) {
    if (items.size() < 2) {
        return;
    }
    std::size_t common = items.front().size();
    for (const std::string_view item : items) {
        common = std::min(common, item.size());
        std::size_t pos = 0;
        while (pos < common && item[pos] == items.front()[pos]) {
            ++pos;
        }
        common = pos;
    }
    keyed.clear();
    for (const std::string_view item : items) {
        keyed.push_back({key_at(item, common), item});
    }
    std::sort(keyed.begin(), keyed.end(), [common](const Keyed& left, const Keyed& right) {
        if (left.key != right.key) {
            return left.key < right.key;
        }
        return BytesLess{}(left.text.substr(common), right.text.substr(common));
    });
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i] = keyed[i].text;
    }
}

// The items one page names before they are checked against the known sets; a build reuses them
// from page to page.
struct Candidates {
    std::vector<std::string_view> links;
    std::vector<std::string_view> bare_names;
    std::vector<std::string_view> ids;
    std::vector<std::string_view> words;
    Distinct distinct;
    std::vector<KnownSet::Hashed> checked;
    std::vector<Keyed> keyed;
};

// The distinct items, sorted, as a JSON list.
Json sorted_list(std::vector<std::string_view>& items, std::vector<Keyed>& keyed) {
    // The items are distinct already.
    sort_bytes(items, keyed);
    Json list = Json::array();
    auto& elements = list.get_ref<Json::array_t&>();
    elements.reserve(items.size());
    for (const std::string_view item : items) {
        elements.emplace_back(item);
    }
    return list;
}

// Keeps the distinct items that `known` holds, in the order first found.
void keep_known(std::vector<std::string_view>& items, const KnownSet& known, Candidates& found) {
    found.distinct.take(items, found.checked);
    known.keep_known(found.checked);
    items.clear();
    for (const KnownSet::Hashed& item : found.checked) {
        items.push_back(item.text);
    }
}

Json references_of(std::string_view text, const KnownSet& known_ids, const KnownSet& known_names,
                   const KnownSet& known_pages, Candidates& found) {
    // Every match is gathered first; the known sets are asked once per distinct match, in
    // batches, and only what is kept gets sorted.
    found.links.clear();
    found.bare_names.clear();
    found.ids.clear();
    found.words.clear();
    scan_link_targets(
        text, [&](std::string_view target) { found.links.push_back(detail::link_stem(target)); });
    scan_bare_names(text, [&](std::string_view stem) { found.bare_names.push_back(stem); });
    scan_ids(text, [&](std::string_view id) { found.ids.push_back(id); });
    scan_code_spans(text, [&](std::string_view span) {
        scan_identifiers(span, [&](std::string_view word) {
            // A shorter word has fewer characters than any known name.
            if (word.size() >= MIN_NAME_LEN) {
                found.words.push_back(word);
            }
        });
    });
    keep_known(found.bare_names, known_pages, found);
    keep_known(found.ids, known_ids, found);
    keep_known(found.words, known_names, found);
    found.links.insert(found.links.end(), found.bare_names.begin(), found.bare_names.end());
    found.distinct.take(found.links, found.checked);
    found.links.clear();
    for (const KnownSet::Hashed& item : found.checked) {
        found.links.push_back(item.text);
    }
    Json references = Json::object();
    auto& members = members_of(references);
    members.reserve(3);
    members.emplace_back("links", sorted_list(found.links, found.keyed));
    members.emplace_back("ids", sorted_list(found.ids, found.keyed));
    members.emplace_back("names", sorted_list(found.words, found.keyed));
    return references;
}

}  // namespace

Json extract_references(std::string_view text, const KnownSet& known_ids,
                        const KnownSet& known_names, const KnownSet& known_pages) {
    Candidates found;
    return references_of(text, known_ids, known_names, known_pages, found);
}

Json build_citation_ledger(const std::string& docs_dir, const ComponentGraph& graph,
                           const Json* unit_outline) {
    // Views of the graph's ids and names: the graph outlives the build.
    std::vector<std::string_view> ids;
    std::vector<std::string_view> names;
    ids.reserve(graph.size());
    names.reserve(graph.size());
    for (const auto& [component_id, node] : graph) {
        ids.push_back(component_id);
        if (node.name && node.name->size() >= MIN_NAME_LEN &&
            support::cp_len(*node.name) >= MIN_NAME_LEN) {
            names.push_back(*node.name);
        }
    }
    KnownSet known_ids;
    KnownSet known_names;
    known_ids.insert_all(ids);
    known_names.insert_all(names);
    const page_atlas::StemMap pages = page_atlas::list_doc_files(docs_dir, unit_outline);
    KnownSet known_pages;
    std::vector<std::string> module_names;  // kept alive for the views in known_pages
    for (const auto& [stem, path] : pages) {
        known_pages.insert(stem);
    }
    if (unit_outline != nullptr) {
        tree::iter_nodes(*unit_outline, [&](const tree::ModulePath& path, const Json&) {
            module_names.push_back(path.back());
        });
        for (const std::string& name : module_names) {
            known_pages.insert(name);
        }
    }

    std::vector<const page_atlas::StemMap::Entry*> ordered;
    ordered.reserve(pages.size());
    for (const auto& entry : pages) {
        ordered.push_back(&entry);
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* left, const auto* right) { return left->first < right->first; });

    Json index = Json::object();
    auto& members = members_of(index);
    // Reserved up front: a regrown vector of (const key, value) pairs copies every page's
    // references, since the const key cannot be moved.
    members.reserve(ordered.size());
    Candidates found;
    for (const auto* entry : ordered) {
        std::string text;
        try {
            text = support::read_text(support::join(docs_dir, entry->second));
        } catch (const support::OSError&) {
            continue;  // a page that vanished or cannot be read is not indexed
        }
        members.emplace_back(entry->first,
                             references_of(text, known_ids, known_names, known_pages, found));
    }
    return index;
}

std::string save_citation_ledger(const Json& index, const std::string& docs_dir) {
    const std::string path = index_path(docs_dir);
    support::make_dirs(support::dirname(path));
    support::atomic_write(
        path, support::dumps(index, {.indent = 2, .ensure_ascii = false, .sort_keys = true}));
    return path;
}

std::optional<Json> load_citation_ledger(const std::string& docs_dir) {
    const std::string path = index_path(docs_dir);
    if (!support::exists(path)) {
        return std::nullopt;
    }
    return support::load_file(path, {.refuse_bom = true});
}

const std::set<std::string>* Inverse::find(const std::string& key) const {
    const auto found = index.find(key);
    return found == index.end() ? nullptr : &entries[found->second].second;
}

Inverse inverse(const Json& index) {
    if (!index.is_object()) {
        refuse_shape("page references", index);
    }
    Inverse result;
    for (const auto& [page, references] : index.items()) {
        if (!references.is_object()) {
            refuse_shape("page references", references);
        }
        for (const char* kind : {"links", "ids", "names"}) {
            const auto listed = references.find(kind);
            if (listed == references.end()) {
                continue;
            }
            if (!listed->is_array()) {
                refuse_shape(kind, *listed);
            }
            for (const Json& item : *listed) {
                if (!item.is_string()) {
                    throw support::TypeError("referenced text must be str, not " +
                                             support::py_type_name(item));
                }
                const std::string& key = item.get_ref<const std::string&>();
                const auto [slot, inserted] = result.index.try_emplace(key, result.entries.size());
                if (inserted) {
                    result.entries.emplace_back(key, std::set<std::string>{});
                }
                result.entries[slot->second].second.insert(page);
            }
        }
    }
    return result;
}

std::set<std::string> unique_names_of(const ComponentGraph& graph,
                                      const std::vector<std::string>& ids) {
    // Only the names of the given ids are counted: the graph is still walked once, but a run
    // asks about a few thousand names, not the hundreds of thousands the graph holds.
    std::unordered_map<std::string_view, std::size_t> bearers;
    for (const std::string& id : ids) {
        const auto* node = graph.find(id);
        if (node != nullptr && node->name && support::cp_len(*node->name) >= MIN_BARE_NAME_LEN) {
            bearers.emplace(*node->name, 0);
        }
    }
    if (bearers.empty()) {
        return {};
    }
    for (const auto& [component_id, node] : graph) {
        if (node.name) {
            if (const auto counted = bearers.find(*node.name); counted != bearers.end()) {
                ++counted->second;
            }
        }
    }
    std::set<std::string> names;
    for (const auto& [name, count] : bearers) {
        if (count == 1) {
            names.emplace(name);
        }
    }
    return names;
}

std::set<std::string> names_of(const ComponentGraph& graph, const std::vector<std::string>& ids) {
    std::set<std::string> names;
    for (const std::string& id : ids) {
        const auto* node = graph.find(id);
        if (node != nullptr && node->name && support::cp_len(*node->name) >= MIN_NAME_LEN) {
            names.insert(*node->name);
        }
    }
    return names;
}

}  // namespace quillmere::be::updater::citation_ledger
