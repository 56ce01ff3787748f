// Path helpers equal to Python's posixpath and pathlib. All are lexical except abspath (which
// needs the working directory, as Python's does) and the file-system queries at the end.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::support {

// posixpath.normpath: "//a" stays, "a/../.." becomes "..", "" becomes ".".
std::string normpath(std::string_view path);
// posixpath.join: a later absolute part restarts the path.
std::string join(std::string_view first, std::string_view second);
std::string join(std::initializer_list<std::string_view> parts);
// posixpath.relpath, lexically: two relative paths are taken from the same (any) directory, two
// absolute paths from the root; mixing them raises ValueError. Never reads the working directory.
std::string relpath(std::string_view path, std::string_view start = ".");
// posixpath.abspath.
std::string abspath(std::string_view path);
std::string basename(std::string_view path);  // posixpath.basename ("a/" -> "")
std::string dirname(std::string_view path);   // posixpath.dirname
bool isabs(std::string_view path);

// str(pathlib.PurePosixPath(path)): "//" and "." components collapse, a trailing slash goes, ""
// is ".", ".." stays.
std::string path_str(std::string_view path);
// pathlib.PurePosixPath(path).name / .stem / .suffix / .parent / .parts.
std::string path_name(std::string_view path);
std::string path_stem(std::string_view path);
std::string path_suffix(std::string_view path);
std::string path_parent(std::string_view path);
std::vector<std::string> path_parts(std::string_view path);
// posixpath.splitext.
std::pair<std::string, std::string> splitext(std::string_view path);

// Raises ValueError("embedded null byte"), as Python does, when the path holds a NUL byte: the
// system call would take the NUL for the path's end and act on a shorter path than the one
// checked.
void refuse_null_byte(std::string_view path);

// os.path.realpath: the absolute path with every symbolic link resolved, dangling ones included;
// components that do not exist are kept as they stand. A chain of more links than the system
// follows is left unresolved from that link on. Raises ValueError for a NUL byte.
std::string realpath(std::string_view path);

// File-system queries that never raise (as os.path.* gives them); links are followed except by
// is_symlink.
bool exists(const std::string& path);
bool is_file(const std::string& path);
bool is_dir(const std::string& path);
bool is_symlink(const std::string& path);

}  // namespace quillmere::support
