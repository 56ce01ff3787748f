#include "src/be/page_atlas.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::be::page_atlas {

namespace {

const std::string MD_SUFFIX = ".md";

bool ends_with_md(std::string_view name) {
    return name.ends_with(".md");
}

bool is_plain_path(std::string_view path);

// True when a docs-relative page path leaves the docs folder once normalised (an absolute path,
// or one that climbs above the root). Such a path comes from a module name that is not
// file-safe; no page operation may move, rewrite or remove a file there.
bool leaves_docs_folder(std::string_view page_rel) {
    if (is_plain_path(page_rel)) {
        return false;  // normalising leaves it as it is: relative, no ".." component
    }
    const std::string normal = support::normpath(page_rel);
    return support::isabs(normal) || normal == ".." || normal.starts_with("../");
}

void warn_outside(const std::string& page_rel, const std::string& docs_dir) {
    logger().warning("Skipping page path %s: it lies outside the docs folder %s", page_rel,
                     docs_dir);
}

// True when a real (link-free, absolute) location lies below the real docs folder.
bool lies_inside(const std::string& real_root, const std::string& location) {
    if (real_root == "/") {
        return location.size() > 1 && location.front() == '/';
    }
    return location.size() > real_root.size() + 1 && location.starts_with(real_root) &&
           location[real_root.size()] == '/';
}

// True when the entry at `path` (absolute, normalised, below `root`, the docs folder made
// absolute) really lies inside the docs folder. It does when no folder between the docs folder and
// the entry is a link, which one look per folder shows; otherwise the entry's folder is resolved
// and compared with the real docs folder. Renaming or removing a path acts on that entry, whatever
// a link at the entry itself points to.
bool entry_inside(const std::string& root, const std::string& path) {
    const std::size_t name_start = path.rfind('/');
    for (std::size_t slash = path.find('/', root.size() + 1);
         slash != std::string::npos && slash <= name_start; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) {
            return true;  // nothing there to lead out; the operation itself fails
        }
        if (S_ISLNK(info.st_mode)) {
            return lies_inside(support::realpath(root),
                               support::join(support::realpath(path.substr(0, name_start)),
                                             path.substr(name_start + 1)));
        }
    }
    return true;
}

// The real location of pages, for reading and rewriting them through any links: each folder is
// resolved once for all its pages.
class RealPages {
public:
    explicit RealPages(const std::string& docs_dir)
        : docs_dir_(&docs_dir), root_(support::realpath(docs_dir)) {}
    const std::string& root() const { return root_; }

    // Where a docs-relative page path leads once its folders are resolved; the page itself may
    // still be a link (see read).
    std::string page(const std::string& page_rel) {
        const std::size_t slash = page_rel.rfind('/');
        if (slash == std::string::npos) {
            return support::join(root_, page_rel);
        }
        return support::join(folder(page_rel.substr(0, slash)), page_rel.substr(slash + 1));
    }

