// Moving pages between layouts, rewriting their links, removing pages, and the refusal to touch
// anything outside the docs folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/be/page_atlas.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "tests/src/be/layout_fixture.hpp"

namespace quillmere::be::page_atlas {
namespace {

using testing::TempDocs;
namespace fs = std::filesystem;

// Tree of one folder module with one child; an empty object stands for a module without children.
// The page of login belongs at auth/login.md when hierarchical and at login.md when flat, while
// auth.md stays at the root in both layouts.
const Json AUTH_TREE = {{"auth", {{"children", {{"login", Json::object()}}}}}};

// Narrows the capture to info level, so the exact comparisons of move messages are not disturbed
// by warnings.
std::vector<std::string> info_messages(const support::LogCapture& capture) {
    return capture.messages(support::LogLevel::info);
}

TEST(RelocateDocs, RootPageMovesIntoItsFolderForHierarchical) {
    TempDocs docs;
    docs.write("login.md");
    support::LogCapture capture;
    // The result lists the new places of the pages that moved, relative to the docs folder. The
    // tree also names auth, but auth.md does not exist here and is passed over without an entry or
    // an error.
    EXPECT_EQ(relocate_docs(docs.dir(), AUTH_TREE, "hierarchical"),
              (std::vector<std::string>{"auth/login.md"}));
    EXPECT_TRUE(docs.is_file("auth/login.md"));
    EXPECT_FALSE(docs.exists("login.md"));
    EXPECT_EQ(info_messages(capture),
              (std::vector<std::string>{"Moved login.md to auth/login.md"}));
}

// Runs the same move on two folders: in the first, login.md is the only entry of auth, in the
// second another file stays behind.
TEST(RelocateDocs, NestedPageMovesToRootForFlatAndEmptyFolderGoes) {
    TempDocs docs;
    docs.write("auth/login.md", "content");
    EXPECT_EQ(relocate_docs(docs.dir(), AUTH_TREE, "flat"), (std::vector<std::string>{"login.md"}));
    EXPECT_EQ(docs.read("login.md"), "content");
    // Moving the last page out leaves auth empty, so it is removed. The clean-up stops at the docs
    // folder itself.
    EXPECT_FALSE(docs.exists("auth"));
    EXPECT_TRUE(fs::is_directory(docs.dir()));

    TempDocs kept;
    kept.write("auth/login.md");
    // This file belongs to no module, so it is not moved, and its presence keeps the auth folder
    // alive.
    kept.write("auth/other.txt");
    EXPECT_EQ(relocate_docs(kept.dir(), AUTH_TREE, "flat"), (std::vector<std::string>{"login.md"}));
    EXPECT_TRUE(kept.is_file("auth/other.txt"));
}

TEST(RelocateDocs, NothingMovesWhenThePlaceIsTakenOrNothingExists) {
    TempDocs docs;
    // With both places of login filled, each layout finds its target taken. Distinct texts would
    // show an overwrite in either direction.
    docs.write("login.md", "root");
    docs.write("auth/login.md", "nested");
    docs.write("auth.md", "top");
    for (const char* layout : {"hierarchical", "flat"}) {
        EXPECT_TRUE(relocate_docs(docs.dir(), AUTH_TREE, layout).empty()) << layout;
    }
    EXPECT_EQ(docs.read("login.md"), "root");
    EXPECT_EQ(docs.read("auth/login.md"), "nested");
    EXPECT_EQ(docs.read("auth.md"), "top");

    TempDocs empty;
    EXPECT_TRUE(relocate_docs(empty.dir(), AUTH_TREE, "flat").empty());
    // A null tree and an empty object both count as having no modules, so the result is empty and
    // nothing is created on disk.
    EXPECT_TRUE(relocate_docs(empty.dir(), Json(), "flat").empty());
    EXPECT_TRUE(relocate_docs(empty.dir(), Json::object(), "flat").empty());
    EXPECT_TRUE(fs::is_empty(empty.dir()));
}

TEST(RelocateDocs, TargetOccupiedByAFolderRaises) {
    TempDocs docs;
    // Writing a file below auth/login.md makes that path a folder. A page at the target means the
    // move is quietly left out, but a folder there is an error.
    docs.write("auth/login.md/inner.txt");
    docs.write("login.md");
    EXPECT_THROW(relocate_docs(docs.dir(), AUTH_TREE, "hierarchical"), support::OSError);
}

TEST(OrganizeDocs, SwitchesLayoutBothWaysAndRewritesLinks) {
    TempDocs docs;
    // Three levels deep, so the page of token goes to auth/login/token.md and its links need two
    // steps up. store has no children and stays at the root in both layouts.
    const Json tree = {
        {"auth", {{"children", {{"login", {{"children", {{"token", Json::object()}}}}}}}}},
        {"store", Json::object()}};
    // The calls below pass no tree, so organize_docs takes it from this file in the docs folder.
    docs.write("unit_outline.json", tree.dump());
    docs.write("overview.md", "[a](auth.md) [l](login.md) [t](token.md)\n");
    docs.write("auth.md", "[l](login.md) [s](store.md)\n");
    docs.write("login.md", "[t](token.md) [up](auth.md)\n");
    docs.write("token.md", "[o](overview.md) [l](login.md)\n");
    docs.write("store.md", "[ext](https://x.org/login.md)\n");

    organize_docs(docs.dir(), "hierarchical");
    EXPECT_EQ(docs.read("overview.md"),
              "[a](auth.md) [l](auth/login.md) [t](auth/login/token.md)\n");
    // Targets are relative to the page that holds the link: token is auth/login/token.md from the
    // root, but login/token.md from auth/login.md, and auth is ../auth.md from there.
    EXPECT_EQ(docs.read("auth.md"), "[l](auth/login.md) [s](store.md)\n");
    EXPECT_EQ(docs.read("auth/login.md"), "[t](login/token.md) [up](../auth.md)\n");
    EXPECT_EQ(docs.read("auth/login/token.md"), "[o](../../overview.md) [l](../login.md)\n");
    // An address with a scheme is left alone, although its last part, login.md, matches a page
    // that moved.
    EXPECT_EQ(docs.read("store.md"), "[ext](https://x.org/login.md)\n");
    EXPECT_FALSE(docs.exists("login.md"));

    // Going back must restore the starting texts exactly and remove both emptied folders,
    // auth/login and then auth.
    organize_docs(docs.dir(), "flat");
    EXPECT_EQ(docs.read("overview.md"), "[a](auth.md) [l](login.md) [t](token.md)\n");
    EXPECT_EQ(docs.read("login.md"), "[t](token.md) [up](auth.md)\n");
    EXPECT_EQ(docs.read("token.md"), "[o](overview.md) [l](login.md)\n");
    EXPECT_FALSE(docs.exists("auth"));
}

TEST(OrganizeDocs, WithoutATreeRewritesRootPagesAgainstRootStems) {
    TempDocs docs;
    // With no tree to place pages by, a link is matched by the last part of its path against the
    // names of root pages: guides/readme.md becomes readme.md, and sub/overview.md becomes a link
    // of the page to itself.
    docs.write("overview.md", "[r](guides/readme.md) [o](sub/overview.md)\n");
    docs.write("readme.md", "plain\n");
    organize_docs(docs.dir(), "hierarchical");
    EXPECT_EQ(docs.read("overview.md"), "[r](readme.md) [o](overview.md)\n");
}

TEST(OrganizeDocs, WritesOnlyChangedPagesAndReplacesThemWhole) {
    TempDocs docs;
    docs.write("auth.md", "[l](auth/login.md)\r\n");  // right link, CR LF kept as it is
    docs.write("auth/login.md", "[a](auth.md)\r\nline two\r\n");
    // The byte 0xff cannot occur in UTF-8, so this page cannot be read as text. Its link would
    // otherwise become auth/login.md; instead the whole page stays byte for byte.
    docs.write("bad.md", "[l](login.md) \xff\n");
    // Two days back is far enough that a write during the test would show as a changed time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const char* page : {"auth.md", "auth/login.md", "bad.md"}) {
        fs::last_write_time(docs.path(page), old_time);
    }
    struct stat before {};
    ASSERT_EQ(::stat(docs.path("auth/login.md").c_str(), &before), 0);

