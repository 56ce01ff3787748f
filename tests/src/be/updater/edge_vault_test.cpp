/*
 * Checks how dependency graph files are named, found, snapshotted, pruned, loaded and saved. A
 * repository path is reduced to a name, and the name plus a fixed suffix gives the graph file;
 * listing goes by that suffix, so .prev.json snapshots are neither picked as a previous graph nor
 * pruned. Tests that touch the disk use their own temporary directory, and several capture the log
 * to compare exact messages. Many build up files step by step, so the order of their statements
 * matters.
 */
#include "src/be/updater/edge_vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "tests/temp_dir.hpp"

namespace {

namespace ev = quillmere::be::updater::edge_vault;
namespace core = quillmere::be::dependency_analyzer::models::core;
namespace fs = std::filesystem;
using quillmere::support::Json;
using quillmere::support::LogCapture;
using quillmere::support::LogLevel;
using quillmere::test::TempDir;

using Paths = std::vector<std::string>;

// Seconds count from the epoch of the file clock, which need not be 1970. The tests use them only
// to make two files equally old or one newer than the other.
void set_mtime(const std::string& path, long seconds) {
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(seconds)));
}

std::string relative_to_cwd(const std::string& path) {
    return quillmere::support::relpath(path, fs::current_path().string());
}

// The path is tidied as text, its last part taken, and each character that is not a letter, digit
// or underscore becomes one underscore. So /work/my-repo/ gives my_repo, and ../x/.. shrinks to ..
// and gives two underscores. The empty path counts as a single dot, without asking for the working
// directory, and the root has no last part, so its name is empty.
TEST(EdgeVault, RepositoryNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/work/my-repo/", "my_repo"},
        {"/src/Größe 2.1", "Größe_2_1"},
        {"a//b/./c/", "c"},
        {"../x/..", "__"},
        {".", "_"},
        {"", "_"},
        {"/", ""},
        {"//", ""},
        {"x/y/..", "x"},
        {"/r/e\u0301t\u00e9", "e_t\u00e9"},     // a combining accent is no letter; é itself is
        {"/r/\u00bd-\u0663", "\u00bd_\u0663"},  // a vulgar fraction and an Arabic digit stay
        {"/r/a_b.c d", "a_b_c_d"},
    };
    for (const auto& [repo_path, name] : cases) {
        EXPECT_EQ(ev::sanitize_repo_name(repo_path), name) << repo_path;
    }
}

// A trailing slash on the directory is not doubled, and an empty directory adds no slash, which
// keeps the path relative. For the root the empty name leaves a file name that starts with the
// underscore of the suffix.
TEST(EdgeVault, GraphAndSnapshotPaths) {
    EXPECT_EQ(ev::graph_file_path("g", "/w/app"), "g/app_dependency_graph.json");
    EXPECT_EQ(ev::prev_graph_path("g", "/w/app"), "g/app_dependency_graph.prev.json");
    EXPECT_EQ(ev::graph_file_path("g/", "/w/app"), "g/app_dependency_graph.json");
    EXPECT_EQ(ev::prev_graph_path("", "/w/app"), "app_dependency_graph.prev.json");
    EXPECT_EQ(ev::graph_file_path("g", "/"), "g/_dependency_graph.json");
}

// A missing directory, an empty path and a plain file in place of a directory all list as empty
// instead of throwing. The suffix match is case-sensitive and subfolders are not entered. A comes
// before b because capitals have lower code points.
TEST(EdgeVault, ListingSelectsGraphFilesInCodePointOrder) {
    TempDir dir;
    EXPECT_EQ(ev::list_graph_files(dir / "missing"), Paths{});
    EXPECT_EQ(ev::list_graph_files(""), Paths{});
    dir.write("file", "x");
    EXPECT_EQ(ev::list_graph_files(dir / "file"), Paths{});

    const std::string g = dir / "g";
    for (const char* name :
         {"b_dependency_graph.json", "A_dependency_graph.json", "a_dependency_graph.prev.json",
          "notes.json", "x_Dependency_Graph.json", "sub/deep_dependency_graph.json"}) {
        dir.write(std::string("g/") + name, "{}");
    }
    // A directory with a matching name is listed too, as the name alone decides. The failed-delete
    // test below depends on this.
    fs::create_directory(g + "/z_dependency_graph.json");
    EXPECT_EQ(ev::list_graph_files(g),
              (Paths{g + "/A_dependency_graph.json", g + "/b_dependency_graph.json",
                     g + "/z_dependency_graph.json"}));
}