    // The real place of a docs-relative folder. Folders are resolved from the top down, each from
    // its parent's real place: one look at the folder itself, unless it is a link.
    const std::string& folder(const std::string& folder_rel) {
        std::vector<std::string> pending;  // the folders to resolve, the deepest first
        std::string real = root_;
        for (std::string rel = folder_rel; !rel.empty();) {
            const auto found = folders_.find(rel);
            if (found != folders_.end()) {
                real = found->second;
                break;
            }
            const std::size_t slash = rel.rfind('/');
            std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
            pending.push_back(std::move(rel));
            rel = std::move(parent);
        }
        for (auto rel = pending.rbegin(); rel != pending.rend(); ++rel) {
            const std::string name = support::basename(*rel);
            struct stat info {};
            if (name.empty() || name == "." || name == "..") {
                real = support::realpath(support::join(*docs_dir_, *rel));
            } else {
                real = support::join(real, name);
                if (::lstat(real.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
                    real = support::realpath(real);
                }
            }
            folders_.emplace(*rel, real);
        }
        return folders_.try_emplace(folder_rel, real).first->second;
    }

    // The text of the page at `location` (from page()), read without following a link there; a
    // page that is a link is read where the link leads, and `location` becomes that place. None
    // when that place lies outside the docs folder (nothing is read there).
    std::optional<std::string> read(std::string& location) {
        if (!lies_inside(root_, location)) {
            return std::nullopt;
        }
        try {
            return support::read_text(location, /*translate_newlines=*/true,
                                      /*follow_links=*/false);
        } catch (const support::OSError& error) {
            if (error.error_number() != ELOOP) {
                throw;
            }
        }
        location = support::realpath(location);
        if (!lies_inside(root_, location)) {
            return std::nullopt;
        }
        return support::read_text(location, /*translate_newlines=*/true, /*follow_links=*/false);
    }

private:
    const std::string* docs_dir_;
    std::string root_;
    std::unordered_map<std::string, std::string> folders_;
};

struct DirEntry {
    std::string name;
    bool is_dir = false;   // following a symbolic link
    bool is_link = false;  // the entry itself is a symbolic link
};

// The folder's entries in listing order; none when the folder cannot be listed.
std::optional<std::vector<DirEntry>> list_dir(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(folder.empty() ? "." : folder.c_str()),
                                               ::closedir);
    if (!handle) {
        return std::nullopt;
    }
    std::vector<DirEntry> entries;
    while (true) {
        errno = 0;
        const dirent* raw = ::readdir(handle.get());
        if (raw == nullptr) {
            if (errno != 0) {
                return std::nullopt;
            }
            break;
        }
        std::string name = raw->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        DirEntry entry{std::move(name)};
        unsigned char type = raw->d_type;
        const std::string full =
            type == DT_UNKNOWN || type == DT_LNK ? support::join(folder, entry.name) : "";
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::lstat(full.c_str(), &info) == 0) {
                type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
            }
        }
        if (type == DT_DIR) {
            entry.is_dir = true;
        } else if (type == DT_LNK) {
            entry.is_link = true;
            struct stat info {};
            entry.is_dir = ::stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The walk of the docs folders for one file name: top-down, depth-first, sub-folders in
// code-point order, hidden folders and TEMP_DIR never entered, linked folders never followed.
std::optional<std::string> search_docs_folders(const std::string& docs_dir,
                                               const std::string& file_name) {
    std::vector<std::string> stack{docs_dir};
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        const auto entries = list_dir(folder);
        if (!entries) {
            continue;
        }
        std::vector<const DirEntry*> sub_folders;
        bool found = false;
        for (const DirEntry& entry : *entries) {
            if (entry.is_dir) {
                if (!entry.name.starts_with(".") && entry.name != TEMP_DIR) {
                    sub_folders.push_back(&entry);
                }
            } else if (entry.name == file_name) {
                found = true;
            }
        }
        if (found) {
            return support::join(folder, file_name);
        }
        std::sort(
            sub_folders.begin(), sub_folders.end(),
            [](const DirEntry* left, const DirEntry* right) { return left->name < right->name; });
        for (auto it = sub_folders.rbegin(); it != sub_folders.rend(); ++it) {
            if (!(*it)->is_link) {
                stack.push_back(support::join(folder, (*it)->name));
            }
        }
    }
    return std::nullopt;
}

// The "/"-separated components of a page path that needs no normalising (relative, no empty,
// "." or ".." components); none for any other path.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty() || path.front() == '/') {
        return std::nullopt;
    }
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return std::nullopt;
        }
        parts.push_back(part);
        if (slash == std::string_view::npos) {
            return parts;
        }
        path.remove_prefix(slash + 1);
    }
}