    // A tree passed by pointer is used directly; this docs folder has no outline file.
    organize_docs(docs.dir(), "hierarchical", &AUTH_TREE);

    EXPECT_EQ(docs.read("auth.md"), "[l](auth/login.md)\r\n");
    EXPECT_EQ(fs::last_write_time(docs.path("auth.md")), old_time);
    EXPECT_EQ(docs.read("bad.md"), "[l](login.md) \xff\n");
    EXPECT_EQ(fs::last_write_time(docs.path("bad.md")), old_time);
    // The fixed page is written with line feeds, as a new file renamed over the old one.
    EXPECT_EQ(docs.read("auth/login.md"), "[a](../auth.md)\nline two\n");
    struct stat after {};
    ASSERT_EQ(::stat(docs.path("auth/login.md").c_str(), &after), 0);
    // The old file still holds its inode while the replacement is being written, so a replaced
    // page must have a different number. Writing into the old file would keep it.
    EXPECT_NE(before.st_ino, after.st_ino);
    // One entry means that no temporary file is left beside the page.
    EXPECT_EQ(std::distance(fs::directory_iterator(docs.path("auth")), fs::directory_iterator()),
              1);
}

// Every file below a folder with its bytes and permission bits, the folders, and links as
// "-> target".
std::map<std::string, std::string> snapshot(const std::string& root) {
    // Keys are paths relative to the root, and the map sorts them, so two folders at different
    // places compare equal whatever order the directory walk gives.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // Links must be tested first, because is_directory follows them and would record a link to
        // a folder as a plain folder.
        if (entry.is_symlink()) {
            files[relative] = "-> " + fs::read_symlink(entry.path()).string();
            continue;
        }
        if (entry.is_directory()) {
            files[relative] = "<folder>";
            continue;
        }
        struct stat info {};
        ::stat(entry.path().c_str(), &info);
        // The mask drops the file type and keeps the permission bits. They are printed in decimal,
        // so mode 0600 appears as 384 before the bytes.
        files[relative] =
            std::to_string(info.st_mode & 07777) + " " + support::read_bytes(entry.path().string());
    }
    return files;
}

