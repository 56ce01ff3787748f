/*
 * Cuts a path at its slashes, works on the list of names and joins them again behind the root.
 * normpath cancels ".." against the name before it, while the path_ functions keep it as a name.
 * abspath and realpath first put a relative path behind the working directory; abspath then stays
 * with the text, and realpath asks the file system about one name after another. The four queries
 * at the end answer false when the system call fails.
 */
#include "support/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::support {

namespace {

// posixpath.splitroot's root: one slash, or exactly two (POSIX leaves "//" to the system);
// three or more mean one.
std::string_view root_of(std::string_view path) {
    std::size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/') {
        ++slashes;
    }
    if (slashes == 0) {
        return {};
    }
    // The views are of literals, so they stay valid after the text of path is gone.
    return slashes == 2 ? std::string_view("//") : std::string_view("/");
}

// Components between slashes, empty ones and "." dropped: a normalised path's names, and
// pathlib's parsing of any path's names after its root.
std::vector<std::string> nonempty_components(std::string_view path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    // start may equal the size, as after the slash that ends "a/". The piece is then empty and
    // dropped, and start moves past the size, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start && path.substr(start, end - start) != ".") {
            components.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

// Puts no slash in front, so callers add the root themselves, and gives "" for an empty list,
// which several of them turn into ".".
std::string join_components(const std::vector<std::string>& components) {
    std::string path;
    for (const auto& component : components) {
        if (!path.empty()) {
            path += '/';
        }
        path += component;
    }
    return path;
}

// c_str() ends at the first NUL, so the queries below test for one and answer false instead of
// asking about a shorter path.
bool has_null_byte(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

}  // namespace

std::string normpath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const std::string_view root = root_of(path);
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        // A ".." is kept when a relative path has nothing left to cancel: "a/../../b" drops a with
        // the first "..", keeps the second and gives "../b". After a root it matches neither
        // branch and vanishes, so "/../a" is "/a".
        if (component != ".." || (root.empty() && kept.empty()) ||
            (!kept.empty() && kept.back() == "..")) {
            kept.push_back(component);
        } else if (!kept.empty()) {
            kept.pop_back();
        }
    }
    std::string result(root);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += kept[i];
    }
    return result.empty() ? "." : result;
}

// An empty second part still adds the slash, so join("a", "") is "a/"; an empty first part adds
// none, so join("", "b") is "b".
std::string join(std::string_view first, std::string_view second) {
    if (!second.empty() && second.front() == '/') {
        return std::string(second);
    }
    std::string path(first);
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += second;
    return path;
}

// Folds from the left: "a", "/b", "c" goes from "a" to "/b" to "/b/c". No parts give "".
std::string join(std::initializer_list<std::string_view> parts) {
    std::string path;
    bool first = true;
    for (const std::string_view part : parts) {
        path = first ? std::string(part) : join(path, part);
        first = false;
    }
    return path;
}

std::string relpath(std::string_view path, std::string_view start) {
    if (path.empty()) {
        throw ValueError("no path specified");
    }
    if (start.empty()) {
        start = ".";
    }
    if (isabs(path) != isabs(start)) {
        throw ValueError("relpath of " + py_repr(path) + " from " + py_repr(start) +
                         ": one is absolute and the other relative");
    }
    // Normalising first leaves ".." only at the front of a relative list and nowhere in an
    // absolute one, which the counting below relies on. A path of "." becomes an empty list.
    std::vector<std::string> path_list = nonempty_components(normpath(path));
    std::vector<std::string> start_list = nonempty_components(normpath(start));
    if (!isabs(path)) {
        // Both hang off the same unknown folder. Leading ".." climb out of it; climbing further
        // from start than from path would need the names of that folder's parents.
        const auto climbs = [](const std::vector<std::string>& list) {
            std::size_t count = 0;
            while (count < list.size() && list[count] == "..") {
                ++count;
            }
            return count;
        };
        const std::size_t path_climbs = climbs(path_list);
        const std::size_t start_climbs = climbs(start_list);
        if (start_climbs > path_climbs) {
            throw ValueError("relpath of " + py_repr(path) + " from " + py_repr(start) +
                             " depends on the working directory");
        }
        // From "../b" to "../../x" the counts are 1 and 2: one ".." for the extra climb and one to
        // leave b, then x, giving "../../x".
        if (start_climbs < path_climbs) {
            // Unknown folder names never equal path's names: nothing more in common.
            std::vector<std::string> result(
                path_climbs - start_climbs + (start_list.size() - start_climbs), "..");
            result.insert(result.end(), path_list.begin() + static_cast<long>(path_climbs),
                          path_list.end());
            return join_components(result);
        }
    }
    // Equal runs of leading ".." match here as common names, so they drop out of the result.
    std::size_t common = 0;
    while (common < path_list.size() && common < start_list.size() &&
           path_list[common] == start_list[common]) {
        ++common;
    }
    // One ".." for each name of start beyond the common part: "a/b" from "a/c/d" shares a, so it
    // is "../../b".
    std::vector<std::string> result(start_list.size() - common, "..");
    result.insert(result.end(), path_list.begin() + static_cast<long>(common), path_list.end());
    return result.empty() ? "." : join_components(result);
}

namespace {

// The path joined to the working directory when relative, not normalised.
std::string from_working_directory(std::string_view path) {
    if (isabs(path)) {
        return std::string(path);
    }
    std::vector<char> buffer(4096);
    // ERANGE means the directory's name did not fit, so the buffer doubles and the call is
    // repeated. More room would not help with another error.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            raise_os_error(errno);
        }
        buffer.resize(buffer.size() * 2);
    }
    return join(buffer.data(), path);
}

}  // namespace