std::vector<std::string_view> normal_components(const std::string& normal) {
    std::vector<std::string_view> parts;
    std::string_view rest = normal;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

std::string relative_from_components(const std::vector<std::string_view>& start_parts,
                                     const std::vector<std::string_view>& path_parts) {
    std::size_t common = 0;
    while (common < start_parts.size() && common < path_parts.size() &&
           start_parts[common] == path_parts[common]) {
        ++common;
    }
    std::string result;
    for (std::size_t i = common; i < start_parts.size(); ++i) {
        result += result.empty() ? ".." : "/..";
    }
    for (std::size_t i = common; i < path_parts.size(); ++i) {
        if (!result.empty()) {
            result += '/';
        }
        result += path_parts[i];
    }
    return result.empty() ? "." : result;
}

// Python's posixpath.relpath: both paths made absolute against the working directory, then the
// shared leading components dropped. Page paths never climb above the docs root, so the
// working directory is only consulted when one of them is absolute or starts with "..".
std::string python_relpath(std::string_view path, std::string_view start) {
    std::string normal_path = support::normpath(path);
    std::string normal_start = support::normpath(start);
    auto needs_cwd = [](const std::string& normal) {
        return support::isabs(normal) || normal == ".." || normal.starts_with("../");
    };
    if (needs_cwd(normal_path) || needs_cwd(normal_start)) {
        normal_path = support::abspath(path);
        normal_start = support::abspath(start);
    }
    return relative_from_components(normal_components(normal_start),
                                    normal_components(normal_path));
}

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

// Asks the processor to start loading the cache line at `address`. GCC 12 drops some
// __builtin_prefetch calls at -O2 and above, so x86 gets the instruction itself.
inline void prefetch(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
    __builtin_prefetch(address);
#endif
}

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

}  // namespace

namespace detail {
const support::Regex& LINK_RE = link_re();
const support::Regex& FENCE_RE = fence_re();
}  // namespace detail

const support::Logger& logger() {
    static const support::Logger& instance = support::get_logger("quillmere.src.be.page_atlas");
    return instance;
}

// ---- StemMap ----

StemMap::StemMap(std::initializer_list<Entry> entries) {
    for (const auto& [stem, path] : entries) {
        set(stem, path);
    }
}

const std::string* StemMap::find(std::string_view stem) const {
    const auto found = index_.find(stem);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

const std::string& StemMap::at(std::string_view stem) const {
    const std::string* path = find(stem);
    if (path == nullptr) {
        throw support::KeyError(support::py_repr(stem));
    }
    return *path;
}

void StemMap::set(const std::string& stem, const std::string& path) {
    const auto [found, added] = index_.try_emplace(stem, entries_.size());
    if (added) {
        entries_.emplace_back(stem, path);
    } else {
        entries_[found->second].second = path;
    }
}

bool StemMap::add_if_absent(const std::string& stem, const std::string& path) {
    const auto [found, added] = index_.try_emplace(stem, entries_.size());
    if (added) {
        entries_.emplace_back(stem, path);
    }
    return added;
}

// ---- Layouts and page paths ----

const std::string& normalize_layout(std::optional<std::string_view> layout) {
    return layout && *layout == LAYOUT_FLAT ? LAYOUT_FLAT : LAYOUT_HIERARCHICAL;
}

const std::string& config_layout(const config::Config& config) {
    return normalize_layout(config.layout);
}

std::string module_doc_relpath(const ModulePath& module_path,
                               std::optional<std::string_view> layout) {
    if (module_path.empty()) {
        return OVERVIEW_FILENAME;
    }
    const std::string file_name = module_path.back() + MD_SUFFIX;
    if (normalize_layout(layout) == LAYOUT_FLAT) {
        return file_name;
    }
    if (module_path.size() == 1) {
        return file_name;
    }
    // support::join of every name in turn, built in one string: a name starting with "/"
    // restarts the path there.
    std::size_t size = file_name.size();
    for (const std::string& name : module_path) {
        size += name.size() + 1;
    }
    std::string path;
    path.reserve(size);
    auto append = [&path](std::string_view part) {
        if (!part.empty() && part.front() == '/') {
            path.assign(part);
            return;
        }
        if (!path.empty() && path.back() != '/') {
            path += '/';
        }
        path += part;
    };
    path = module_path.front();
    for (std::size_t i = 1; i + 1 < module_path.size(); ++i) {
        append(module_path[i]);
    }
    append(file_name);
    return path;
}

std::string module_doc_file(std::string_view module_name,
                            const std::optional<ModulePath>& module_path,
                            std::optional<std::string_view> layout) {
    if (!module_path || module_path->empty()) {
        return std::string(module_name) + MD_SUFFIX;
    }
    return module_doc_relpath(*module_path, layout);
}

void iter_tree_paths(const Json& unit_outline,
                     const std::function<bool(const ModulePath& path)>& visit) {
    std::vector<std::pair<ModulePath, const Json*>> stack;
    stack.emplace_back(ModulePath{}, &unit_outline);
    while (!stack.empty()) {
        auto [prefix, level] = std::move(stack.back());
        stack.pop_back();
        if (!level->is_object()) {
            continue;
        }
        // One path per level: only its last name changes from key to key.
        ModulePath path = std::move(prefix);
        path.emplace_back();
        for (const auto& [name, entry] : level->items()) {
            path.back() = name;
            if (!visit(path)) {
                return;
            }
            if (entry.is_object()) {
                const auto children = entry.find("children");
                if (children != entry.end() && children->is_object()) {
                    stack.emplace_back(path, &*children);
                }
            }
        }
    }
}

std::vector<ModulePath> iter_tree_paths(const Json& unit_outline) {
    std::vector<ModulePath> paths;
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        paths.push_back(path);
        return true;
    });
    return paths;
}

