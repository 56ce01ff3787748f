/*
 * Holds the path helpers to the results of Python's os.path and pathlib. Most of the tests are
 * tables over pure text functions, which never need the paths to exist. The file system queries
 * and the link resolution instead build a small tree in the temporary folder, compare answers
 * against it and remove it at the end. Two families of functions split a path differently, so a
 * result from one can't be assumed of the other.
 */
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/errors.hpp"

namespace quillmere::support {
namespace {

TEST(Paths, Normpath) {
    // Exactly two leading slashes are kept, while three or more become one. A ".." removes the
    // name before it; with none left it stays in a relative path, so "a/../.." gives "..", and
    // vanishes at the root.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"//a", "//a"},
        {"///a", "/a"},
        {"//a//b/", "//a/b"},
        {"//", "//"},
        {"a/../..", ".."},
        {"../a/..", ".."},
        {"/..", "/"},
        {"/a/./b/../c", "/a/c"},
        {"a//b/./", "a/b"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(normpath(path), expected) << path;
    }
}

TEST(Paths, Join) {
    EXPECT_EQ(join("a", "b"), "a/b");
    EXPECT_EQ(join("a/", "b"), "a/b");
    EXPECT_EQ(join("a", "/b"), "/b");
    EXPECT_EQ(join("", "b"), "b");
    EXPECT_EQ(join("a", ""), "a/");
    // An absolute part discards all before it, so "a" and "b/" are lost at "/c". The empty last
    // part then adds only a slash: "/c/d" becomes "/c/d/".
    EXPECT_EQ(join({"a", "b/", "/c", "d", ""}), "/c/d/");
    EXPECT_EQ(join({"only"}), "only");
}

TEST(Paths, Relpath) {
    // Both paths are normalised and their common start is dropped; then comes one ".." for each
    // name left in the start, followed by the rest of the path. For "a/b" from "a/c" the common
    // part is "a", "c" costs one "..", and "b" follows. An empty start counts as the current
    // directory, and "//" matches "/" as a root.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"a/b", "a/c", "../b"},    {"a/b", "a/b", "."},
        {"a", "a/b/c", "../.."},   {"a/./b/", "a", "b"},
        {"x/../y", ".", "y"},      {"x/../y", "", "y"},
        {"..", ".", ".."},         {"../a", "b", "../../a"},
        {"../../x", "..", "../x"}, {"/a/b", "/a/c/d", "../../b"},
        {"/", "/a", ".."},         {"//a/b", "/a", "b"},
    };
    for (const auto& [path, start, expected] : cases) {
        EXPECT_EQ(relpath(path, start), expected) << path << " from " << start;
    }
    EXPECT_EQ(relpath("a/b"), "a/b");
    // An absolute and a relative path share no known starting point, so mixing them is refused in
    // either order.
    EXPECT_THROW(relpath("/a", "b"), ValueError);
    EXPECT_THROW(relpath("a", "/b"), ValueError);
    EXPECT_THROW(relpath("", "a"), ValueError);
    // The answer would need the names of the working directory's parents.
    EXPECT_THROW(relpath("a", "../b"), ValueError);
}

TEST(Paths, Abspath) {
    EXPECT_EQ(abspath("/a/./b/.."), "/a");
    EXPECT_EQ(abspath("//a/b/"), "//a/b");
    const std::string cwd = std::filesystem::current_path().string();
    // The ".." is resolved in the text alone: "x" doesn't have to exist.
    EXPECT_EQ(abspath("x/../y"), normpath(cwd + "/y"));
    EXPECT_EQ(abspath(""), normpath(cwd));
}

TEST(Paths, DirnameBasenameIsabs) {
    // The cut is at the last slash. Slashes at the end of the head are then stripped, as in
    // "a//b", unless the head is nothing but slashes, which is how "//a" keeps "//".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"a/b/", "a/b", ""}, {"a/b", "a", "b"},       {"a", "", "a"},
        {"/", "/", ""},      {"//", "//", ""},        {"//a", "//", "a"},
        {"/a", "/", "a"},    {"///a/b", "///a", "b"}, {"a//b", "a", "b"},
    };
    for (const auto& [path, head, tail] : cases) {
        EXPECT_EQ(dirname(path), head) << path;
        EXPECT_EQ(basename(path), tail) << path;
    }
    EXPECT_TRUE(isabs("/a"));
    EXPECT_TRUE(isabs("//"));
    EXPECT_FALSE(isabs("a/b"));
    EXPECT_FALSE(isabs(""));
}

TEST(Paths, Splitext) {
    // Only a dot in the last component counts, and its leading dots never start an extension. In
    // "x/..a.b" the two leading dots are skipped and the split falls at the later one, giving
    // "x/..a" and ".b".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"a.tar.gz", "a.tar", ".gz"}, {".bashrc", ".bashrc", ""}, {"...", "...", ""},
        {"a/.x", "a/.x", ""},         {"a.b/c", "a.b/c", ""},     {"a.", "a", "."},
        {"..a", "..a", ""},           {"x/..a.b", "x/..a", ".b"}, {"", "", ""},
    };
    for (const auto& [path, root, extension] : cases) {
        EXPECT_EQ(splitext(path), std::make_pair(root, extension)) << path;
    }
}

