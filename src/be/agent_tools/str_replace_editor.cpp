/*
 * Runs one editor command per call on a file or page: view, create, str_replace, insert or
 * undo_edit. The call operator resolves the path through symbolic links, answers a view by
 * streaming the file, and lets a change through only for a Markdown page below the root. A change
 * reads the page, builds the new text in memory, replaces the file by a rename and only then
 * records the earlier text in the undo history. That history sits in the registry that editors
 * share, so the registry's mutex is held from resolving the path to the end of the call.
 */
#include "src/be/agent_tools/str_replace_editor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <random>

#include "support/errors.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::be::agent_tools::str_replace_editor {

namespace {

// With this limit the 41st link met while resolving one path raises ELOOP.
constexpr int MAX_LINK_FOLLOWS = 40;
// 65536 bytes: the size of the stack buffer in view_file and the least by which read_all grows its
// text.
constexpr std::size_t READ_CHUNK = 1 << 16;
constexpr int SNIPPET_LINES = 4;

// Sole owner of a file descriptor; a negative number means none. Copying is deleted because two
// owners would close the same number twice, and the second close could hit a descriptor opened in
// between.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // The swap hands the old descriptor to `other`, whose destructor closes it. With a temporary
    // on the right, as in `dir = Fd(next)` or `file = Fd()`, that happens at the end of the
    // statement.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "" or "/" gives no parts. "." and
// ".." are kept for resolve_path to handle.
std::vector<std::string> split_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::string numbered(long long number, std::string_view line) {
    return fmt::format("{:6}\t", number) + std::string(line);
}

// The answer texts carry file content back as JSON text, which must be UTF-8.
std::string clip(std::string_view raw) {
    // Decoding comes before measuring, because replacing bad bytes can change the length and the
    // cut below relies on well-formed UTF-8.
    std::string text = support::decode_utf8_replace(raw);
    if (text.size() > MAX_RESPONSE_LEN) {
        std::size_t cut = MAX_RESPONSE_LEN;
        // Bytes of the form 10xxxxxx continue a character. If the cut falls on the second byte of
        // a two-byte character, it moves back one and the whole character is left out. The line
        // feed and the notice are added after the cut, so a clipped answer is longer than
        // MAX_RESPONSE_LEN by their length.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;  // never split a character
        }
        text.resize(cut);
        text += "\n";
        text += CLIPPED_NOTICE;
    }
    return text;
}

// The rest of the file; `expected` (its size when known) lets a page be read straight into a
// text of the right size instead of through a chunk that is copied and regrown.
std::string read_all(int fd, std::size_t expected = 0) {
    std::string content(expected + 1, '\0');  // one more byte sees the end in the same read
    std::size_t used = 0;
    for (;;) {
        // A read into zero free bytes returns 0, which would pass for the end of the file, so the
        // text must grow before a read whenever it is full. The size given is only a hint: a file
        // that has grown since fstat is still read to its end, with the buffer at least doubling
        // each time.
        if (used == content.size()) {
            content.resize(content.size() + std::max(content.size(), READ_CHUNK));
        }
        const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            support::raise_os_error(errno);
        }
        if (got == 0) {
            content.resize(used);
            return content;
        }
        used += static_cast<std::size_t>(got);
    }
}

// A final line feed closes the last line and opens no new one: "a\nb" and "a\nb\n" both have 2
// lines, and an empty text has 0. view_file counts the same way, so the ranges in the error texts
// agree.
std::size_t line_count(std::string_view content) {
    if (content.empty()) {
        return 0;
    }
    const std::size_t breaks =
        static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    return content.back() == '\n' ? breaks : breaks + 1;
}

// Lines first..last (1-based, inclusive, clamped) of a text, numbered. The walk starts at
// `start`, the offset where line `number` begins (at or before `first`), not at the top.
std::string numbered_lines(std::string_view content, long long first, long long last,
                           std::size_t start = 0, long long number = 1) {
    std::string out;
    while (start < content.size() && number <= last) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) {
            end = content.size();
        }
        if (number >= first) {
            if (!out.empty()) {
                out += '\n';
            }
            out += numbered(number, content.substr(start, end - start));
            // The callers pass the result to clip, so lines past the limit would be cut anyway.
            if (out.size() > MAX_RESPONSE_LEN) {
                break;
            }
        }
        start = end + 1;
        ++number;
    }
    return out;
}

// The whole number in `value`, or nothing when it holds another kind. An unsigned value above
// LLONG_MAX is turned away too, since converting it would give a wrong, possibly negative, line
// number.
std::optional<long long> whole_number(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<unsigned long long>() > LLONG_MAX) {
            return std::nullopt;
        }
        return value.get<long long>();
    }
    return std::nullopt;
}