StemMap doc_relpaths(const Json& unit_outline, std::optional<std::string_view> layout) {
    StemMap relpaths;
    relpaths.set(OVERVIEW_STEM, OVERVIEW_FILENAME);
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        if (!relpaths.contains(path.back())) {
            relpaths.set(path.back(), module_doc_relpath(path, layout));
        }
        return true;
    });
    return relpaths;
}

Json _load_json(const std::string& path) {
    try {
        return support::load_file(path, {.refuse_bom = true});
    } catch (const support::OSError&) {
        return nullptr;
    } catch (const support::ValueError&) {
        return nullptr;
    }
}

Json load_unit_outline(const std::string& docs_dir) {
    Json document = _load_json(support::join(docs_dir, UNIT_OUTLINE_FILENAME));
    if (!document.is_object()) {
        return Json::object();
    }
    return document;  // moved out, never copied: a tree can be large
}

const std::string& read_layout(const std::string& docs_dir) {
    const Json document = _load_json(support::join(docs_dir, METADATA_FILENAME));
    if (document.is_object()) {
        const auto info = document.find("generation_info");
        if (info != document.end() && info->is_object()) {
            const auto layout = info->find("layout");
            if (layout != info->end() && layout->is_string()) {
                for (const std::string& known : LAYOUTS) {
                    if (layout->get_ref<const std::string&>() == known) {
                        return known;
                    }
                }
            }
        }
    }
    return LAYOUT_FLAT;
}

const std::string& docs_layout(const std::string& docs_dir) {
    if (support::exists(support::join(docs_dir, METADATA_FILENAME))) {
        return read_layout(docs_dir);
    }
    return DEFAULT_LAYOUT;
}

// ---- Finding and listing pages ----

PlaceIndex tree_place_index(const Json& unit_outline) {
    PlaceIndex places;
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        if (!places.contains(path.back())) {
            places.emplace(path.back(), module_doc_relpath(path, LAYOUT_HIERARCHICAL));
        }
        return true;
    });
    return places;
}