TEST(EdgeVault, FindingThePreviousGraphUnderAnyName) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(ev::find_any_graph_file(dir.path()), std::nullopt);

    dir.write("b_dependency_graph.json", "{}");
    EXPECT_EQ(ev::find_any_graph_file(dir.path()), dir / "b_dependency_graph.json");
    EXPECT_TRUE(log.messages().empty());

    // Equal times are set by hand, since two quick writes could leave either file newer. On a tie
    // the first name in the listing wins, so a is chosen; once b is moved to 2000 it is the newest
    // and wins.
    dir.write("a_dependency_graph.json", "{}");
    set_mtime(dir / "a_dependency_graph.json", 1000);
    set_mtime(dir / "b_dependency_graph.json", 1000);
    EXPECT_EQ(ev::find_any_graph_file(dir.path()), dir / "a_dependency_graph.json");
    EXPECT_EQ(log.messages(LogLevel::warning),
              Paths{"Several dependency graphs found in " + dir.path() +
                    "; using the newest (a_dependency_graph.json) as the previous graph. "
                    "Candidates: a_dependency_graph.json, b_dependency_graph.json"});

    set_mtime(dir / "b_dependency_graph.json", 2000);
    EXPECT_EQ(ev::find_any_graph_file(dir.path()), dir / "b_dependency_graph.json");
}

TEST(EdgeVault, PruningKeepsOnlyTheNamedGraph) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(ev::prune_superseded_graphs(dir.path(), dir / "x"), Paths{});
    EXPECT_TRUE(log.messages().empty());

    for (const char* name : {"a_dependency_graph.json", "b_dependency_graph.json",
                             "c_dependency_graph.json", "a_dependency_graph.prev.json"}) {
        dir.write(name, "{}");
    }
    // A relative keep naming a listed file (through a detour) keeps that file.
    const std::string keep = relative_to_cwd(dir.path()) + "/./x/../b_dependency_graph.json";
    // The folder x in the keep path does not exist, so the comparison must not need every step of
    // the path to be there. Deleted files are returned as full paths, while the log line gives
    // bare names.
    EXPECT_EQ(ev::prune_superseded_graphs(dir.path(), keep),
              (Paths{dir / "a_dependency_graph.json", dir / "c_dependency_graph.json"}));
    EXPECT_EQ(log.messages(LogLevel::info),
              Paths{"Removed superseded dependency graph(s): a_dependency_graph.json, "
                    "c_dependency_graph.json"});
    EXPECT_TRUE(fs::exists(dir / "b_dependency_graph.json"));

    // A keep that names nothing deletes every graph file; snapshots survive.
    EXPECT_EQ(ev::prune_superseded_graphs(dir.path(), dir / "gone.json"),
              Paths{dir / "b_dependency_graph.json"});
    EXPECT_TRUE(fs::exists(dir / "a_dependency_graph.prev.json"));
}

// The directory sorts between the two files and, even though empty, cannot be deleted as a file.
// The error therefore comes after a is gone and before z is reached, and the message that names
// removed files is not logged.
TEST(EdgeVault, PruningStopsAtTheFirstFailedDelete) {
    TempDir dir;
    dir.write("a_dependency_graph.json", "{}");
    fs::create_directory(dir / "m_dependency_graph.json");
    dir.write("z_dependency_graph.json", "{}");
    LogCapture log;
    EXPECT_THROW(ev::prune_superseded_graphs(dir.path(), dir / "keep.json"),
                 quillmere::support::OSError);
    EXPECT_FALSE(fs::exists(dir / "a_dependency_graph.json"));  // deleted before the failure
    EXPECT_TRUE(fs::exists(dir / "z_dependency_graph.json"));   // never tried
    EXPECT_TRUE(log.messages().empty());
}