// A layout switch writes each moved page once, at its new place; the result is the one of moving
// every page first and rewriting the links after.
TEST(OrganizeDocs, SwitchWritesMovedPagesAtTheirNewPlaceAsMovingFirstWould) {
    // The child x of a has the nested place a/x.md, which is also the root place of the module
    // named a/x, so two modules claim one path.
    const Json chain = {{"a", {{"children", {{"x", Json::object()}}}}}, {"a/x", Json::object()}};
    // The name login occurs as a child of auth and again at the top, giving one name two places,
    // auth/login.md and login.md.
    const Json twice = {{"auth", {{"children", {{"login", Json::object()}}}}},
                        {"login", Json::object()}};
    struct Case {
        const char* name;
        Json tree;
        // A vector keeps the listed order, which matters because the last page is the one that
        // gets special permissions below.
        std::vector<std::pair<std::string, std::string>> pages;
        const char* layout;
    };
    const std::vector<Case> cases = {
        {"to nested",
         AUTH_TREE,
         {{"auth.md", "[l](login.md)\n"}, {"login.md", "[a](auth.md)\n"}},
         "hierarchical"},
        {"to root",
         AUTH_TREE,
         {{"auth.md", "[l](auth/login.md)\n"},
          {"auth/login.md", "[a](../auth.md) [t](#top)\n"},
          {"auth/keep.txt", "kept\n"}},
         "flat"},
        {"unchanged and unreadable pages",
         AUTH_TREE,
         {{"auth.md", "no links\n"}, {"auth/login.md", "[a](../auth.md) \xff\n"}},
         "flat"},
        {"names with slashes",
         chain,
         {{"a/x.md", "[x](x.md)\n"}, {"a.md", "[x](a/x.md)\n"}},
         "flat"},
        {"a name twice",
         twice,
         {{"login.md", "[a](auth.md)\n"}, {"auth.md", "[l](login.md)\n"}},
         "hierarchical"},
    };
    for (const Case& test : cases) {
        TempDocs organized;
        TempDocs reference;
        // Both folders start out the same, so a difference at the end comes from the way they were
        // organised.
        for (const TempDocs* docs : {&organized, &reference}) {
            for (const auto& [page, text] : test.pages) {
                docs->write(page, text);
            }
            // An unusual mode shows whether permissions survive. In the first case this is
            // login.md, which is both moved and rewritten, so its new file must take over 0600.
            ASSERT_EQ(::chmod(docs->path(test.pages.back().first).c_str(), 0600), 0);
        }
        support::LogCapture organized_log;
        organize_docs(organized.dir(), test.layout, &test.tree);
        // Taken before the second capture starts, so this list holds the messages of the one-step
        // run alone.
        const auto organized_moves = info_messages(organized_log);
        support::LogCapture reference_log;
        // The reference moves first and rewrites second. Its capture spans both calls, so equal
        // lists also mean that neither way reports a move more often than the other.
        relocate_docs(reference.dir(), test.tree, test.layout);
        organize_docs(reference.dir(), test.layout, &test.tree);
        EXPECT_EQ(snapshot(organized.dir()), snapshot(reference.dir())) << test.name;
        EXPECT_EQ(organized_moves, info_messages(reference_log)) << test.name;
    }
}