namespace {

std::vector<std::string> candidates_from(std::string_view name,
                                         const std::optional<std::string>& nested) {
    std::vector<std::string> candidates;
    if (nested) {
        candidates.push_back(*nested);
    }
    std::string root = std::string(name) + MD_SUFFIX;
    if (std::find(candidates.begin(), candidates.end(), root) == candidates.end()) {
        candidates.push_back(std::move(root));
    }
    return candidates;
}

std::optional<std::string> first_existing(const std::string& docs_dir,
                                          const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        std::string path = support::normpath(support::join(docs_dir, candidate));
        if (support::is_file(path)) {
            return path;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> _candidate_relpaths(std::string_view name, const Json& unit_outline) {
    if (name == OVERVIEW_STEM) {
        return {OVERVIEW_FILENAME};
    }
    std::optional<std::string> nested;
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        if (path.back() == name) {
            nested = module_doc_relpath(path, LAYOUT_HIERARCHICAL);
            return false;
        }
        return true;
    });
    return candidates_from(name, nested);
}

std::vector<std::string> _candidate_relpaths(std::string_view name, const PlaceIndex& places) {
    if (name == OVERVIEW_STEM) {
        return {OVERVIEW_FILENAME};
    }
    std::optional<std::string> nested;
    if (const auto found = places.find(std::string(name)); found != places.end()) {
        nested = found->second;
    }
    return candidates_from(name, nested);
}

std::optional<std::string> find_doc(const std::string& docs_dir, std::string_view name,
                                    const Json* unit_outline, const FindOptions& options) {
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    if (auto found = first_existing(docs_dir, _candidate_relpaths(name, *unit_outline))) {
        return found;
    }
    if (options.search && name != OVERVIEW_STEM) {
        return search_docs_folders(docs_dir, std::string(name) + MD_SUFFIX);
    }
    return std::nullopt;
}

std::optional<std::string> find_doc(const std::string& docs_dir, std::string_view name,
                                    const PlaceIndex& places) {
    return first_existing(docs_dir, _candidate_relpaths(name, places));
}

namespace {

// Which pages exist, as one organize pass sees them: each path is looked up on disk once, and
// the moves the pass has planned but not yet made are answered from the plan. Only plain page
// paths are remembered, since another spelling of the same file could not see an update.
class PageView {
public:
    explicit PageView(const std::string& docs_dir) : docs_dir_(&docs_dir) {}

    bool is_file(const std::string& page_rel) {
        if (!is_plain_path(page_rel)) {
            return support::is_file(support::join(*docs_dir_, page_rel));
        }
        const auto [found, added] = known_.try_emplace(page_rel, false);
        if (added) {
            found->second = support::is_file(support::join(*docs_dir_, page_rel));
        }
        return found->second;
    }
    // The page at source_rel is (or will be) at target_rel.
    void move(const std::string& source_rel, const std::string& target_rel) {
        known_[source_rel] = false;
        known_[target_rel] = true;
    }