// For error texts: a text appears quoted and anything else as JSON, so a caller who sent "3"
// instead of 3 can see the difference.
std::string shown(const Json& value) {
    return value.is_string() ? support::py_repr(value.get<std::string>()) : support::dumps(value);
}

// Sixteen hex digits for a temporary file's name. The generator is seeded once per thread, so
// calls on different threads need no lock; a name that is taken nevertheless makes the O_EXCL open
// in write_at fail.
std::string random_suffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

// ---- view ----

std::string view_directory(const std::string& path) {
    std::vector<std::string> entries;
    // Depth 1 is the folder asked for, and depth 2 its subfolders, whose entries are listed but
    // not entered. A folder that cannot be opened adds nothing below its own line. Hidden names
    // are left out except .github. The names are collected and the folder closed before the
    // recursion, so only one folder is open at a time.
    std::function<void(const std::string&, int)> walk = [&](const std::string& folder, int depth) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            return;
        }
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || (name[0] == '.' && name != ".github")) {
                continue;
            }
            names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string child = folder + "/" + name;
            entries.push_back(child);
            struct stat info {};
            // lstat keeps a link to a folder from being entered, which also rules out cycles. The
            // size test ends the descent at a quarter of MAX_RESPONSE_LEN entries: each entry
            // takes at least four bytes (folder, slash, name, line feed), so by then the answer is
            // already full.
            if (depth < 2 && ::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                entries.size() * 16 < MAX_RESPONSE_LEN * 4) {
                walk(child, depth + 1);
            }
        }
    };
    walk(path, 1);
    std::string out = "Here's the files and directories up to 2 levels deep in " + path +
                      ", excluding hidden items:\n" + path + "\n";
    for (const std::string& entry : entries) {
        out += entry + "\n";
        if (out.size() > MAX_RESPONSE_LEN) {
            break;
        }
    }
    return clip(std::move(out));
}

// Streams the file so that a huge page is read only as far as the answer needs.
std::string view_file(int fd, const std::string& path, const Json& view_range) {
    long long first = 1;
    // -1 stands for "to the end of the file", both as the default and as a value the caller may
    // give.
    long long last = -1;
    const bool ranged = !view_range.is_null();
    if (ranged) {
        const auto bad = "Error: Invalid `view_range`. It should be a list of two integers.";
        if (!view_range.is_array() || view_range.size() != 2) {
            return bad;
        }
        const auto start = whole_number(view_range[0]);
        const auto end = whole_number(view_range[1]);
        if (!start || !end) {
            return bad;
        }
        first = *start;
        last = *end;
        // This could be refused without reading, but the message names the number of lines, so the
        // file is read to the end for it.
        if (first < 1) {
            return fmt::format(
                "Error: Invalid `view_range`: [{}, {}]. Its first element `{}` should be within "
                "the range of lines of the file: [1, {}]",
                first, last, first, line_count(read_all(fd)));
        }
        if (last != -1 && last < first) {
            return fmt::format(
                "Error: Invalid `view_range`: [{}, {}]. Its second element `{}` should be larger "
                "or equal than its first `{}`",
                first, last, last, first);
        }
    }
    std::string out;
    long long number = 1;  // the line being read
    bool at_line_start = true;
    bool clipped = false;
    bool any_byte = false;
    bool ended_with_break = false;
    char buffer[READ_CHUNK];
    while (!clipped) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            support::raise_os_error(errno, path);
        }
        if (got == 0) {
            break;
        }
        any_byte = true;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        // Takes the chunk apart line by line. A line may span several chunks: `at_line_start` then
        // stays false, so the next piece is appended without a second number. Lines outside the
        // range are only counted.
        while (!chunk.empty()) {
            const std::size_t newline = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, newline);
            const bool in_range = number >= first && (last == -1 || number <= last);
            if (in_range) {
                if (at_line_start) {
                    if (!out.empty()) {
                        out += '\n';
                    }
                    out += fmt::format("{:6}\t", number);
                }
                out.append(piece);
                // Once the answer is over the limit, reading stops. The total number of lines is
                // then unknown, and the range checks after the loop are skipped.
                if (out.size() > MAX_RESPONSE_LEN) {
                    clipped = true;
                    break;
                }
            }
            if (newline == std::string_view::npos) {
                at_line_start = false;
                ended_with_break = false;
                break;
            }
            chunk.remove_prefix(newline + 1);
            ++number;
            at_line_start = true;
            ended_with_break = true;
            // With the range [2, 3], `number` becomes 4 at the third line feed and reading ends
            // there. The count below then gives 3 lines, enough for the check of `last`, though
            // the file may be longer.
            if (last != -1 && number > last) {
                break;
            }
        }
        if (last != -1 && number > last) {
            break;
        }
    }
    if (!clipped) {
        // Lines the file holds (a final line feed ends the last line rather than opening one).
        const long long lines = !any_byte ? 0 : (ended_with_break ? number - 1 : number);
        // The lower bound of 1 lets [1, -1] through on an empty file, which has 0 lines. For
        // "a\nb\nc\n" the count is 3, so a range starting at 5 is refused.
        if (ranged && (first < 1 || first > std::max<long long>(lines, 1))) {
            return fmt::format(
                "Error: Invalid `view_range`: [{}, {}]. Its first element `{}` should be within "
                "the range of lines of the file: [1, {}]",
                first, last, first, lines);
        }
        if (ranged && last != -1 && last > lines) {
            return fmt::format(
                "Error: Invalid `view_range`: [{}, {}]. Its second element `{}` should be smaller "
                "than the number of lines in the file: `{}`",
                first, last, last, lines);
        }
    }
    return clip("Here's the result of running `cat -n` on " + path + ":\n" + out + "\n");
}

