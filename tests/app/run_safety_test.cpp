// Mistakes that would silently change the next run: a missing agent program, swapped graph and
// tree files, a failed update, and two commands on one docs folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/app/quillmere_fixture.hpp"

namespace {

using namespace quillmere;
using test::EXAMPLES;
using testing::HasSubstr;

// Drives the built quillmere program from outside and judges each run by its exit code, its
// messages and the files it leaves in a temporary folder. The tests share no state: each makes its
// own temporary folder, or one per case, and points the run's docs folder into it. The later tests
// run commands in sequence on one folder, so what an earlier step leaves there is the input of the
// next. Refused runs must exit with 1 and leave the saved files alone, and a later run on the same
// folder must then still work.
TEST(RunSafety, AMissingProgramOrSwappedFilesLeaveTheDocsFolderUntouched) {
    struct Case {
        std::string name;
        // Appended after the arguments common to all cases, so a case differs only in its graph,
        // tree and provider options.
        std::vector<std::string> argv_tail;
        std::string path;  // PATH of the run
        // The text after the "quillmere: error: " prefix, which the check below adds.
        std::string error;
    };
    const std::string graph = EXAMPLES + "/shop-graph.json";
    const std::string tree = EXAMPLES + "/shop-tree.json";
    // The fakes folder comes first on PATH so that the file cases get past the program check. The
    // two missing-program cases leave it out, which is what makes their lookup fail.
    const std::string fakes = std::string(QM_SOURCE_DIR) + "/tests/fakes:/usr/bin:/bin";
    const std::vector<Case> cases = {
        {"claude missing",
         {"--graph", graph, "--tree", tree},
         "/usr/bin:/bin",
         "Subscription mode requires the 'claude' CLI on PATH."},
        {"codex missing",
         {"--graph", graph, "--tree", tree, "--provider", "codex"},
         "/usr/bin:/bin",
         "Subscription mode requires the 'codex' CLI on PATH."},
        {"swapped",
         {"--graph", tree, "--tree", graph},
         fakes,
         graph + " holds component records (ids and source code), not a module tree: --graph "
                 "and --tree may be swapped"},
        {"graph given twice",
         {"--graph", tree, "--tree", tree},
         fakes,
         tree + " holds a module tree, not component records: --graph and --tree may be swapped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp("qm-safety");
        std::vector<std::string> argv = {QM_BINARY_DIR "/quillmere", "document", EXAMPLES + "/shop",
                                         "--docs", tmp / "docs"};
        argv.insert(argv.end(), c.argv_tail.begin(), c.argv_tail.end());
        // HOME points into the temporary folder as well, so the outcome does not hang on the home
        // folder of whoever runs the tests.
        const support::RunResult result = support::run(
            {.argv = argv,
             .env = std::map<std::string, std::string>{{"PATH", c.path}, {"HOME", tmp.path()}}});
        EXPECT_EQ(result.returncode, 1);
        EXPECT_THAT(result.stderr_text, HasSubstr("quillmere: error: " + c.error));
        // The test never creates this folder, so finding it would mean that the program began its
        // work before it checked its input.
        EXPECT_FALSE(std::filesystem::exists(tmp / "docs"));
    }
}

TEST(RunSafety, ATreeSavedFromTheGraphIsRefusedAndADifferentTreeIsNamed) {
    test::QuillmereRun run("qm-safety");
    // An earlier run saved the graph as the folder's tree.
    run.tmp.write("docs/unit_outline.json", test::read_file(EXAMPLES + "/shop-graph.json"));
    const support::RunResult refused = run.run(run.document_argv(), "");
    EXPECT_EQ(refused.returncode, 1);
    EXPECT_THAT(refused.stderr_text,
                HasSubstr(run.tmp / "docs/unit_outline.json" +
                          " holds component records (ids and source code), not a module tree: "
                          "remove it to start over from --tree"));
    EXPECT_FALSE(std::filesystem::exists(run.tmp / "rec/runs"));

    // A saved tree that lacks a module of --tree is used, and the run says so.
    run.tmp.write("docs/unit_outline.json", R"({"storefront": {"components": []}})");
    // Only the notice on standard output is checked; the exit code of this run is left open.
    const support::RunResult noted = run.run(run.document_argv(), "@exit 1\n");
    EXPECT_THAT(noted.stdout_text,
                HasSubstr("the docs folder's tree is used. To start over from " + EXAMPLES +
                          "/shop-tree.json, remove " + run.tmp / "docs/unit_outline.json"));
}

TEST(RunSafety, AFailedUpdateLeavesTheSavedGraphForTheSameCommandToTryAgain) {
    test::QuillmereRun run("qm-safety");
    std::filesystem::copy(EXAMPLES + "/docs-flat", run.tmp / "docs",
                          std::filesystem::copy_options::recursive);
    // The path where update looks for the graph of the last run; a successful update replaces this
    // file.
    const std::string saved = run.tmp / "docs/temp/dependency_graphs/shop_dependency_graph.json";
    const std::string old_graph = test::read_file(EXAMPLES + "/update/shop-graph-prev.json");
    // Overwrites the saved graph with an older one, so that comparing it with --graph yields
    // differences to work on.
    run.tmp.write("docs/temp/dependency_graphs/shop_dependency_graph.json", old_graph);
    // Both runs below use this one argument list, which proves that a retry needs no extra option.
    const std::vector<std::string> update =
        run.argv({"update", EXAMPLES + "/shop", "--docs", run.tmp / "docs", "--graph",
                  EXAMPLES + "/shop-graph.json"});

    const support::RunResult failed = run.run(update, "@exit 1\n");
    EXPECT_EQ(failed.returncode, 1) << failed.stdout_text;
    EXPECT_THAT(failed.stderr_text, HasSubstr("is left as it was"));
    EXPECT_EQ(test::read_file(saved), old_graph);
    // The .prev.json file appears only once an update succeeds. If it existed now, the graphs
    // would have moved on and the retry would find nothing left to update.
    EXPECT_FALSE(std::filesystem::exists(
        run.tmp / "docs/temp/dependency_graphs/shop_dependency_graph.prev.json"));

    // The same command finds the same differences, fixes the page and moves the graphs on.
    run.tmp.write("scenario", test::read_file(EXAMPLES + "/update/scenario.txt"));
    // Calls support::run directly so that a single variable of the fixture's environment can be
    // replaced; the lambda changes a copy.
    const support::RunResult fixed = support::run({.argv = update, .env = [&] {
                                                       auto env = run.env();
                                                       env["FAKE_CLAUDE_SCENARIO"] =
                                                           EXAMPLES + "/update/scenario.txt";
                                                       return env;
                                                   }()});
    EXPECT_EQ(fixed.returncode, 0) << fixed.stdout_text << fixed.stderr_text;
    // After success the old graph is kept under .prev.json and a different one stands in its
    // place.
    EXPECT_EQ(
        test::read_file(run.tmp / "docs/temp/dependency_graphs/shop_dependency_graph.prev.json"),
        old_graph);
    EXPECT_NE(test::read_file(saved), old_graph);
}

TEST(RunSafety, OrganizeAndCrosslinkWaitForNoRunButRefuseAFolderInUse) {
    test::QuillmereRun run("qm-safety");
    // The sleep keeps the first run busy, and so in possession of the folder, while the other
    // commands are tried.
    run.tmp.write("scenario", "@sleep 30\n");
    support::ChildProcess document({.argv = run.document_argv(), .env = run.env()});
    std::string line;
    // Waits for the first progress line, by which time the run holds the folder; trying the others
    // sooner would be a race. The loop also ends when the output closes.
    while (document.read_line(line) && !line.starts_with("[1/")) {
    }
    for (const std::string command : {"organize", "crosslink"}) {
        SCOPED_TRACE(command);
        const support::RunResult refused =
            support::run({.argv = run.argv({command, run.tmp / "docs"})});
        EXPECT_EQ(refused.returncode, 1);
        // The message names the resolved path, so the expected text must resolve it too; a
        // temporary folder reached through a symbolic link would otherwise not match.
        EXPECT_THAT(refused.stderr_text,
                    HasSubstr("quillmere: error: Another quillmere run is working on the docs "
                              "folder " +
                              std::filesystem::canonical(run.tmp / "docs").string()));
    }
    document.kill(SIGTERM);
    // Waiting after the signal makes sure that the process has ended; organize could otherwise
    // still find the folder in use.
    document.wait();
    // With the run gone, organize goes ahead.
    const support::RunResult organized =
        support::run({.argv = run.argv({"organize", run.tmp / "docs"})});
    EXPECT_EQ(organized.returncode, 0) << organized.stderr_text;
}

}  // namespace