    // The real places of pages, made at first use: most passes move and follow nothing.
    RealPages& real() {
        if (!real_) {
            real_.emplace(*docs_dir_);
        }
        return *real_;
    }
    // True when the page entry at page_rel really lies inside the docs folder: a linked folder
    // on the way may lead out, whatever the path text says.
    bool entry_inside(const std::string& page_rel) {
        return lies_inside(real().root(), real().page(page_rel));
    }

private:
    const std::string* docs_dir_;
    std::unordered_map<std::string, bool> known_;
    std::optional<RealPages> real_;
};

// A page relocate_docs moves: from the other layout's place to the place of the layout.
struct PageMove {
    std::string source_rel;
    std::string target_rel;
};

// The move one module's page needs, judged against the view: none when the page is at its
// place already, when there is no page, or when a place lies outside the docs folder.
std::optional<PageMove> module_move(const std::string& docs_dir, const ModulePath& path,
                                    std::optional<std::string_view> layout, PageView& view) {
    std::string target_rel = module_doc_relpath(path, layout);
    if (leaves_docs_folder(target_rel)) {
        warn_outside(target_rel, docs_dir);
        return std::nullopt;
    }
    if (view.is_file(target_rel)) {
        return std::nullopt;
    }
    std::array<std::string, 2> candidates = {module_doc_relpath(path, LAYOUT_HIERARCHICAL),
                                             module_doc_relpath(path, LAYOUT_FLAT)};
    for (std::string& candidate : candidates) {
        if (candidate == target_rel) {
            continue;
        }
        if (leaves_docs_folder(candidate)) {
            warn_outside(candidate, docs_dir);
            continue;
        }
        if (!view.is_file(candidate)) {
            continue;
        }
        // The page entry is moved, not what a link there points to; a linked folder on either
        // side may still lead out.
        for (const std::string* end : {&candidate, &target_rel}) {
            if (!view.entry_inside(*end)) {
                warn_outside(*end, docs_dir);
                return std::nullopt;
            }
        }
        return PageMove{std::move(candidate), std::move(target_rel)};
    }
    return std::nullopt;
}

// Renames the page to its new place, as relocate_docs does.
void make_move(const std::string& docs_dir, const PageMove& move) {
    const std::string target = support::join(docs_dir, move.target_rel);
    const std::string target_folder = support::dirname(target);
    if (!target_folder.empty()) {
        support::make_dirs(target_folder);
    }
    const std::string source = support::join(docs_dir, move.source_rel);
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        support::raise_os_error(errno, source);
    }
    _remove_empty_parents(docs_dir, source);
    logger().info("Moved %s to %s", move.source_rel, move.target_rel);
}

StemMap list_doc_files_in(const std::string& docs_dir, const Json& unit_outline, PageView& view,
                          const std::vector<PageMove>& planned) {
    StemMap files;
    const auto entries = list_dir(docs_dir);
    if (!entries) {
        return files;
    }
    for (const DirEntry& entry : *entries) {
        if (ends_with_md(entry.name) && !entry.name.starts_with(".") && view.is_file(entry.name)) {
            files.set(entry.name.substr(0, entry.name.size() - MD_SUFFIX.size()), entry.name);
        }
    }
    // Planned moves into the root are not in the listing yet.
    for (const PageMove& move : planned) {
        const std::string& name = move.target_rel;
        if (name.find('/') == std::string::npos && ends_with_md(name) && !name.starts_with(".")) {
            files.set(name.substr(0, name.size() - MD_SUFFIX.size()), name);
        }
    }
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        std::string place = module_doc_relpath(path, LAYOUT_HIERARCHICAL);
        if (place.find('/') != std::string::npos && view.is_file(place)) {
            files.set(path.back(), place);
        }
        return true;
    });
    return files;
}

}  // namespace

StemMap list_doc_files(const std::string& docs_dir, const Json* unit_outline) {
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    PageView view(docs_dir);
    return list_doc_files_in(docs_dir, *unit_outline, view, {});
}

StemMap doc_path_map(const std::string& docs_dir, const Json* unit_outline) {
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    StemMap paths = doc_relpaths(*unit_outline, read_layout(docs_dir));
    for (const auto& [stem, path] : list_doc_files(docs_dir, unit_outline)) {
        paths.set(stem, path);
    }
    return paths;
}

std::string target_doc_path(const std::string& docs_dir, std::string_view name,
                            std::optional<std::string_view> layout, const Json* unit_outline) {
    if (name == OVERVIEW_STEM) {
        return support::join(docs_dir, OVERVIEW_FILENAME);
    }
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    std::optional<std::string> place;
    iter_tree_paths(*unit_outline, [&](const ModulePath& path) {
        if (path.back() == name) {
            place = module_doc_relpath(path, layout);
            return false;
        }
        return true;
    });
    return support::join(docs_dir, place ? *place : std::string(name) + MD_SUFFIX);
}

// ---- Links between pages ----

std::string encode_link_target(std::string_view target) {
    return percent_encode_target(target);
}

std::string relative_link(std::string_view from_rel, std::string_view to_rel) {
    if (to_rel.empty()) {
        throw support::ValueError("no path specified");
    }
    // Page paths as the layouts make them need no normalising: the common case, done without
    // building normalised copies.
    const std::size_t slash = from_rel.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
        auto start_parts = plain_components(from_rel.substr(0, slash));
        auto path_parts = plain_components(to_rel);
        if (start_parts && path_parts) {
            return relative_from_components(*start_parts, *path_parts);
        }
    } else if (slash == std::string_view::npos) {
        if (auto path_parts = plain_components(to_rel)) {
            return relative_from_components({}, *path_parts);
        }
    }
    std::string start = support::dirname(from_rel);
    if (start.empty()) {
        start = ".";
    }
    return python_relpath(to_rel, start);
}