// Here ".." is folded as text, so "link/.." is the folder holding the link; realpath goes to the
// parent of the link's target instead. An empty path gives the working directory, its trailing
// slash removed by normpath.
std::string abspath(std::string_view path) {
    return normpath(from_working_directory(path));
}

std::string basename(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirname(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return "";
    }
    std::string_view head = path.substr(0, slash + 1);
    // Trailing slashes go only when a name stands before them: "a//b" gives "a", but "/a" keeps
    // its "/". realpath relies on this to stay at the root when it meets ".." there.
    if (head.find_first_not_of('/') != std::string_view::npos) {
        while (!head.empty() && head.back() == '/') {
            head.remove_suffix(1);
        }
    }
    return std::string(head);
}

bool isabs(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

std::string path_str(std::string_view path) {
    const std::string result =
        std::string(root_of(path)) + join_components(nonempty_components(path));
    return result.empty() ? "." : result;
}

std::string path_name(std::string_view path) {
    const std::vector<std::string> tail = nonempty_components(path);
    // "/" and "." have no names and give "", while ".." counts as a name and is returned.
    return tail.empty() ? "" : tail.back();
}

std::string path_stem(std::string_view path) {
    std::string name = path_name(path);
    const std::size_t dot = name.rfind('.');
    // A dot at the start or end of the name does not split it: ".bashrc" and "a." stay whole, and
    // "a.tar.gz" becomes "a.tar".
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        name.resize(dot);
    }
    return name;
}

std::string path_suffix(std::string_view path) {
    const std::string name = path_name(path);
    const std::size_t dot = name.rfind('.');
    // This must stay the same test as in path_stem, so that stem and suffix together give back the
    // name.
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        return name.substr(dot);
    }
    return "";
}

std::string path_parent(std::string_view path) {
    std::vector<std::string> tail = nonempty_components(path);
    // The root is not in the list, so the parent of "/" is "/" again, and that of "a" is ".".
    if (!tail.empty()) {
        tail.pop_back();
    }
    const std::string result = std::string(root_of(path)) + join_components(tail);
    return result.empty() ? "." : result;
}

std::vector<std::string> path_parts(std::string_view path) {
    std::vector<std::string> parts;
    const std::string_view root = root_of(path);
    // The root is a part of its own: "/a/b" gives "/", "a" and "b". An empty path gives no parts.
    if (!root.empty()) {
        parts.emplace_back(root);
    }
    for (auto& component : nonempty_components(path)) {
        parts.push_back(std::move(component));
    }
    return parts;
}

std::pair<std::string, std::string> splitext(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    // A dot before the last slash belongs to a folder, so "a.d/b" has no extension. Unlike
    // path_suffix, a final dot counts: "a." splits into "a" and ".". The two halves always join to
    // the input.
    if (dot != std::string_view::npos && dot >= name_start) {
        // Leading dots belong to the name: ".bashrc" and "..." have no extension.
        for (std::size_t i = name_start; i < dot; ++i) {
            if (path[i] != '.') {
                return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
            }
        }
    }
    return {std::string(path), ""};
}

void refuse_null_byte(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        throw ValueError("embedded null byte");
    }
}

std::string realpath(std::string_view path) {
    refuse_null_byte(path);
    // The names still to walk, the next one last. ".." is taken after the links before it are
    // resolved, not lexically.
    std::vector<std::string> pending = nonempty_components(from_working_directory(path));
    // Reversed, so the next name is popped from the back and a link's names can be put in front of
    // the rest by appending.
    std::reverse(pending.begin(), pending.end());
    std::string resolved = "/";
    // As many links as the kernel follows in one lookup before it reports a loop.
    constexpr int MAX_LINKS = 40;
    int links = 0;
    std::string target(PATH_MAX, '\0');
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            // The links before this name have been followed by now, so cutting the last name gives
            // the real parent folder.
            resolved = dirname(resolved);
            continue;
        }
        std::string next = join(resolved, name);
        struct stat info {};
        // A name that lstat cannot find is kept and the walk goes on with the names after it. Once
        // 40 links have been followed, further ones are kept as plain names, which ends a loop
        // such as a link to itself.
        if (::lstat(next.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || links == MAX_LINKS) {
            resolved = std::move(next);
            continue;
        }
        ++links;
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length <= 0) {
            resolved = std::move(next);
            continue;
        }
        // readlink writes no terminating NUL, so the length it returns marks the end of the
        // target; the buffer may still hold an earlier, longer one.
        const std::string_view link(target.data(), static_cast<std::size_t>(length));
        // resolved does not yet hold the link's own name, so a relative target continues from the
        // folder the link is in; an absolute one starts again at the root.
        if (link.front() == '/') {
            resolved = "/";
        }
        std::vector<std::string> link_names = nonempty_components(link);
        // For /a/l/x with l pointing to b/c, pending holds x, then c and b are appended in that
        // order, so b is walked next and the result is /a/b/c/x.
        pending.insert(pending.end(), link_names.rbegin(), link_names.rend());
    }
    return resolved;
}

bool exists(const std::string& path) {
    struct stat info {};
    // stat follows links, so a dangling link does not exist here, though is_symlink answers true
    // for it. A folder that may not be searched also gives false.
    return !has_null_byte(path) && ::stat(path.c_str(), &info) == 0;
}

bool is_file(const std::string& path) {
    struct stat info {};
    return !has_null_byte(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat info {};
    return !has_null_byte(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_symlink(const std::string& path) {
    struct stat info {};
    return !has_null_byte(path) && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace quillmere::support
