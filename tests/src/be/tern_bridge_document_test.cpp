// `quillmere document` end to end, through the fake `claude` speaking MCP to the tool server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/temp_dir.hpp"

namespace {

using namespace quillmere;
using testing::HasSubstr;

// Opens in binary mode, so the bytes come back unchanged, including the NUL separators in a
// recorded argv. A file that can't be opened yields an empty string rather than an error, so a
// missing page shows up as a failed comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty temporary
// folder. Within one test the folder is shared by all calls of document(), which is what lets a
// later run find the pages, metadata and run counter of an earlier one.
class DocumentCommandTest : public testing::Test {
protected:
    // `tree`: the module tree file (default: the example's).
    support::RunResult document(const std::string& scenario, std::string tree = "") {
        // Each call overwrites the scenario file, so a second run in the same test can behave
        // differently while docs and rec stay as they were.
        tmp.write("scenario", scenario);
        const std::string examples = std::string(QM_SOURCE_DIR) + "/examples";
        if (tree.empty()) {
            tree = examples + "/shop-tree.json";
        }
        const char* path = ::getenv("PATH");
        // The fakes folder goes first on PATH so that `claude` resolves to the fake even where a
        // real one is installed. HOME points into the temporary folder as well, which keeps the
        // user's own settings out of the run.
        return support::run(
            {.argv = {QM_BINARY_DIR "/quillmere", "document", examples + "/shop", "--graph",
                      examples + "/shop-graph.json", "--tree", tree, "--docs", tmp / "docs"},
             .env = std::map<std::string, std::string>{
                 {"PATH", std::string(QM_SOURCE_DIR) + "/tests/fakes:" + (path ? path : "")},
                 {"HOME", tmp.path()},
                 {"FAKE_CLAUDE_SCENARIO", tmp / "scenario"},
                 {"FAKE_CLAUDE_RECORD", tmp / "rec"}}});
    }
    // Reads the counter that the fake keeps in its record folder. The file does not exist before
    // the first agent starts, so absence counts as 0; without that check stoi would throw on the
    // empty text.
    int runs() const {
        const std::string file = tmp / "rec/runs";
        return std::filesystem::exists(file) ? std::stoi(slurp(file)) : 0;
    }