// ---- changes, below the root ----

// The folder that holds `components.back()`, opened by a walk from the root that follows no link.
// Missing folders are made when `create` is set. Invalid Fd with errno set on failure.
Fd open_parent(const std::string& root, const std::vector<std::string>& components, bool create) {
    // The caller passes a root that is already resolved. Each further folder is opened relative to
    // the descriptor of the one before, so a folder renamed or swapped for a link during the walk
    // cannot lead it elsewhere. For "a/b/p.md" the walk opens "a" and then "b"; the page itself is
    // left to the caller.
    Fd dir(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    for (std::size_t index = 0; dir.valid() && index + 1 < components.size(); ++index) {
        const char* name = components[index].c_str();
        int next = ::openat(dir.get(), name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: another process may have made the entry since the first open.
            // The second open then decides whether it really is a folder and not a link.
            if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) {
                return Fd();
            }
            next = ::openat(dir.get(), name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        dir = Fd(next);
    }
    return dir;
}

// The file opened for reading, or an invalid Fd when it does not exist. A link or a folder in
// its place: errno ELOOP or EISDIR, thrown as OSError. Its size goes to `size`.
Fd open_regular_at(int dir, const std::string& name, std::size_t& size) {
    // Without O_NONBLOCK a FIFO in the page's place would hold the call (and the run's editor)
    // until some writer opened it.
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return file;
        }
        support::raise_os_error(errno, name);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        support::raise_os_error(errno, name);
    }
    // Opening a folder for reading succeeds, and so does a FIFO with O_NONBLOCK, so the kind has
    // to be checked afterwards. fstat asks about the opened file itself, not about whatever the
    // name points to by now. EISDIR stands for every kind that is not a regular file.
    if (!S_ISREG(info.st_mode)) {
        support::raise_os_error(EISDIR, name);
    }
    size = static_cast<std::size_t>(info.st_size);
    return file;
}

// Replaces or creates the page in one step: the bytes go to a temporary file in the same folder,
// which is then renamed over the page. A reader sees either the old text or the new one, and a
// failed write leaves the old page in place. Failures are thrown as OSError.
void write_at(int dir, const std::string& name, std::string_view bytes) {
    mode_t mode = 0644;
    struct stat existing {};
    if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        mode = existing.st_mode & 07777;
    }
    // The leading dot hides the file from view_directory. It must lie in the page's own folder,
    // because a rename cannot cross file systems.
    const std::string temporary = "." + name + ".qm-" + random_suffix();
    Fd file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode));
    if (!file.valid()) {
        support::raise_os_error(errno, name);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // unlinkat may overwrite errno, so the cause is kept before the temporary file is
            // removed.
            const int error = errno;
            ::unlinkat(dir, temporary.c_str(), 0);
            support::raise_os_error(error, name);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
        support::raise_os_error(error, name);
    }
}