std::string rewrite_page_links(std::string_view text, std::string_view page_rel,
                               const StemMap& relpaths) {
    LinkIndex index(relpaths, /*shared=*/false);
    std::optional<std::string> rewritten = rewrite_links(text, page_rel, index);
    return rewritten ? std::move(*rewritten) : std::string(text);
}

// ---- Moving and removing pages ----

std::vector<std::string> relocate_docs(const std::string& docs_dir, const Json& unit_outline,
                                       std::optional<std::string_view> layout) {
    support::refuse_null_byte(docs_dir);
    std::vector<std::string> moved;
    PageView view(docs_dir);
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        if (auto move = module_move(docs_dir, path, layout, view)) {
            make_move(docs_dir, *move);
            view.move(move->source_rel, move->target_rel);
            moved.push_back(std::move(move->target_rel));
        }
        return true;
    });
    return moved;
}

namespace {

// The moves of a layout switch, planned against the view without touching a page, so that each
// moved page can be written once, straight at its new place. None when the plan could differ
// from moving page by page: a page moved twice, or a path spelt in more than one way.
std::optional<std::vector<PageMove>> plan_moves(const std::string& docs_dir,
                                                const Json& unit_outline,
                                                std::optional<std::string_view> layout,
                                                PageView& view) {
    std::vector<PageMove> moves;
    std::unordered_set<std::string_view> touched;
    bool plannable = true;
    iter_tree_paths(unit_outline, [&](const ModulePath& path) {
        auto move = module_move(docs_dir, path, layout, view);
        if (!move) {
            return true;
        }
        if (!is_plain_path(move->source_rel) || !is_plain_path(move->target_rel)) {
            plannable = false;
            return false;
        }
        view.move(move->source_rel, move->target_rel);
        moves.push_back(std::move(*move));
        return true;
    });
    for (const PageMove& move : moves) {
        plannable = plannable && touched.insert(move.source_rel).second &&
                    touched.insert(move.target_rel).second;
    }
    if (!plannable) {
        return std::nullopt;
    }
    return moves;
}

// Makes a planned move with the page's new text: written beside its new place and renamed to
// that free name, then the old page removed; never a rename over a file just made, which the
// file system may answer by flushing the new file first. Without new text the page is renamed.
void move_page(const std::string& docs_dir, const PageMove& move,
               const std::optional<std::string>& text) {
    if (!text) {
        make_move(docs_dir, move);
        return;
    }
    const std::string target = support::join(docs_dir, move.target_rel);
    const std::string target_folder = support::dirname(target);
    if (!target_folder.empty()) {
        support::make_dirs(target_folder);
    }
    const std::string source = support::join(docs_dir, move.source_rel);
    // A page can be regenerated, so it is not synced to disk: waiting for the disk once per page
    // would dominate a layout switch over thousands of pages.
    support::atomic_write(target, *text, /*sync_to_disk=*/false, /*mode_from=*/source);
    if (::unlink(source.c_str()) != 0) {
        support::raise_os_error(errno, source);
    }
    _remove_empty_parents(docs_dir, source);
    logger().info("Moved %s to %s", move.source_rel, move.target_rel);
}

}  // namespace