    test::TempDir tmp{"qm-document"};
};

// Runs the command three times on one docs folder: one page fails, then only that page is made,
// then nothing is left to do. The steps build on each other and can't be reordered.
TEST_F(DocumentCommandTest, ResumesAfterAFailureAndSkipsWhatExists) {
    // Used alone this serves every agent. In the first run it follows `@next`, so it applies to
    // the agents that the `@for cart` block does not match.
    const std::string writes = "@init\n@mcp-init\n@document\n@result ok\n";
    // cart's agent fails after it started (a failure that need not repeat): the other pages
    // are written, the tree is kept.
    auto first = document("@for cart\n@init\n@exit 1\n@next\n" + writes);
    // One missing page is enough for exit code 1, even though the other pages and the overview
    // were written.
    EXPECT_EQ(first.returncode, 1);
    EXPECT_THAT(first.stdout_text, HasSubstr("[1/5] storefront/catalog\n"));
    EXPECT_THAT(first.stdout_text, HasSubstr("Missing pages: cart\n"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "docs/overview.md"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "docs/storefront/catalog.md"));
    // No --layout is passed, so this also pins the default: pages of nested modules go into
    // subfolders, as with docs/storefront/catalog.md above.
    EXPECT_EQ(support::loads(slurp(tmp / "docs/metadata.json"))["generation_info"]["layout"],
              "hierarchical");

    // The re-run documents cart alone.
    const int before = runs();
    auto second = document(writes);
    EXPECT_EQ(second.returncode, 0) << second.stdout_text << second.stderr_text;
    EXPECT_EQ(runs(), before + 1);
    // The total covers only the pages still to be written: it was 5 in the first run and is 1
    // here, since existing pages are reported as skipped and not counted.
    EXPECT_THAT(second.stdout_text, HasSubstr("[1/1] storefront/cart\n      done in "));
    EXPECT_THAT(second.stdout_text, HasSubstr("  skipped storefront/catalog (page exists)\n"));
    EXPECT_THAT(second.stdout_text, HasSubstr("All pages are present.\n"));

    // Everything exists: no program starts.
    auto third = document(writes);
    EXPECT_EQ(third.returncode, 0);
    EXPECT_EQ(runs(), before + 1);
}

// Builds its own command line because document() sets up the claude fake only. This run needs
// another provider, the flat layout and the codex variables.
TEST_F(DocumentCommandTest, CodexRunsInTheDocsFolder) {
    tmp.write("codex-scenario", "@init\n@mcp-init\n@pwd\n@document\n@result ok\n");
    const std::string examples = std::string(QM_SOURCE_DIR) + "/examples";
    const char* path = ::getenv("PATH");
    auto result = support::run(
        {.argv = {QM_BINARY_DIR "/quillmere", "document", examples + "/shop", "--graph",
                  examples + "/shop-graph.json", "--tree", examples + "/shop-tree.json", "--docs",
                  tmp / "docs", "--provider", "codex", "--layout", "flat"},
         .env = std::map<std::string, std::string>{
             {"PATH", std::string(QM_SOURCE_DIR) + "/tests/fakes:" + (path ? path : "")},
             {"HOME", tmp.path()},
             {"FAKE_CODEX_SCENARIO", tmp / "codex-scenario"},
             {"FAKE_CODEX_RECORD", tmp / "rec"}}});
    EXPECT_EQ(result.returncode, 0) << result.stdout_text << result.stderr_text;
    EXPECT_THAT(result.stdout_text, HasSubstr("All pages are present.\n"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "docs/cart.md"));  // flat layout
    // The temporary folder may be reached through a symbolic link, while the recorded directory is
    // the resolved one, so the expected path is made canonical before comparing. The newline is
    // part of what the fake records.
    EXPECT_EQ(slurp(tmp / "rec/pwd.1"), std::filesystem::canonical(tmp / "docs").string() + "\n");
    // Each turn carries the tool time-out override of its one MCP server.
    EXPECT_THAT(slurp(tmp / "rec/argv.1"), HasSubstr(".tool_timeout_sec=86400"));
}

// The check has to come before any work: each case must fail with a message on stderr, print
// nothing on stdout and leave the disk as it was.
TEST(DocumentCommand, ADocsPathThatIsNoFolderIsRefusedUpFront) {
    test::TempDir tmp{"qm-document"};
    tmp.write("file", "not a folder\n");
    // The target is never created. A plain existence test follows the link and reports false, so a
    // dangling link could be mistaken for a folder that is merely still to be made.
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
    const std::string examples = std::string(QM_SOURCE_DIR) + "/examples";
    // The path itself, or a folder on its way, is a file or a link to nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tmp / "file", tmp / "file"},
        {tmp / "file/docs", tmp / "file"},
        {tmp / "dangling", tmp / "dangling"},
    };
    // `docs` is the argument passed and `named` the path the message must blame. For file/docs
    // that is its parent `file`, the part that really stands in the way.
    for (const auto& [docs, named] : cases) {
        const auto result =
            support::run({.argv = {QM_BINARY_DIR "/quillmere", "document", examples + "/shop",
                                   "--graph", examples + "/shop-graph.json", "--tree",
                                   examples + "/shop-tree.json", "--docs", docs}});
        EXPECT_NE(result.returncode, 0) << docs;
        EXPECT_THAT(result.stderr_text, HasSubstr("--docs: " + named + " is not a folder\n"))
            << result.stderr_text;
        EXPECT_EQ(result.stdout_text, "") << docs;
    }
    // The refusal must have no side effects: the file keeps its text, and the link's target was
    // not created through the link.
    EXPECT_EQ(slurp(tmp / "file"), "not a folder\n");
    EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
}