// The answer to a change: lines first_line..last_line of the new text and SNIPPET_LINES around
// them. `first_offset` is where first_line begins, so that the snippet is found by walking back a
// few lines rather than forward through the whole page.
std::string edited_answer(const std::string& path, std::string_view content, long long first_line,
                          long long last_line, std::size_t first_offset) {
    std::size_t start = first_offset;
    long long number = first_line;
    while (number > 1 && number > first_line - SNIPPET_LINES) {
        // content[start - 1] is the line feed that ends the line before.
        const void* previous = start >= 2 ? ::memrchr(content.data(), '\n', start - 1) : nullptr;
        start =
            previous == nullptr
                ? 0
                : static_cast<std::size_t>(static_cast<const char*>(previous) - content.data()) + 1;
        --number;
    }
    return clip("The file " + path + " has been edited. Here's the result of running `cat -n` on " +
                "a snippet of " + path + ":\n" +
                numbered_lines(content, number, last_line + SNIPPET_LINES, start, number) +
                "\nReview the changes and make sure they are as expected. Edit the file again if "
                "necessary.");
}

// Counts the line feeds in the half-open stretch [from, to), so adjoining stretches can be added
// up without counting one twice.
std::size_t line_breaks(std::string_view content, std::size_t from, std::size_t to) {
    return static_cast<std::size_t>(std::count(content.begin() + static_cast<std::ptrdiff_t>(from),
                                               content.begin() + static_cast<std::ptrdiff_t>(to),
                                               '\n'));
}

// Bytes of a long old_str that its search looks for first.
constexpr std::size_t FILTER_BYTES = 32;

// The first place of `needle` in `text` at or after `from`, or npos; linear in the text whatever
// the needle (std::string::find is not: a long needle whose first bytes recur all over the page
// makes it page size times needle size). glibc's memmem is linear, but for long needles it is a
// two-way search of about half a nanosecond a byte, several times one read of the page. So a
// long needle is first looked for by its last FILTER_BYTES, with memmem's fast search for short
// needles, and each place found is compared in full; once those comparisons have used up
// `budget` bytes (shared by the searches of one call), the two-way search takes over from the
// first place not yet ruled out, which keeps the whole linear.
std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from,
                      std::size_t& budget) {
    // The order matters: only when `from` is within the text can the subtraction not wrap around.
    if (from > text.size() || needle.size() > text.size() - from) {
        return std::string_view::npos;
    }
    auto offset_of = [&](const void* found) {
        return found == nullptr
                   ? std::string_view::npos
                   : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    };
    auto two_way = [&](std::size_t start) {
        return offset_of(
            ::memmem(text.data() + start, text.size() - start, needle.data(), needle.size()));
    };
    // Needles of up to 128 bytes go straight to memmem.
    if (needle.size() <= 4 * FILTER_BYTES) {
        return two_way(from);
    }
    const std::size_t head = needle.size() - FILTER_BYTES;
    const char* tail = needle.data() + head;
    // `at` is the earliest place where the needle's tail can lie. With a needle of 200 bytes,
    // `head` is 168, so a search from 0 looks for the tail from 168 on; a tail found at 500 means
    // a candidate starting at 332. A candidate therefore never starts before `from`, and the
    // comparison stays inside the text.
    for (std::size_t at = from + head; at + FILTER_BYTES <= text.size();) {
        const std::size_t tail_at =
            offset_of(::memmem(text.data() + at, text.size() - at, tail, FILTER_BYTES));
        if (tail_at == std::string_view::npos) {
            return tail_at;
        }
        const std::size_t start = tail_at - head;
        // Each comparison is charged its full length even if it fails on the first byte, so the
        // total cost is bounded by the budget. Every place before `start` has been ruled out by
        // now, because a full match there would have shown its tail earlier.
        if (head > budget) {
            return two_way(start);
        }
        budget -= head;
        if (std::memcmp(text.data() + start, needle.data(), head) == 0) {
            return start;
        }
        // Advances by one byte only, since occurrences of the tail may overlap.
        at = tail_at + 1;
    }
    return std::string_view::npos;
}

}  // namespace

// Records what `path` held before a change; an absent `before` means that the file did not exist.
// Each entry is listed twice: in its file's queue, for undoing, and by serial in `order_`, for
// dropping the oldest across all files. `entries_` and `kept_bytes_` have to follow every
// insertion and removal.
void UndoHistory::push(const std::string& path, std::optional<std::string> before) {
    const std::size_t bytes = before ? before->size() : 0;
    std::deque<Entry>& entries = files_[path];
    entries.push_back({.serial = next_serial_, .before = std::move(before)});
    order_.emplace_back(next_serial_, path);
    ++next_serial_;
    ++entries_;
    kept_bytes_ += bytes;
    // The record in `order_` stays behind for the entry dropped here.
    // drop_oldest_while_over_budget skips such leftovers by comparing serials, and compact_order
    // clears them out.
    if (entries.size() > MAX_UNDO_DEPTH) {
        kept_bytes_ -= entries.front().before ? entries.front().before->size() : 0;
        entries.pop_front();
        --entries_;
    }
    // This may empty and erase the queue that `entries` refers to, so the reference must not be
    // used afterwards. A text larger than MAX_UNDO_BYTES by itself drops every entry, its own
    // included, and that change cannot be undone.
    drop_oldest_while_over_budget();
    compact_order();
}