void organize_docs(const std::string& docs_dir, std::optional<std::string_view> layout,
                   const Json* unit_outline) {
    Json read_tree;
    if (unit_outline == nullptr) {
        read_tree = load_unit_outline(docs_dir);
        unit_outline = &read_tree;
    }
    PageView view(docs_dir);
    auto planned = plan_moves(docs_dir, *unit_outline, layout, view);
    if (!planned) {
        // Moved one by one, the pages are then seen afresh on disk.
        relocate_docs(docs_dir, *unit_outline, layout);
        view = PageView(docs_dir);
        planned.emplace();
    }
    // Where each planned page is read from until it is moved.
    std::unordered_map<std::string_view, const PageMove*> pending;
    for (const PageMove& move : *planned) {
        pending.emplace(move.target_rel, &move);
    }

    StemMap relpaths = doc_relpaths(*unit_outline, layout);
    const StemMap files = list_doc_files_in(docs_dir, *unit_outline, view, *planned);
    std::vector<std::string> pages;
    pages.reserve(files.size());
    for (const auto& [stem, page_rel] : files) {
        relpaths.add_if_absent(stem, page_rel);
        pages.push_back(page_rel);
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());

    // One index for every page: the stem map does not change while they are rewritten.
    LinkIndex index(relpaths, /*shared=*/true);
    // Every planned move is made, also for a page that is not rewritten.
    std::unordered_set<const PageMove*> made;
    const auto make = [&](const PageMove& move, const std::optional<std::string>& text) {
        move_page(docs_dir, move, text);
        made.insert(&move);
    };
    for (const std::string& page_rel : pages) {
        const auto found = pending.find(page_rel);
        const PageMove* move = found == pending.end() ? nullptr : found->second;
        if (leaves_docs_folder(page_rel)) {
            warn_outside(page_rel, docs_dir);
            continue;
        }
        // A page reached through a link is rewritten where it really is, and only when that lies
        // inside the docs folder too; the link itself is what a move moves.
        const std::string entry = view.real().page(move == nullptr ? page_rel : move->source_rel);
        std::string path = entry;
        std::optional<std::string> text;
        try {
            text = view.real().read(path);
        } catch (const support::OSError&) {
            if (move != nullptr) {
                make(*move, std::nullopt);
            }
            continue;
        } catch (const support::UnicodeDecodeError&) {
            if (move != nullptr) {
                make(*move, std::nullopt);
            }
            continue;
        }
        if (!text) {
            if (move != nullptr) {
                make(*move, std::nullopt);
            }
            warn_outside(page_rel, docs_dir);
            continue;
        }
        // Written only when a link changed, so pages already right keep their time stamps.
        auto rewritten = rewrite_links(*text, page_rel, index);
        if (move != nullptr && path == entry) {
            make(*move, rewritten);
            continue;
        }
        if (move != nullptr) {
            make(*move, std::nullopt);
        }
        if (rewritten) {
            // A page can be regenerated, so it is not synced to disk: waiting for the disk once
            // per page would dominate a layout switch over thousands of pages.
            support::atomic_write(path, *rewritten, /*sync_to_disk=*/false);
        }
    }
    for (const PageMove& move : *planned) {
        if (!made.contains(&move)) {
            make_move(docs_dir, move);
        }
    }
}

void remove_doc(const std::string& docs_dir, const std::string& path) {
    support::refuse_null_byte(docs_dir);
    support::refuse_null_byte(path);
    const std::string root = support::normpath(support::abspath(docs_dir));
    const std::string page = support::normpath(support::abspath(path));
    // The text must lie inside, and so must the entry it names: a linked folder inside the docs
    // folder may lead out of it. The normalised path is the one removed, so that a ".." after a
    // link cannot lead elsewhere than what was checked.
    if (!page.starts_with(root + "/") || !entry_inside(root, page)) {
        logger().warning("Not removing %s: it lies outside the docs folder %s", path, docs_dir);
        return;
    }
    if (::unlink(page.c_str()) != 0) {
        support::raise_os_error(errno, path);
    }
    _remove_empty_parents(docs_dir, path);
}

void _remove_empty_parents(const std::string& docs_dir, const std::string& path) {
    support::refuse_null_byte(docs_dir);
    support::refuse_null_byte(path);
    const std::string root = support::normpath(support::abspath(docs_dir));
    std::string current = support::normpath(support::abspath(support::dirname(path)));
    const std::string prefix = root + "/";
    // A folder reached through a link may lie outside. Its ancestors lie inside when it does
    // (they are prefixes of it), so only the deepest one is checked.
    if (current.starts_with(prefix) && !entry_inside(root, current)) {
        return;
    }
    while (current != root && current.starts_with(prefix)) {
        if (::rmdir(current.c_str()) != 0) {
            return;
        }
        current = support::dirname(current);
    }
}

}  // namespace quillmere::be::page_atlas