TEST_F(DocumentCommandTest, OneRunPerDocsFolder) {
    // The first run's agent waits while a second run starts on the same folder.
    tmp.write("docs/.keep", "");
    // The sleep comes before the agent's first message, which keeps the first run busy for about 3
    // seconds while the second one is started and turned away.
    tmp.write("slow", "@sleep 3\n@init\n@mcp-init\n@document\n@result ok\n");
    const std::string examples = std::string(QM_SOURCE_DIR) + "/examples";
    const char* path = ::getenv("PATH");
    const std::vector<std::string> argv = {QM_BINARY_DIR "/quillmere",
                                           "document",
                                           examples + "/shop",
                                           "--graph",
                                           examples + "/shop-graph.json",
                                           "--tree",
                                           examples + "/shop-tree.json",
                                           "--docs",
                                           tmp / "docs"};
    // Started as a child process and not with support::run, because the test has to go on while
    // this run is still working.
    support::ChildProcess first(
        {.argv = argv,
         .env = std::map<std::string, std::string>{
             {"PATH", std::string(QM_SOURCE_DIR) + "/tests/fakes:" + (path ? path : "")},
             {"HOME", tmp.path()},
             {"FAKE_CLAUDE_SCENARIO", tmp / "slow"}}});
    // Wait until the first run holds the lock (its first agent has started).
    for (int tries = 0; tries < 200 && !std::filesystem::exists(tmp / "docs/temp"); ++tries) {
        // Polls for docs/temp at most 200 times, 20 ms apart, so for about 4 seconds. The loop
        // asserts nothing itself; if the folder never appears, the checks on the second run
        // decide.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The same program is there: the program is checked before the docs folder's lock.
    auto second = support::run(
        {.argv = argv,
         .env = std::map<std::string, std::string>{
             {"PATH", std::string(QM_SOURCE_DIR) + "/tests/fakes:" + (path ? path : "")},
             {"HOME", tmp.path()}}});
    EXPECT_EQ(second.returncode, 1);
    EXPECT_THAT(second.stderr_text,
                HasSubstr("Another quillmere run is working on the docs folder " +
                          std::filesystem::canonical(tmp / "docs").string()));
    // Killing the first run avoids sitting out its sleep. Waiting afterwards makes sure it has
    // ended before the fixture goes away.
    first.kill();
    first.wait();
}

TEST_F(DocumentCommandTest, RefusesTreeNamesThatLeaveTheDocsFolderOrEnterQuillmeresFolders) {
    // `fault` is the start of the expected text after "Invalid module name ", with its opening
    // quote. Entries for reserved names also contain the closing quote, a colon and the folder
    // name.
    struct Case {
        const char* tree;
        const char* fault;
    };
    const std::string plain =
        "': a module name must be a plain file name (not empty, not . or .., no slash, backslash "
        "or NUL character).";
    const std::string own =
        "/ belongs to quillmere, so no top-level module may take its name (the pages of its "
        "sub-modules could not be written there).";
    const Case cases[] = {
        {R"({"storefront": {"children": {"../escape": {}}}})", "'../escape"},
        {R"({"/etc/passwd": {}})", "'/etc/passwd"},
        {R"({"a/b": {}})", "'a/b"},
        {R"({"..": {"children": {"x": {}}}})", "'.."},
        {"{\"nul\\u0000.md\": {}}", "'nul\\x00.md"},  // a JSON escape, read as NUL
        {R"({"temp": {"children": {"cart": {}}}})", "'temp': temp"},
        {R"({"validation_results": {}})", "'validation_results': validation_results"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        // Clears what an earlier case may have left, so the check for unit_outline.json below
        // speaks about this case alone.
        std::filesystem::remove_all(tmp / "docs");
        tmp.write("tree.json", c.tree);
        const auto result =
            document("@init\n@mcp-init\n@document\n@result ok\n", tmp / "tree.json");
        EXPECT_EQ(result.returncode, 1);
        const std::string fault = c.fault;
        // The separator "': " inside `fault` selects the ending. "'../escape" lacks it and gets
        // `plain`, giving "'../escape': a module name must be...", while "'temp': temp" has it and
        // gets `own`, giving "'temp': temp/ belongs to quillmere...".
        EXPECT_THAT(result.stderr_text,
                    HasSubstr("quillmere: error: Cannot document the module tree " +
                              (tmp / "tree.json") + ": Invalid module name " + fault +
                              (fault.find("': ") == std::string::npos ? plain : own)));
        EXPECT_EQ(result.stdout_text, "");
        // The record folder is not cleared between cases, so an agent started by one case would
        // fail this check in the later ones too.
        EXPECT_EQ(runs(), 0);  // no agent started
        EXPECT_FALSE(std::filesystem::exists(tmp / "docs/unit_outline.json"));
    }
}

}  // namespace