// The two optionals mean different things: an absent outer one says that there is nothing to undo,
// an absent inner one that the file did not exist before the change. Queues are erased as soon as
// they are empty, so one that is found has a last entry.
std::optional<std::optional<std::string>> UndoHistory::pop(const std::string& path) {
    const auto found = files_.find(path);
    if (found == files_.end()) {
        return std::nullopt;
    }
    std::deque<Entry>& entries = found->second;
    Entry entry = std::move(entries.back());
    entries.pop_back();
    if (entries.empty()) {
        files_.erase(found);
    }
    --entries_;
    kept_bytes_ -= entry.before ? entry.before->size() : 0;
    // Only the newest change of all files sits at the back of `order_`. Undoing an older one,
    // after another file was changed, leaves its record behind as a leftover.
    if (!order_.empty() && order_.back().first == entry.serial) {
        order_.pop_back();
    }
    return std::move(entry.before);
}

void UndoHistory::drop_oldest_while_over_budget() {
    while (kept_bytes_ > MAX_UNDO_BYTES && !order_.empty()) {
        // Taken out by value, because pop_front destroys the record while the path is still needed
        // for the lookup.
        const auto [serial, path] = std::move(order_.front());
        order_.pop_front();
        const auto found = files_.find(path);
        // Entries of a file are in the order they came, and every older entry of any file has
        // been dropped by now, so the entry is its file's first if it is still kept.
        if (found == files_.end() || found->second.front().serial != serial) {
            continue;
        }
        kept_bytes_ -= found->second.front().before ? found->second.front().before->size() : 0;
        found->second.pop_front();
        --entries_;
        if (found->second.empty()) {
            files_.erase(found);
        }
    }
}

void UndoHistory::compact_order() {
    // Leftovers are tolerated up to a bound, so that a rebuild is rare and its cost spreads over
    // many pushes: with 10 kept entries it starts at the 85th record.
    if (order_.size() <= 2 * entries_ + 64) {
        return;
    }
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    kept.reserve(entries_);
    // The queues hold exactly the live entries, so the order is rebuilt from them. The map does
    // not yield them by age, and sorting by the unique serials restores that.
    for (const auto& [path, entries] : files_) {
        for (const Entry& entry : entries) {
            kept.emplace_back(entry.serial, path);
        }
    }
    std::sort(kept.begin(), kept.end());
    order_.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

// System calls take the path as a C string and would stop at the NUL, acting on a shorter path
// than the one given.
std::optional<std::string> nul_byte_refusal(const std::string& path) {
    if (path.find('\0') == std::string::npos) {
        return std::nullopt;
    }
    return "Error: the path " + support::py_repr(path) +
           " holds a NUL byte, which no file name can hold; refused.";
}

// Gives the path with its links replaced, and unlike realpath accepts one whose end does not exist
// yet, as a page about to be created needs. `pending` is a stack with the next part at its back.
// For /docs/link/p.md with link -> ../other, `resolved` is /docs when the link is met; its parts
// ".." and "other" go on top of "p.md", and the result is /other/p.md.
std::string resolve_path(const std::string& absolute_path) {
    support::refuse_null_byte(absolute_path);
    std::vector<std::string> pending = split_components(absolute_path);
    std::reverse(pending.begin(), pending.end());
    std::string resolved;  // "" stands for "/"
    bool missing = false;
    int follows = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            resolved = resolved.substr(
                0, resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
            continue;
        }
        std::string candidate = resolved + "/" + part;
        struct stat info {};
        if (missing || ::lstat(candidate.c_str(), &info) != 0) {
            // What does not exist stays as written; the rest of the path cannot hold links.
            missing = missing || errno == ENOENT || errno == ENOTDIR;
            resolved = std::move(candidate);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = std::move(candidate);
            continue;
        }
        // Links that point at each other would keep refilling `pending`, so only this count ends
        // the loop for them.
        if (++follows > MAX_LINK_FOLLOWS) {
            support::raise_os_error(ELOOP, absolute_path);
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
        if (length < 0) {
            support::raise_os_error(errno, candidate);
        }
        // readlink writes no terminator; the length it returns is the only mark of where the
        // target ends.
        target.resize(static_cast<std::size_t>(length));
        // An absolute target starts again from the root. A relative one goes on from the folder
        // that holds the link, which is what `resolved` still names.
        if (!target.empty() && target[0] == '/') {
            resolved.clear();
        }
        std::vector<std::string> target_parts = split_components(target);
        for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) {
            pending.push_back(*it);
        }
    }
    return resolved.empty() ? "/" : resolved;
}