TEST(OrganizeDocs, MovedPageWithoutLinkChangesIsRenamedAndKeepsItsTime) {
    TempDocs docs;
    docs.write("auth/login.md", "no links\n");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(docs.path("auth/login.md"), old_time);
    struct stat before {};
    ASSERT_EQ(::stat(docs.path("auth/login.md").c_str(), &before), 0);
    organize_docs(docs.dir(), "flat", &AUTH_TREE);
    struct stat after {};
    ASSERT_EQ(::stat(docs.path("login.md").c_str(), &after), 0);
    // A plain rename keeps the inode and the modification time, whereas a page with changed links
    // is written as a new file.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fs::last_write_time(docs.path("login.md")), old_time);
    EXPECT_FALSE(docs.exists("auth"));
}

TEST(RemoveDoc, RemovesEmptiedFoldersUpToTheDocsRoot) {
    TempDocs docs;
    docs.write("a/b/c.md");
    // Deleting c.md empties b, and removing b empties a, so both go. The docs folder is empty as
    // well by then, but is kept.
    remove_doc(docs.dir(), docs.path("a/b/c.md"));
    EXPECT_FALSE(docs.exists("a"));
    EXPECT_TRUE(fs::is_directory(docs.dir()));

    docs.write("a/b/c.md");
    // A second page in b stops the climb at the first step, so neither b nor a is removed.
    docs.write("a/b/keep.md");
    remove_doc(docs.dir(), docs.path("a/b/c.md"));
    EXPECT_FALSE(docs.exists("a/b/c.md"));
    EXPECT_TRUE(docs.is_file("a/b/keep.md"));
}

TEST(RemoveDoc, MissingFileRaisesAndRemovesNoFolder) {
    TempDocs docs;
    // The folder is already empty, so a clean-up that ran despite the failed delete would remove
    // it.
    docs.mkdir("a/b");
    EXPECT_THROW(remove_doc(docs.dir(), docs.path("a/b/c.md")), support::FileNotFoundError);
    EXPECT_TRUE(fs::is_directory(docs.path("a/b")));
}

