// Finding and listing pages in either layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/be/page_atlas.hpp"
#include "support/paths.hpp"
#include "tests/src/be/layout_fixture.hpp"

namespace quillmere::be::page_atlas {
namespace {

using testing::TempDocs;

// Here login is a child of auth, so its nested place is auth/login.md, while auth itself, at the
// top level, has only auth.md.
const Json AUTH_TREE = {{"auth", {{"children", {{"login", Json::object()}}}}}};

// The list is in order of preference. When the nested place and the root place are the same, as
// for auth, it appears once, and a name outside the tree gets just its root place.
TEST(CandidateRelpaths, NestedPlaceThenRoot) {
    EXPECT_EQ(_candidate_relpaths("login", AUTH_TREE),
              (std::vector<std::string>{"auth/login.md", "login.md"}));
    EXPECT_EQ(_candidate_relpaths("auth", AUTH_TREE), (std::vector<std::string>{"auth.md"}));
    EXPECT_EQ(_candidate_relpaths("overview", AUTH_TREE),
              (std::vector<std::string>{"overview.md"}));
    EXPECT_EQ(_candidate_relpaths("absent", AUTH_TREE), (std::vector<std::string>{"absent.md"}));
    // The indexed form answers the same.
    const PlaceIndex places = tree_place_index(AUTH_TREE);
    for (const char* name : {"login", "auth", "overview", "absent"}) {
        EXPECT_EQ(_candidate_relpaths(name, places), _candidate_relpaths(name, AUTH_TREE)) << name;
    }
}

// The name x stands at a/b/x and at c/x. The walk reaches c/x first although "a" comes first in
// the document, so a/b/x.md is not offered at all. A module whose value is a plain number still
// counts as a leaf.
TEST(CandidateRelpaths, FirstPlaceInWalkOrderWins) {
    const Json tree = {{"a", {{"children", {{"b", {{"children", {{"x", 1}}}}}}}}},
                       {"c", {{"children", {{"x", 1}}}}}};
    EXPECT_EQ(_candidate_relpaths("x", tree), (std::vector<std::string>{"c/x.md", "x.md"}));
    EXPECT_EQ(_candidate_relpaths("x", tree_place_index(tree)),
              (std::vector<std::string>{"c/x.md", "x.md"}));
}

TEST(FindDoc, NestedBeforeRootThenNone) {
    TempDocs docs;
    docs.write("auth/login.md");
    docs.write("login.md");
    EXPECT_EQ(find_doc(docs.dir(), "login", &AUTH_TREE), docs.path("auth/login.md"));
    // Taking the nested page away uncovers the root page, and with both gone there is no result.
    std::filesystem::remove(docs.path("auth/login.md"));
    EXPECT_EQ(find_doc(docs.dir(), "login", &AUTH_TREE), docs.path("login.md"));
    std::filesystem::remove(docs.path("login.md"));
    EXPECT_EQ(find_doc(docs.dir(), "login", &AUTH_TREE), std::nullopt);
}

TEST(FindDoc, ResultIsNormalisedAndFoldersDoNotCount) {
    TempDocs docs;
    docs.write("auth/login.md");
    // The extra "/./" must not show up in the result.
    EXPECT_EQ(find_doc(docs.dir() + "/./", "login", &AUTH_TREE), docs.path("auth/login.md"));
    docs.mkdir("folder.md");
    EXPECT_EQ(find_doc(docs.dir(), "folder", &AUTH_TREE), std::nullopt);
    // A symbolic link to a page counts as the page.
    ASSERT_EQ(::symlink("auth/login.md", docs.path("linked.md").c_str()), 0);
    EXPECT_EQ(find_doc(docs.dir(), "linked", &AUTH_TREE), docs.path("linked.md"));
}

// The listed set must answer every entry as a stat would: links to pages count, links to
// folders, dangling links and folders named like pages do not, and a linked folder is looked into.
TEST(ExistingPages, AnswersAsIsFileDoes) {
    TempDocs docs;
    docs.write("auth/login.md");
    docs.write("root.md");
    docs.mkdir("folder.md");
    ASSERT_EQ(::symlink("root.md", docs.path("linked.md").c_str()), 0);
    ASSERT_EQ(::symlink("gone.md", docs.path("dangling.md").c_str()), 0);
    ASSERT_EQ(::symlink("auth", docs.path("dir-link.md").c_str()), 0);
    ASSERT_EQ(::symlink("auth", docs.path("via").c_str()), 0);
    ExistingPages existing(docs.dir());
    // The paths also cover a page reached through a linked folder, a folder that does not exist
    // and a ".." step. The expected answer is taken from support::is_file for the same path, so
    // the two cannot drift apart.
    for (const char* page :
         {"auth/login.md", "root.md", "folder.md", "linked.md", "dangling.md", "dir-link.md",
          "via/login.md", "absent.md", "auth/absent.md", "nowhere/x.md", "auth/../root.md"}) {
        EXPECT_EQ(existing.is_file(page), support::is_file(docs.path(page))) << page;
    }
    // Moves are taken from the mover; anything else only once forgotten.
    existing.moved("root.md", "auth/root.md");
    // moved changes only what the set remembers; no file has been renamed on disk.
    EXPECT_FALSE(existing.is_file("root.md"));
    EXPECT_TRUE(existing.is_file("auth/root.md"));
    docs.write("auth/new.md");
    // After this the set answers from the disk again: the new page appears, and the move that was
    // only reported is undone.
    existing.forget();
    EXPECT_TRUE(existing.is_file("auth/new.md"));
    EXPECT_TRUE(existing.is_file("root.md"));
    EXPECT_FALSE(existing.is_file("auth/root.md"));
}

TEST(FindDoc, WithTheSetAnswersAsWithout) {
    TempDocs docs;
    docs.write("auth/login.md");
    docs.write("auth.md");
    const PlaceIndex places = tree_place_index(AUTH_TREE);
    // The second spelling checks that the set gives the same normalised paths when its folder is
    // not written in the plain form.
    for (const std::string& dir : {docs.dir(), docs.dir() + "/./"}) {
        ExistingPages existing(dir);
        for (const char* name : {"login", "auth", "absent", "overview"}) {
            EXPECT_EQ(find_doc(dir, name, places, existing), find_doc(dir, name, places))
                << dir << " " << name;
        }
    }
}

// With no tree argument the nested place comes from unit_outline.json.
TEST(FindDoc, ReadsTheTreeDocumentOnlyWhenNoTreeIsGiven) {
    TempDocs docs;
    docs.write("unit_outline.json", AUTH_TREE.dump());
    docs.write("auth/login.md");
    EXPECT_EQ(find_doc(docs.dir(), "login"), docs.path("auth/login.md"));
    const Json empty = Json::object();
    // An empty tree still counts as given, so the document is not read and only login.md at the
    // root is tried, which does not exist.
    EXPECT_EQ(find_doc(docs.dir(), "login", &empty), std::nullopt);
}

// Folders named temp or starting with a dot are skipped at any depth, so b holds no page that
// counts.
TEST(FindDoc, SearchWalksFoldersInCodePointOrderSkippingHiddenAndTemp) {
    TempDocs docs;
    docs.write(".hidden/page.md");
    docs.write("temp/page.md");
    docs.write("b/temp/page.md");
    docs.write("b/.git/page.md");
    docs.write("a/deep/page.md");
    docs.write("A/x/page.md");
    const Json empty = Json::object();
    // Without the search option only the candidate places are tried, and page.md is not at the
    // root.
    EXPECT_EQ(find_doc(docs.dir(), "page", &empty), std::nullopt);
    // "A" sorts before "a"; its sub-folder is visited before the sibling "a".
    EXPECT_EQ(find_doc(docs.dir(), "page", &empty, {.search = true}), docs.path("A/x/page.md"));
    std::filesystem::remove_all(docs.path("A"));
    EXPECT_EQ(find_doc(docs.dir(), "page", &empty, {.search = true}), docs.path("a/deep/page.md"));
    std::filesystem::remove_all(docs.path("a"));
    // Only excluded folders hold it now.
    EXPECT_EQ(find_doc(docs.dir(), "page", &empty, {.search = true}), std::nullopt);
}

TEST(FindDoc, SearchVisitsAFolderBeforeItsSubFoldersAndNeverFollowsLinkedFolders) {
    TempDocs docs;
    docs.write("z/page.md");
    docs.write("z/a/page.md");
    const Json empty = Json::object();
    // The page in z wins over the one in z/a, so the shallower page is found first along a branch.
    EXPECT_EQ(find_doc(docs.dir(), "page", &empty, {.search = true}), docs.path("z/page.md"));

    TempDocs linked;
    TempDocs elsewhere;
    elsewhere.write("page.md");
    // The only page lies behind a link to a folder outside the docs, so following the link would
    // return it.
    ASSERT_EQ(::symlink(elsewhere.dir().c_str(), linked.path("link").c_str()), 0);
    EXPECT_EQ(find_doc(linked.dir(), "page", &empty, {.search = true}), std::nullopt);
}

// Even with search on, an overview in a sub-folder is not taken for the one at the root.
TEST(FindDoc, OverviewIsNeverSearched) {
    TempDocs docs;
    docs.write("sub/overview.md");
    const Json empty = Json::object();
    EXPECT_EQ(find_doc(docs.dir(), "overview", &empty, {.search = true}), std::nullopt);
    // Searching a folder that does not exist gives no result instead of an error.
    EXPECT_EQ(find_doc(docs.path("missing"), "x", &empty, {.search = true}), std::nullopt);
}

// Three of the eight entries remain. The nested login page replaces the root page of the same
// name, the extension must be lower case, and hidden files and folders are left out.
TEST(ListDocFiles, RootFilesAndNestedModulePages) {
    TempDocs docs;
    docs.write("login.md");
    docs.write("auth/login.md");
    docs.write("auth.md");
    docs.write("README.md");
    docs.write("UPPER.MD");
    docs.write(".hidden.md");
    docs.mkdir("folder.md");
    docs.write("guides/extra.md");  // nested Markdown of no module is not listed
    const StemMap files = list_doc_files(docs.dir(), &AUTH_TREE);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at("login"), "auth/login.md");
    EXPECT_EQ(files.at("auth"), "auth.md");
    EXPECT_EQ(files.at("README"), "README.md");
}

TEST(ListDocFiles, MissingFolderIsEmptyEvenWithATree) {
    TempDocs docs;
    EXPECT_TRUE(list_doc_files(docs.path("missing"), &AUTH_TREE).empty());
}

// Differs from _candidate_relpaths, where the first place in walk order wins: here a later page
// overwrites an earlier one under the same name.
TEST(ListDocFiles, LaterNestedPageOfTheSameNameWins) {
    TempDocs docs;
    const Json tree = {{"a", {{"children", {{"x", 1}}}}}, {"b", {{"children", {{"x", 1}}}}}};
    docs.write("a/x.md");
    docs.write("b/x.md");
    // Walk order: [a], [b], [b, x], [a, x]: a/x comes last.
    EXPECT_EQ(list_doc_files(docs.dir(), &tree).at("x"), "a/x.md");
}

// A page found on disk keeps its real place, so session maps to auth/session.md even in the flat
// layout. The expected place is used for modules with no page yet, such as login, and for the
// overview, while notes is listed although no module has that name.
TEST(DocPathMap, ExpectedPlacesInTheRecordedLayout) {
    TempDocs docs;
    const Json tree = {{"auth", {{"children", {{"login", 1}, {"session", 1}}}}}};
    docs.write("auth/session.md");
    docs.write("notes.md");
    StemMap map = doc_path_map(docs.dir(), &tree);
    // No metadata.json: the expected places are the flat ones.
    EXPECT_EQ(map, (StemMap{{"overview", "overview.md"},
                            {"auth", "auth.md"},
                            {"login", "login.md"},
                            {"session", "auth/session.md"},
                            {"notes", "notes.md"}}));
    docs.write("metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
    map = doc_path_map(docs.dir(), &tree);
    EXPECT_EQ(map.at("login"), "auth/login.md");
}

// The path is computed from the tree and the layout; the page itself need not exist.
TEST(TargetDocPath, LayoutPlaceOrRoot) {
    TempDocs docs;
    EXPECT_EQ(target_doc_path(docs.dir(), "login", "hierarchical", &AUTH_TREE),
              docs.dir() + "/auth/login.md");
    EXPECT_EQ(target_doc_path(docs.dir(), "login", "flat", &AUTH_TREE), docs.dir() + "/login.md");
    EXPECT_EQ(target_doc_path(docs.dir(), "absent", "hierarchical", &AUTH_TREE),
              docs.dir() + "/absent.md");
    // The overview needs no module tree document at all.
    EXPECT_EQ(target_doc_path(docs.dir(), "overview", "hierarchical"), docs.dir() + "/overview.md");
    docs.write("unit_outline.json", AUTH_TREE.dump());
    // With no layout given or recorded, this folder, which holds no page yet, gets the nested
    // place. The folder in the DocPathMap test already has pages and gets flat places.
    EXPECT_EQ(target_doc_path(docs.dir(), "login", std::nullopt), docs.dir() + "/auth/login.md");
}

}  // namespace
}  // namespace quillmere::be::page_atlas