// Both paths must come from resolve_path, as the comparison is purely textual. The slash test
// keeps /docs2/p.md from counting as inside /docs. "/" needs its own case because it already ends
// in the slash that the test expects after the root.
bool is_within(const std::string& resolved_path, const std::string& resolved_root) {
    if (resolved_root == "/") {
        return true;
    }
    return resolved_path == resolved_root ||
           (resolved_path.size() > resolved_root.size() &&
            resolved_path.compare(0, resolved_root.size(), resolved_root) == 0 &&
            resolved_path[resolved_root.size()] == '/');
}

std::optional<std::string> check_write_allowed(
    const std::string& path, const std::optional<std::vector<std::string>>& allowed_write_paths) {
    if (!allowed_write_paths) {
        return std::nullopt;
    }
    // Both sides are made absolute and resolved, so a page matches however it is spelled or
    // linked. An absent list permits every path, while an empty one permits none.
    const std::string resolved = resolve_path(support::abspath(path));
    for (const std::string& allowed : *allowed_write_paths) {
        if (resolve_path(support::abspath(allowed)) == resolved) {
            return std::nullopt;
        }
    }
    if (allowed_write_paths->empty()) {
        return "Error: this run may not change any file; refused " + support::py_repr(path) + ".";
    }
    return "Error: this run may only change " + support::py_repr(*allowed_write_paths) +
           "; refused " + support::py_repr(path) + ".";
}

EditTool::EditTool(std::shared_ptr<Registry> registry, std::string root)
    : registry_(std::move(registry)), root_(std::move(root)) {}