TEST(RemoveEmptyParents, NothingOutsideOrAtTheRoot) {
    TempDocs outer;
    outer.mkdir("docs");
    outer.mkdir("elsewhere/empty");
    const std::string docs = outer.path("docs");
    // The page path need not exist; the climb starts at its parent folder. That folder is empty,
    // so being outside docs is what keeps it.
    _remove_empty_parents(docs, outer.path("elsewhere/empty/x.md"));
    EXPECT_TRUE(fs::is_directory(outer.path("elsewhere/empty")));
    // Here the parent is the docs folder itself, and it is empty, so the rule that the root stays
    // is the one being tested.
    _remove_empty_parents(docs, docs + "/x.md");
    EXPECT_TRUE(fs::is_directory(docs));
    // A sibling whose name merely starts with the docs folder's name is outside too.
    outer.mkdir("docs2/empty");
    _remove_empty_parents(docs, outer.path("docs2/empty/x.md"));
    EXPECT_TRUE(fs::is_directory(outer.path("docs2/empty")));
}

// Module names that are not file-safe must never make a page operation touch a file outside the
// docs folder.
class OutsideDocsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The same page exists above and inside the docs folder, so a path that escapes would meet
        // a real file and leave a visible change.
        outer.write("evil.md", "[l](login.md)\n");
        outer.write("docs/evil.md", "[l](login.md)\n");
        outer.write("docs/auth.md", "[l](login.md)\n");
    }
    std::string docs() const { return outer.path("docs"); }

    TempDocs outer;
    // ".." as a folder name puts its child's hierarchical page one level above the docs folder.
    const Json tree = {{"..", {{"children", {{"evil", Json::object()}}}}},
                       {"auth", {{"children", {{"login", Json::object()}}}}}};
};

TEST_F(OutsideDocsFolder, RelocateNeverMovesFromOrTo) {
    support::LogCapture capture;
    // The two places of evil are ../evil.md and evil.md, so the two layouts would move it in
    // opposite directions. Both places hold a file, so an empty result could also mean a taken
    // target; the warning checked below tells a refusal apart.
    EXPECT_TRUE(relocate_docs(docs(), tree, "hierarchical").empty());
    EXPECT_TRUE(relocate_docs(docs(), tree, "flat").empty());
    EXPECT_TRUE(outer.is_file("evil.md"));
    EXPECT_TRUE(outer.is_file("docs/evil.md"));
    EXPECT_FALSE(capture.messages(support::LogLevel::warning).empty());
}

TEST_F(OutsideDocsFolder, OrganizeNeverRewritesOutside) {
    support::LogCapture capture;
    // No login.md exists, yet the link in docs/auth.md is rewritten: link targets follow the tree,
    // not the files present.
    organize_docs(docs(), "hierarchical", &tree);
    EXPECT_EQ(outer.read("evil.md"), "[l](login.md)\n");
    // The rest of the docs folder is still organised.
    EXPECT_EQ(outer.read("docs/auth.md"), "[l](auth/login.md)\n");
    const auto warnings = capture.messages(support::LogLevel::warning);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Skipping page path ../evil.md: it lies outside the docs folder " + docs()),
              warnings.end());
}

TEST_F(OutsideDocsFolder, RemoveRefusesAPathOutside) {
    support::LogCapture capture;
    // The text begins with the docs folder, so the path is seen to be outside once its ".." is
    // resolved. The refusal is a warning and a normal return, unlike the exception for a missing
    // file.
    remove_doc(docs(), docs() + "/../evil.md");
    EXPECT_TRUE(outer.is_file("evil.md"));
    EXPECT_EQ(capture.messages(support::LogLevel::warning).size(), 1u);
}