TEST(EdgeVault, SnapshotOfThePreviousGraph) {
    TempDir dir;
    LogCapture log;
    // Having nothing to copy is a normal result, not an error, and it leaves no empty snapshot
    // behind.
    EXPECT_EQ(ev::snapshot_old_graph(dir / "missing", "/w/app"), std::nullopt);
    EXPECT_EQ(ev::snapshot_old_graph(dir.path(), "/w/app"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // Another checkout's graph is the fallback, copied under the current name.
    dir.write("old_dependency_graph.json", "OLD");
    const std::string snapshot = dir / "app_dependency_graph.prev.json";
    EXPECT_EQ(ev::snapshot_old_graph(dir.path(), "/w/app"), snapshot);
    EXPECT_EQ(quillmere::support::read_bytes(snapshot), "OLD");

    // The current name's graph wins over others, without a warning, and replaces the snapshot.
    dir.write("app_dependency_graph.json", "CURRENT");
    dir.write("zzz_dependency_graph.json", "OTHER");
    // Clearing here limits the last check to the second call, so its exact match also proves that
    // no warning about several graphs was logged.
    log.clear();
    EXPECT_EQ(ev::snapshot_old_graph(dir.path(), "/w/app"), snapshot);
    EXPECT_EQ(quillmere::support::read_bytes(snapshot), "CURRENT");
    EXPECT_EQ(log.messages(), Paths{"Saved previous dependency graph to " + snapshot});
}

// A missing id is filled in from the key, but a given one is kept even if it differs, so lookups
// must go by key. The entry that is not an object is dropped, leaving 3 of 4. A null depends_on
// becomes an empty set, and the repeated b.py::B is stored once.
TEST(EdgeVault, LoadingIsLenient) {
    TempDir dir;
    dir.write("g.json", R"({
        "a.py::A": {"name": "A"},
        "n": 1,
        "b.py::B": {"id": "other", "depends_on": null},
        "c.py::C": {"depends_on": ["b.py::B", "a.py::A", "b.py::B"]}
    })");
    const core::ComponentGraph graph = ev::load_graph(dir / "g.json");
    ASSERT_EQ(graph.size(), 3u);
    EXPECT_EQ(graph.find("a.py::A")->id, "a.py::A");
    EXPECT_TRUE(graph.find("a.py::A")->depends_on.empty());
    EXPECT_EQ(graph.find("n"), nullptr);
    EXPECT_EQ(graph.find("b.py::B")->id, "other");
    EXPECT_TRUE(graph.find("b.py::B")->depends_on.empty());
    EXPECT_EQ(graph.find("c.py::C")->depends_on, (std::set<std::string>{"a.py::A", "b.py::B"}));
}

// Leniency ends at the top level and at field types: a list as the whole document fails, though a
// non-object entry is merely skipped. A byte order mark is refused even before valid JSON.
TEST(EdgeVault, LoadingErrorsKeepTheirKinds) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad\xff", "UnicodeDecodeError"},
        {"{", "JSONDecodeError"},
        {"\xEF\xBB\xBF{}", "JSONDecodeError"},
        {"[1]", "AttributeError"},
        {R"({"a": {"depends_on": [[1]]}})", "TypeError"},
        {R"({"a": {"start_line": "x"}})", "ValueError"},
    };
    for (const auto& [bytes, kind] : cases) {
        dir.write("g.json", bytes);
        try {
            ev::load_graph(dir / "g.json");
            ADD_FAILURE() << "no error for " << bytes;
        } catch (const quillmere::support::PyError& error) {
            EXPECT_EQ(error.type_name(), kind) << bytes;
        }
    }
    EXPECT_THROW(ev::load_graph(dir / "missing.json"), quillmere::support::FileNotFoundError);
}

TEST(EdgeVault, SavedBytesAndRoundTrip) {
    TempDir dir;
    core::ComponentGraph graph;
    graph.insert_or_assign("src/\u00e9.py::F",
                           core::Node::from_fields(quillmere::support::loads(
                               R"({"id": "src/\u00e9.py::F", "name": "F\u001f)"
                               "\u2028"
                               R"(", "depends_on": ["b", "a"], "score": 1e-05, "meta": {}})")));
    const std::string path = dir / "deep/er/g.json";
    ev::save_graph(graph, path);
    // Known fields come first, with defaults for those not given, then the extra ones score and
    // meta. Dependencies are sorted, so b, a is written as a, b, and the file ends without a
    // newline. The folders deep/er did not exist before the save.
    EXPECT_EQ(quillmere::support::read_bytes(path),
              "{\n  \"src/\u00e9.py::F\": {\n    \"id\": \"src/\u00e9.py::F\",\n"
              "    \"name\": \"F\\u001f\u2028\",\n    \"component_type\": null,\n"
              "    \"file_path\": \"\",\n    \"relative_path\": \"\",\n"
              "    \"depends_on\": [\n      \"a\",\n      \"b\"\n    ],\n"
              "    \"source_code\": \"\",\n    \"start_line\": 0,\n    \"end_line\": 0,\n"
              "    \"node_type\": null,\n    \"score\": 1e-05,\n    \"meta\": {}\n  }\n}");

    graph.insert_or_assign("z::Z", core::Node{.id = "other-id", .name = std::nullopt});
    graph.insert_or_assign("a::A", core::Node{.id = "a::A", .depends_on = {"z::Z"}});
    ev::save_graph(graph, path);
    const core::ComponentGraph loaded = ev::load_graph(path);
    // Equal sizes must be certain before the loop, which advances a second iterator without
    // checking for its end. Walking both graphs in step also requires the order of entries to
    // survive the round trip.
    ASSERT_EQ(loaded.size(), graph.size());
    auto expected = graph.begin();
    for (const auto& [id, node] : loaded) {
        EXPECT_EQ(id, expected->first);
        EXPECT_EQ(node, expected->second) << id;
        ++expected;
    }

    ev::save_graph(core::ComponentGraph{}, dir / "empty.json");
    EXPECT_EQ(quillmere::support::read_bytes(dir / "empty.json"), "{}");
}

}  // namespace