// Refusals are answered through `logs`, and `page_text` receives the page's text as the call
// leaves it. Failures while a page is read or written are thrown as OSError instead. The checks
// run from cheap to costly, and nothing on disk is touched for a change until the path, the suffix
// and the folder have been accepted.
void EditTool::operator()(const EditRequest& request) {
    const std::string& path = request.path;
    // The cast gives both pointers one type, which the braced list needs.
    for (const std::string* given : {&path, static_cast<const std::string*>(&root_)}) {
        if (auto refusal = nul_byte_refusal(*given)) {
            logs.push_back(std::move(*refusal));
            return;
        }
    }
    std::lock_guard guard(registry_->mutex);
    // A docs folder given relative to the working directory stays relative in the run's record.
    const std::string resolved = resolve_path(support::abspath(path));

    // A view returns before the docs-folder and Markdown rules, which concern changes only, and
    // leaves `page_text` alone.
    if (request.command == "view") {
        struct stat info {};
        if (::lstat(resolved.c_str(), &info) != 0) {
            logs.push_back("Error: The path " + path +
                           " does not exist. Please provide a valid path.");
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!request.view_range.is_null()) {
                logs.push_back(
                    "Error: The `view_range` parameter is not allowed when `path` points to a "
                    "directory.");
                return;
            }
            logs.push_back(view_directory(path));
            return;
        }
        // O_NONBLOCK: a FIFO in the repository reads as empty instead of holding the call.
        Fd file(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) {
            logs.push_back("Error: The path " + path + " cannot be read: " + std::strerror(errno));
            return;
        }
        logs.push_back(view_file(file.get(), path, request.view_range));
        return;
    }

    if (request.command != "create" && request.command != "str_replace" &&
        request.command != "insert" && request.command != "undo_edit") {
        logs.push_back("Error: Unrecognized command " + request.command +
                       ". The allowed commands are: view, create, str_replace, insert, undo_edit");
        return;
    }

    // Changes stay below the root, in Markdown pages that agents own.
    const std::string root = resolve_path(support::abspath(root_));
    // The root itself is within the root but is a folder, and cutting its path below would run
    // past the end.
    if (!is_within(resolved, root) || resolved == root) {
        logs.push_back(
            "Error: " + support::py_repr(path) +
            " is outside the docs folder; only pages in the docs folder can be changed.");
        return;
    }
    // Below /docs the path /docs/a/p.md becomes "a/p.md" by skipping the root and one slash. The
    // root "/" is that slash already, so only one character is skipped.
    const std::string relative =
        root == "/" ? resolved.substr(1) : resolved.substr(root.size() + 1);
    const std::vector<std::string> components = split_components(relative);
    // The length test turns away a bare ".md", which has no name before the suffix.
    if (relative.size() < 4 || relative.compare(relative.size() - 3, 3, ".md") != 0) {
        logs.push_back("Error: only Markdown pages (*.md) can be changed; refused " +
                       support::py_repr(relative) + ".");
        return;
    }
    if (components.size() > 1 && std::find(PROTECTED_FOLDERS.begin(), PROTECTED_FOLDERS.end(),
                                           components.front()) != PROTECTED_FOLDERS.end()) {
        logs.push_back("Error: " + components.front() +
                       "/ belongs to quillmere; pages there cannot be changed (refused " +
                       support::py_repr(relative) + ").");
        return;
    }

    Fd dir = open_parent(root, components, request.command == "create");
    if (!dir.valid()) {
        // Only create makes missing folders, so for the other commands ENOENT simply means that
        // there is no such page. With create it can still occur when the root itself is missing,
        // since open_parent does not make that.
        if (errno == ENOENT && request.command != "create") {
            logs.push_back("Error: The path " + path +
                           " does not exist. Please provide a valid path.");
        } else {
            logs.push_back("Error: cannot open the folder of " + support::py_repr(relative) + ": " +
                           std::strerror(errno) + " (symbolic links are not followed).");
        }
        return;
    }
    const std::string& name = components.back();
    Fd file;
    std::size_t size = 0;
    // A page that does not exist raises nothing and leaves `file` invalid. That is what create
    // needs, and the other commands deal with it further down.
    try {
        file = open_regular_at(dir.get(), name, size);
    } catch (const support::OSError& error) {
        logs.push_back("Error: " + support::py_repr(relative) +
                       " is not a regular file and cannot be changed (" + error.message() + ").");
        return;
    }
    UndoHistory& history = registry_->history;

    if (request.command == "undo_edit") {
        // The page's text is not needed: what was kept replaces it.
        auto before = history.pop(resolved);
        if (!before) {
            logs.push_back("Error: No edit history found for " + path + ".");
            if (file.valid()) {
                page_text = read_all(file.get(), size);
            }
            return;
        }
        // A kept text is written back. If none was kept, the change was a create, and undoing it
        // removes the page; one that is already gone is fine. The undo itself is not recorded, so
        // it cannot be undone in turn.
        if (*before) {
            write_at(dir.get(), name, **before);
        } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            support::raise_os_error(errno, path);
        }
        page_text = std::move(*before);
        logs.push_back("Last edit to " + path + " undone successfully.");
        return;
    }

    std::optional<std::string> current;
    if (file.valid()) {
        current = read_all(file.get(), size);
    }
    // The whole page is in memory now, so its descriptor is closed before the file is replaced.
    file = Fd();
    // On a refusal the page keeps the text just read.
    struct KeepText {
        std::optional<std::string>& current;
        std::optional<std::string>& page_text;
        // Runs on every return below. Moving `current` into the history leaves the optional
        // engaged with a moved-from text, so a successful change has to set `page_text` before it
        // returns, or this would store the remains.
        ~KeepText() {
            if (current && !page_text) {
                page_text = std::move(current);
            }
        }
    } keep_text{current, page_text};

    if (request.command == "create") {
        if (!request.file_text) {
            logs.push_back("Error: Parameter `file_text` is required for command: create");
            return;
        }
        if (current) {
            logs.push_back("Error: File already exists at: " + path +
                           ". Cannot overwrite files using command `create`.");
            return;
        }
        // The history is pushed only after the write, here and in the other changes: if write_at
        // throws, no entry is left for a change that never happened.
        write_at(dir.get(), name, *request.file_text);
        history.push(resolved, std::nullopt);
        page_text = *request.file_text;
        logs.push_back("File created successfully at: " + path);
        return;
    }
    if (!current) {
        logs.push_back("Error: The path " + path + " does not exist. Please provide a valid path.");
        return;
    }
    // A view into `current`, so it must not be read once `current` has been moved into the
    // history.
    const std::string_view text = *current;

    if (request.command == "str_replace") {
        if (!request.old_str || request.old_str->empty()) {
            logs.push_back("Error: Parameter `old_str` is required for command: str_replace");
            return;
        }
        const std::string& old_str = *request.old_str;
        const std::string_view new_str =
            request.new_str ? std::string_view(*request.new_str) : std::string_view();
        // Each search starts after the previous hit, so overlapping candidates count once.
        std::vector<std::size_t> hits;
        // One budget of a page's length serves all the searches of this call, so many near matches
        // cannot multiply the cost.
        std::size_t budget = text.size();
        // Two hits are enough to refuse; the search goes on to at most 50 so that the answer can
        // list their lines.
        for (std::size_t at = find_from(text, old_str, 0, budget);
             at != std::string::npos && hits.size() < 50;
             at = find_from(text, old_str, at + old_str.size(), budget)) {
            hits.push_back(at);
        }
        if (hits.empty()) {
            logs.push_back(clip("Error: No replacement was performed, old_str `" + old_str +
                                "` did not appear verbatim in " + path + "."));
            return;
        }
        if (hits.size() > 1) {
            std::vector<std::string> lines;
            std::size_t line = 1;
            std::size_t counted_to = 0;
            for (std::size_t at : hits) {
                line += line_breaks(text, counted_to, at);
                counted_to = at;
                lines.push_back(std::to_string(line));
            }
            logs.push_back(
                clip("Error: No replacement was performed. Multiple occurrences of "
                     "old_str `" +
                     old_str + "` in lines " + support::join(lines, ", ") +
                     ". Please ensure it is unique."));
            return;
        }
        const std::size_t hit = hits[0];
        std::string updated;
        // The text holds `old_str` at least once, so the subtraction cannot wrap, and the result
        // is the exact final size.
        updated.reserve(text.size() - old_str.size() + new_str.size());
        updated.append(text.substr(0, hit));
        updated.append(new_str);
        updated.append(text.substr(hit + old_str.size()));
        write_at(dir.get(), name, updated);
        history.push(resolved, std::move(current));
        const long long first = 1 + static_cast<long long>(line_breaks(updated, 0, hit));
        const long long last =
            first + static_cast<long long>(std::count(new_str.begin(), new_str.end(), '\n'));
        // The hit may lie in the middle of a line, whereas edited_answer needs the offset where
        // that line begins.
        const void* line_end = hit == 0 ? nullptr : ::memrchr(updated.data(), '\n', hit);
        const std::size_t line_start =
            line_end == nullptr
                ? 0
                : static_cast<std::size_t>(static_cast<const char*>(line_end) - updated.data()) + 1;
        logs.push_back(edited_answer(path, updated, first, last, line_start));
        page_text = std::move(updated);
        return;
    }

    // insert
    const auto line = whole_number(request.insert_line);
    // One walk to the place after line `line`; the page's line count is only needed to refuse.
    std::size_t offset = 0;
    long long passed = 0;
    // Each round steps over one line feed, so `offset` ends up right behind line `*line`. For 0 it
    // stays at the top, and a negative number skips the loop and is refused below.
    while (line && passed < *line) {
        const void* newline = ::memchr(text.data() + offset, '\n', text.size() - offset);
        if (newline == nullptr) {
            break;
        }
        offset = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
        ++passed;
    }
    // A last line without a line feed counts as a line; inserting after it means at the end.
    const bool after_unended_last_line =
        line && passed < *line && *line == passed + 1 && offset < text.size();
    if (!line || *line < 0 || (passed < *line && !after_unended_last_line)) {
        logs.push_back("Error: Invalid `insert_line` parameter: " + shown(request.insert_line) +
                       ". It should be a whole number within the range of lines of the "
                       "file: [0, " +
                       std::to_string(line_count(text)) + "]");
        return;
    }
    if (!request.new_str) {
        logs.push_back("Error: Parameter `new_str` is required for command: insert");
        return;
    }
    if (after_unended_last_line) {
        offset = text.size();
    }
    const std::string& inserted = *request.new_str;
    // The inserted text always ends its own line, so what follows is never joined to it. An empty
    // text therefore inserts one blank line.
    const bool add_break = inserted.empty() || inserted.back() != '\n';
    const bool end_last_line = offset == text.size() && !text.empty() && text.back() != '\n';
    std::string updated;
    updated.reserve(text.size() + inserted.size() + 2);
    updated.append(text.substr(0, offset));
    if (end_last_line) {
        updated += '\n';
    }
    // Taken after the added line feed, so it is where line `*line + 1` begins, as edited_answer
    // requires.
    const std::size_t inserted_at = updated.size();
    updated.append(inserted);
    if (add_break) {
        updated += '\n';
    }
    updated.append(text.substr(offset));
    write_at(dir.get(), name, updated);
    history.push(resolved, std::move(current));
    const long long added =
        static_cast<long long>(std::count(inserted.begin(), inserted.end(), '\n')) +
        (add_break ? 1 : 0);
    logs.push_back(edited_answer(path, updated, *line + 1, *line + added, inserted_at));
    page_text = std::move(updated);
}

}  // namespace quillmere::be::agent_tools::str_replace_editor