TEST(RemoveDoc, PathsWithANulByteAreRefusedBeforeAnySystemCall) {
    TempDocs outer;
    outer.write("outside/victim.md", "keep");
    outer.mkdir("docs");
    const std::string docs = outer.path("docs");
    // The text checks pass, but the system call would stop at the NUL.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"remove_doc",
         [&] {
             // Resolved as text, the two ".." after the NUL cancel victim.md and outside, which
             // gives docs/x.md. Cut at the NUL, the same path names outside/victim.md. The
             // one-character string is needed because a NUL inside a literal would end it early.
             remove_doc(docs,
                        docs + "/../outside/victim.md" + std::string(1, '\0') + "/../../docs/x.md");
         }},
        {"_remove_empty_parents",
         [&] { _remove_empty_parents(docs, docs + "/" + std::string(1, '\0') + "x/f.md"); }},
        {"docs folder", [&] { remove_doc(docs + std::string(1, '\0'), docs + "/x.md"); }},
    };
    for (const auto& [label, call] : cases) {
        try {
            call();
            // Reached when the call returned without throwing. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << label << ": accepted";
        } catch (const support::ValueError& error) {
            EXPECT_EQ(error.message(), "embedded null byte") << label;
        }
    }
    EXPECT_EQ(outer.read("outside/victim.md"), "keep");
    // The docs folder is empty, so a clean-up working on a shortened path could have removed it.
    EXPECT_TRUE(fs::is_directory(docs));
}

// A docs folder whose "auth" folder is a link to a folder outside it: the page texts all stay
// inside, but their real places do not.
class LinkedOutOfDocsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        outer.write("outside/login.md", "[s](session.md)\n");
        outer.write("outside/session.md", "# session\n");
        outer.mkdir("outside/empty");
        outer.write("docs/auth.md", "[l](login.md)\n");
        // The link text is resolved from the folder that holds the link, so "../outside" leads
        // from docs to its sibling.
        fs::create_directory_symlink("../outside", outer.path("docs/auth"));
        // Taken last, once the outside folder is complete, as the state the tests compare with.
        before = snapshot(outer.path("outside"));
    }
    std::string docs() const { return outer.path("docs"); }
    // Compares names, bytes, permission bits and links, so an added, removed or rewritten file is
    // noticed.
    void expect_outside_unchanged() const { EXPECT_EQ(snapshot(outer.path("outside")), before); }

    TempDocs outer;
    std::map<std::string, std::string> before;
    const Json tree = {
        {"auth", {{"children", {{"login", Json::object()}, {"session", Json::object()}}}}}};
};

TEST_F(LinkedOutOfDocsFolder, OrganizeNeitherRewritesNorMovesOutside) {
    support::LogCapture capture;
    organize_docs(docs(), "hierarchical", &tree);
    expect_outside_unchanged();
    // The page inside is still organised.
    EXPECT_EQ(outer.read("docs/auth.md"), "[l](auth/login.md)\n");
    const auto warnings = capture.messages(support::LogLevel::warning);
    EXPECT_NE(
        std::find(warnings.begin(), warnings.end(),
                  "Skipping page path auth/login.md: it lies outside the docs folder " + docs()),
        warnings.end());

    // Switching to flat would move the pages out of the linked folder into the docs root.
    organize_docs(docs(), "flat", &tree);
    expect_outside_unchanged();
    // The outside page was neither moved nor copied into the docs root.
    EXPECT_FALSE(outer.exists("docs/login.md"));
}

TEST_F(LinkedOutOfDocsFolder, RelocateNeverMovesIntoTheLinkedFolder) {
    // Frees the target auth/login.md, so a taken place cannot be the reason why nothing moves. The
    // snapshot is then renewed to match.
    fs::remove(outer.path("outside/login.md"));
    before = snapshot(outer.path("outside"));
    outer.write("docs/login.md", "flat page");
    support::LogCapture capture;
    EXPECT_TRUE(relocate_docs(docs(), tree, "hierarchical").empty());
    expect_outside_unchanged();
    EXPECT_EQ(outer.read("docs/login.md"), "flat page");
    EXPECT_FALSE(capture.messages(support::LogLevel::warning).empty());
}

TEST_F(LinkedOutOfDocsFolder, RemoveNeverDeletesThroughTheLink) {
    support::LogCapture capture;
    remove_doc(docs(), docs() + "/auth/login.md");
    // outside/empty really is empty, so it survives because its real place is outside. The two
    // calls together log one warning.
    _remove_empty_parents(docs(), docs() + "/auth/empty/page.md");
    expect_outside_unchanged();
    EXPECT_EQ(capture.messages(support::LogLevel::warning).size(), 1u);
}

