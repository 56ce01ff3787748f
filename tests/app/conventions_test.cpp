// The quillmere program's command-line conventions: usage mistakes exit 2 with one error line
// and a pointer to --help, errors while running exit 1 without exception type names, and every
// file error names its file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/temp_dir.hpp"

namespace {

using namespace quillmere;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Starts the built quillmere binary with the given arguments and captures its exit code and both
// output streams, so the tests check what a user at a terminal would see. Two tests walk tables of
// command lines: usage mistakes must give exit code 2, an empty stdout and a pointer to the right
// help text, while unreadable input files must give exit code 1 and exactly one error line. The
// third test reads the help text itself. No environment is passed here, and no fake agents are set
// up.
support::RunResult quillmere_run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QM_BINARY_DIR "/quillmere");
    return support::run({.argv = arguments});
}

// Built from the source directory macro, so the example files are found whatever folder the tests
// are started in.
const std::string EXAMPLES = std::string(QM_SOURCE_DIR) + "/examples";

TEST(UsageErrors, ExitTwoWithTheMistakeFirstAndAPointerToHelp) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;  // the message after "quillmere: error: "
        std::string help;   // the command whose --help is pointed to
    };
    // These name the real example files, so in each case the mistake under test is the one thing
    // to report.
    const std::string shop = EXAMPLES + "/shop";
    const std::string graph = EXAMPLES + "/shop-graph.json";
    const std::string tree = EXAMPLES + "/shop-tree.json";
    // The first case holds two mistakes, since misspelling --graph also leaves it out; the
    // expected text settles which one is reported. The provider cases show that the accepted names
    // depend on the command: update rejects harrow, while agent lists it.
    const std::vector<Case> cases = {
        // A misspelt option is named, not the required option it left out.
        {{"document", shop, "--grpah", graph, "--tree", tree, "--docs", "/nowhere"},
         "unknown option --grpah",
         "quillmere document"},
        {{"document", shop, "--tree", tree, "--docs", "/nowhere"},
         "--graph is required",
         "quillmere document"},
        // The library's key for claude is not a name users type.
        {{"document", shop, "--graph", graph, "--tree", tree, "--docs", "/nowhere", "--provider",
          "keelson"},
         "--provider: keelson not in {claude,claude-code,codex}",
         "quillmere document"},
        {{"update", shop, "--docs", EXAMPLES, "--graph", graph, "--provider", "harrow"},
         "--provider: harrow not in {claude,claude-code,codex}",
         "quillmere update"},
        {{"agent", "--provider", "keelson", "hi"},
         "--provider: keelson not in {claude,claude-code,codex,harrow}",
         "quillmere agent"},
        {{"agent"}, "PROMPT is required", "quillmere agent"},
        {{"prices", "set", "codex"}, "MODEL is required", "quillmere prices set"},
        {{"--bogus"}, "unknown option --bogus", "quillmere"},
        {{"organize", EXAMPLES, "--layout", "tall"},
         "--layout: tall not in {hierarchical,flat}",
         "quillmere organize"},
        {{"document", shop, "--graph", graph, "--tree", tree, "--docs", "/nowhere", "--max-depth",
          "two"},
         "Could not convert: --max-depth = two",
         "quillmere document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.error);
        const support::RunResult result = quillmere_run(c.arguments);
        EXPECT_EQ(result.returncode, 2);
        EXPECT_EQ(result.stdout_text, "");
        // A prefix match: the mistake has to open the output, and what follows it is left to the
        // next check.
        EXPECT_THAT(result.stderr_text, StartsWith("quillmere: error: " + c.error));
        EXPECT_THAT(result.stderr_text, HasSubstr("Run '" + c.help + " --help'"));
    }
}

// Pins the defaults as printed, such as 2 for --max-depth, so changing a default means changing
// this test too.
TEST(UsageErrors, HelpShowsTheDefaultsAndWhereTheFilesComeFrom) {
    const support::RunResult document = quillmere_run({"document", "--help"});
    EXPECT_EQ(document.returncode, 0);
    EXPECT_THAT(document.stdout_text, HasSubstr("--max-depth INT=2"));
    EXPECT_THAT(document.stdout_text, HasSubstr("--max-token-per-leaf-module INT=16000"));
    EXPECT_THAT(document.stdout_text, HasSubstr("=claude"));
    EXPECT_THAT(document.stdout_text, HasSubstr("dependency analyser"));
    EXPECT_THAT(document.stdout_text, HasSubstr("-v,--verbose"));
    const support::RunResult agent = quillmere_run({"agent", "--help"});
    EXPECT_THAT(agent.stdout_text, HasSubstr("claude (also claude-code), codex, harrow"));
    EXPECT_THAT(agent.stdout_text, Not(HasSubstr("keelson")));
}

TEST(RunErrors, ExitOneNamingTheFileWithoutExceptionTypes) {
    test::TempDir tmp{"qm-conventions"};
    tmp.write("broken.json", "{\"a\":\n");
    // Puts a docs folder in place without a unit_outline.json, the file that the last case expects
    // to be reported as missing.
    tmp.write("docs/.keep", "");
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::string broken = tmp / "broken.json";
    // Where a command takes several input files, the others are intact examples, so the broken one
    // must cause the error. In the last case the closing quote sits inside the path literal
    // because / binds tighter than +: the joined path already ends with it.
    const std::vector<Case> cases = {
        {{"crosslink", tmp / "docs", "--tree", broken},
         broken + ": not valid JSON: Expecting value: line 2 column 1 (char 6)"},
        {{"crosslink", tmp / "docs", "--tree", EXAMPLES + "/shop-tree.json", "--graph", broken},
         broken + ": not valid JSON: Expecting value: line 2 column 1 (char 6)"},
        {{"outline", tmp / "docs", "--graph", broken},
         broken + ": not valid JSON: Expecting value: line 2 column 1 (char 6)"},
        {{"update", EXAMPLES + "/shop", "--docs", tmp / "docs", "--graph",
          EXAMPLES + "/shop-graph.json", "--old-graph", broken, "--rung", "0"},
         broken + ": not valid JSON: Expecting value: line 2 column 1 (char 6)"},
        // A missing file: Python's OSError text, which names it.
        {{"crosslink", tmp / "docs"},
         "[Errno 2] No such file or directory: '" + tmp / "docs/unit_outline.json'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const support::RunResult result = quillmere_run(c.arguments);
        EXPECT_EQ(result.returncode, 1);
        // Compares the whole of stderr, so an extra line, a log record or an exception type name
        // would fail the case.
        EXPECT_EQ(result.stderr_text, "quillmere: error: " + c.error + "\n");
    }
}

}  // namespace