TEST(Paths, PurePathProperties) {
    struct Case {
        std::string path, name, stem, suffix, parent;
        std::vector<std::string> parts;
    };
    // These follow pathlib and differ from dirname, basename and splitext above. A trailing slash
    // is ignored, so "a/b/" has the name "b" and not an empty one, and "a." has no suffix where
    // splitext gives ".". Components of "." disappear but ".." is kept, since removing it could
    // change the meaning when a link comes before it.
    const std::vector<Case> cases = {
        {"a/b/", "b", "b", "", "a", {"a", "b"}},
        {".bashrc", ".bashrc", ".bashrc", "", ".", {".bashrc"}},
        {"a.tar.gz", "a.tar.gz", "a.tar", ".gz", ".", {"a.tar.gz"}},
        {"a.", "a.", "a.", "", ".", {"a."}},
        {"..", "..", "..", "", ".", {".."}},
        {"/", "", "", "", "/", {"/"}},
        {"//a/b", "b", "b", "", "//a", {"//", "a", "b"}},
        {"///a/b", "b", "b", "", "/a", {"/", "a", "b"}},
        {"a/..", "..", "..", "", "a", {"a", ".."}},
        {"", "", "", "", ".", {}},
        {".", "", "", "", ".", {}},
        {"x/.y.z", ".y.z", ".y", ".z", "x", {"x", ".y.z"}},
        {"a/./b", "b", "b", "", "a", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_name(c.path), c.name) << c.path;
        EXPECT_EQ(path_stem(c.path), c.stem) << c.path;
        EXPECT_EQ(path_suffix(c.path), c.suffix) << c.path;
        EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
        EXPECT_EQ(path_parts(c.path), c.parts) << c.path;
    }
}

TEST(Paths, FileSystemQueriesNeverRaise) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qm_paths_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "dir");
    const std::string file = (folder / "file").string();
    { std::ofstream(file) << "x"; }
    const std::string link = (folder / "link").string();
    const std::string dangling = (folder / "dangling").string();
    std::filesystem::create_symlink(file, link);
    std::filesystem::create_symlink(folder / "missing", dangling);
    const std::string dir = (folder / "dir").string();

    struct Case {
        std::string path;
        bool exists, is_file, is_dir, is_symlink;
    };
    // Only is_symlink looks at the link itself; the other three follow it, so a dangling link is a
    // symlink that doesn't exist. A path below a plain file answers false instead of raising. In
    // the last case the text before the null byte names a real file, so cutting the path there
    // would wrongly give true.
    const std::vector<Case> cases = {
        {file, true, true, false, false},
        {dir, true, false, true, false},
        {link, true, true, false, true},
        {dangling, false, false, false, true},
        {(folder / "missing").string(), false, false, false, false},
        {file + "/below", false, false, false, false},
        {"", false, false, false, false},
        {file + std::string(1, '\0') + "x", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exists(c.path), c.exists) << c.path;
        EXPECT_EQ(is_file(c.path), c.is_file) << c.path;
        EXPECT_EQ(is_dir(c.path), c.is_dir) << c.path;
        EXPECT_EQ(is_symlink(c.path), c.is_symlink) << c.path;
    }
    std::filesystem::remove_all(folder);
}

TEST(Paths, RefuseNullByte) {
    EXPECT_NO_THROW(refuse_null_byte("docs/a.md"));
    EXPECT_NO_THROW(refuse_null_byte(""));
    // The lengths are passed because a string built from a bare literal would end at the first
    // null byte. The third path has 20 characters, the null byte and 16 more, 37 in all.
    for (const std::string& path : {std::string("a\0b", 3), std::string(1, '\0'),
                                    std::string("docs/../outside/v.md\0/../../docs/x.md", 37)}) {
        try {
            refuse_null_byte(path);
            // This doesn't leave the test, so realpath and the remaining paths are still checked.
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& error) {
            EXPECT_EQ(error.message(), "embedded null byte");
        }
        EXPECT_THROW(realpath(path), ValueError);
    }
}

TEST(Paths, RealpathResolvesLinksLikePython) {
    const std::filesystem::path made =
        std::filesystem::temp_directory_path() / ("qm_realpath_" + std::to_string(getpid()));
    std::filesystem::create_directories(made / "real/sub");
    // The temporary folder may itself be reached through a link.
    const std::string root = std::filesystem::canonical(made).string();
    std::filesystem::create_directory_symlink(root + "/real", root + "/abs");  // absolute
    std::filesystem::create_directory_symlink("real/sub", root + "/rel");      // relative
    // A relative target counts from the folder holding the link: "real/../nowhere/x" ends at
    // "nowhere/x" under the root. The target doesn't exist, and resolving must still give its
    // path.
    std::filesystem::create_symlink("../nowhere/x", root + "/real/dangling");
    // Resolving chain1 takes three links in a row: chain1 to chain2, to abs/sub, and through abs
    // to real/sub.
    std::filesystem::create_symlink("chain2", root + "/chain1");
    std::filesystem::create_symlink("abs/sub", root + "/chain2");
    std::filesystem::create_symlink("loop", root + "/loop");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {root + "/real/sub", root + "/real/sub"},
        {root + "/abs/sub/page.md", root + "/real/sub/page.md"},
        {root + "/rel/page.md", root + "/real/sub/page.md"},
        // ".." is taken after the link before it is resolved, as the system does.
        {root + "/rel/../x.md", root + "/real/x.md"},
        {root + "/abs/../x.md", root + "/x.md"},
        {root + "/real/dangling", root + "/nowhere/x"},
        {root + "/chain1/y", root + "/real/sub/y"},
        {root + "/missing/a/../b", root + "/missing/b"},
        {root + "/./real//sub/", root + "/real/sub"},
        {"/", "/"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(realpath(path), expected) << path;
    }
    // A loop stays unresolved instead of hanging.
    EXPECT_EQ(realpath(root + "/loop/z"), root + "/loop/z");
    // Removal deletes the links themselves and doesn't follow them, so the loop is harmless here.
    std::filesystem::remove_all(made);
}

}  // namespace
}  // namespace quillmere::support