TEST(OrganizeDocs, APageThatIsALinkIsRewrittenInPlaceOfItsTargetOnlyInside) {
    TempDocs outer;
    outer.write("outside/far.md", "[l](login.md)\n");
    outer.write("docs/auth/login.md", "# login\n");
    outer.write("docs/store/near.md", "[l](login.md)\n");
    // Neither near nor far is in the tree, but pages at the docs root have their links rewritten
    // all the same.
    fs::create_symlink("store/near.md", outer.path("docs/near.md"));
    fs::create_symlink("../outside/far.md", outer.path("docs/far.md"));
    const std::string docs = outer.path("docs");
    const Json tree = {{"auth", {{"children", {{"login", Json::object()}}}}}};
    support::LogCapture capture;
    organize_docs(docs, "hierarchical", &tree);
    // The link stays a link; its target inside the docs folder is rewritten.
    EXPECT_TRUE(fs::is_symlink(outer.path("docs/near.md")));
    // The new target is relative to the place of the link in the docs root. Seen from store, where
    // the file really lies, it would be ../auth/login.md.
    EXPECT_EQ(outer.read("docs/store/near.md"), "[l](auth/login.md)\n");
    // A link that leads out is skipped, and stays a link.
    EXPECT_TRUE(fs::is_symlink(outer.path("docs/far.md")));
    EXPECT_EQ(outer.read("outside/far.md"), "[l](login.md)\n");
    const auto warnings = capture.messages(support::LogLevel::warning);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Skipping page path far.md: it lies outside the docs folder " + docs),
              warnings.end());
}

TEST(OrganizeDocs, AMovedPageThatIsALinkMovesAsTheLinkAndItsTargetIsRewritten) {
    TempDocs outer;
    outer.write("docs/store/login.md", "[s](session.md) [g](guide.md)\n");
    outer.write("docs/session.md", "# session\n");
    outer.write("docs/guide.md", "# guide\n");
    // The target is an absolute path, so the link still leads to the same file after it moves into
    // auth. A relative one would be resolved from the new folder.
    fs::create_symlink(outer.path("docs/store/login.md"), outer.path("docs/login.md"));
    const std::string docs = outer.path("docs");
    const Json tree = {
        {"auth", {{"children", {{"login", Json::object()}, {"session", Json::object()}}}}}};
    organize_docs(docs, "hierarchical", &tree);
    // The link entry moved; the page it leads to was rewritten where it is, not copied over it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outer.path("docs/login.md"))));
    ASSERT_TRUE(fs::is_symlink(outer.path("docs/auth/login.md")));
    EXPECT_EQ(fs::read_symlink(outer.path("docs/auth/login.md")),
              outer.path("docs/store/login.md"));
    // Links are worked out from auth/login.md, the new place of the link: session.md moved into
    // the same folder and keeps its short form, while guide.md stayed at the root and needs one
    // step up.
    EXPECT_EQ(outer.read("docs/store/login.md"), "[s](session.md) [g](../guide.md)\n");
    EXPECT_EQ(outer.read("docs/auth/session.md"), "# session\n");
}

TEST(RemoveDoc, ALinkedPageInsideIsRemovedAsTheLinkOnly) {
    TempDocs outer;
    outer.write("outside/far.md", "keep");
    outer.mkdir("docs/sub");
    fs::create_symlink("../../outside/far.md", outer.path("docs/sub/far.md"));
    // What counts is where the link entry lies, not where it leads: docs/sub is a real folder
    // inside, so the link is deleted and the emptied sub goes with it. A page reached through a
    // linked folder is refused instead.
    remove_doc(outer.path("docs"), outer.path("docs/sub/far.md"));
    EXPECT_FALSE(outer.exists("docs/sub"));
    EXPECT_EQ(outer.read("outside/far.md"), "keep");
}

}  // namespace
}  // namespace quillmere::be::page_atlas
