#include "support/glob.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::support::glob {

namespace {

// fnmatch of one name: "*" any run, "?" one character, "[...]" / "[!...]" a class with ranges.
// Works on code points so that "?" takes one character, not one byte; `name` is code points, or
// bytes when every one of them is ASCII (which are then their own code points).
template <class NameView>
bool match_name(std::u32string_view pattern, NameView name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::u32string_view::npos;
    std::size_t star_name = 0;
    auto at_name = [&name](std::size_t at) {
        if constexpr (std::is_same_v<NameView, std::string_view>) {
            return static_cast<char32_t>(static_cast<unsigned char>(name[at]));
        } else {
            return static_cast<char32_t>(name[at]);
        }
    };
    auto match_class = [&pattern](std::size_t at, char32_t c, std::size_t& end) {
        // at points after '['. Returns whether c is in the class; end is after ']'. A class
        // without its closing bracket is taken as a literal '['.
        std::size_t i = at;
        bool negate = false;
        if (i < pattern.size() && (pattern[i] == '!')) {
            negate = true;
            ++i;
        }
        bool found = false;
        bool first = true;
        while (i < pattern.size() && (first || pattern[i] != ']')) {
            first = false;
            char32_t low = pattern[i];
            char32_t high = low;
            if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
                high = pattern[i + 2];
                i += 3;
            } else {
                ++i;
            }
            if (low <= c && c <= high) {
                found = true;
            }
        }
        if (i >= pattern.size()) {
            end = std::u32string_view::npos;
            return false;
        }
        end = i + 1;
        return found != negate;
    };
    while (n < name.size()) {
        if (p < pattern.size()) {
            char32_t pc = pattern[p];
            if (pc == '*') {
                star = p++;
                star_name = n;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++n;
                continue;
            }
            if (pc == '[') {
                std::size_t end = 0;
                bool in_class = match_class(p + 1, at_name(n), end);
                if (end == std::u32string_view::npos) {
                    if (at_name(n) == '[') {
                        ++p;
                        ++n;
                        continue;
                    }
                } else if (in_class) {
                    p = end;
                    ++n;
                    continue;
                }
            } else if (pc == at_name(n)) {
                ++p;
                ++n;
                continue;
            }
        }
        if (star == std::u32string_view::npos) {
            return false;
        }
        p = star + 1;
        n = ++star_name;
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool is_ascii(std::string_view name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A name as code points for matching; a name that is not UTF-8 is taken byte by byte, so it can
// still match a pattern of plain ASCII characters.
std::u32string code_points_of(std::string_view name) {
    if (support::is_valid_utf8(name)) {
        return support::decode_utf8(name);
    }
    std::u32string bytes;
    for (char c : name) {
        bytes.push_back(static_cast<unsigned char>(c));
    }
    return bytes;
}

// fnmatch of a name as it comes from a listing; ASCII names, the common case, are matched as
// they are, without a copy.
bool match_entry_name(std::u32string_view pattern, std::string_view name) {
    if (is_ascii(name)) {
        return match_name(pattern, name);
    }
    return match_name(pattern, std::u32string_view(code_points_of(name)));
}

bool has_magic(std::string_view part) {
    return part.find_first_of("*?[") != std::string_view::npos;
}

// The entries of a folder in byte order of their names; empty when it cannot be listed.
// The folder's records are read straight into a buffer on the stack: a walk lists one folder per
// session, and a directory stream's own heap buffer and status check cost more than the listing.
std::vector<Entry> list_folder(const std::string& folder) {
    std::vector<Entry> entries;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return entries;
    }
    alignas(alignof(struct dirent64)) char buffer[32768];
    for (;;) {
        ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // the end, or an error that ends the listing as a directory stream's would
        }
        for (ssize_t at = 0; at < got;) {
            const auto* item = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += item->d_reclen;
            std::string_view name(item->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            entries.push_back({std::string(name), item->d_type});
        }
    }
    ::close(fd);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

bool stat_is(const std::string& path, mode_t kind, bool follow) {
    struct stat info {};
    int status = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return status == 0 && (info.st_mode & S_IFMT) == kind;
}

// A pattern's components; "." and empty ones dropped, repeated "**" collapsed.
std::vector<std::string> pattern_parts(const std::string& pattern) {
    if (!pattern.empty() && pattern[0] == '/') {
        throw support::ValueError("Non-relative patterns are unsupported");
    }
    std::vector<std::string> parts;
    for (std::string& part : support::split(pattern, "/")) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "**" && !parts.empty() && parts.back() == "**") {
            continue;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace quillmere::support::glob
