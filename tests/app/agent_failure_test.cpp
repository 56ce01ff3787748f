// Agent programs that fail: the user sees what the program itself said beside the library's
// text, with what to do, and a failure that would repeat for every module stops the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/app/quillmere_fixture.hpp"

namespace {

using namespace quillmere;
using test::occurrences;
using testing::HasSubstr;
using testing::Not;

// Runs the quillmere binary against fake agent programs that follow a scripted scenario, and
// checks what the user is told when an agent fails. Each test builds a QuillmereRun, whose run()
// writes the scenario into a temporary folder and starts the binary with the fakes first on PATH;
// the test then reads the exit code, the captured output and the pages under docs/. Repeated run()
// calls on one object replace the scenario but share docs/, which the resume test depends on. The
// string here scripts an agent that writes its page and ends well.
const std::string WRITES_PAGE = "@init\n@mcp-init\n@document\n@result ok\n";

TEST(AgentFailure, DocumentShowsTheProgramsWordsAndStopsWhenTheFailureRepeats) {
    struct Case {
        std::string name;
        std::string scenario;
        std::vector<std::string> extra;
        std::string said;  // the program's own words as shown
        std::string hint;  // empty: no hint
        bool stops;        // stopped after the first module
    };
    // One not-logged-in scenario serves both claude and codex: run() gives the same scenario file
    // to both fakes and --provider picks the program, so the expected words and hint differ while
    // the script does not.
    const std::vector<Case> cases = {
        {"claude not logged in",
         "@not-logged-in\n",
         {},
         "claude said: Not logged in · Please run /login",
         "hint: log in with `claude` (or give it its API key)",
         true},
        {"claude run as root",
         "@refuse-root\n",
         {},
         "claude said: --dangerously-skip-permissions cannot be used with root/sudo privileges "
         "for security reasons",
         "hint: `claude` refuses to run as root: run quillmere as a normal user",
         true},
        {"codex with a wrong key",
         "@not-logged-in\n",
         {"--provider", "codex"},
         "codex said: unexpected status 401 Unauthorized: Incorrect API key provided",
         "hint: log in with `codex`",
         true},
        {"claude refused to start",
         "@stderr something is wrong\n@exit 3\n",
         {},
         "claude said: something is wrong",
         "",
         true},
        // An overloaded API may pass: every module is tried.
        {"claude overloaded",
         "@api-error API Error: 529 overloaded\n",
         {},
         "claude said: API Error: 529 overloaded",
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so that nothing left by one failure changes how many
        // modules the next case tries.
        test::QuillmereRun run("qm-failure");
        const support::RunResult result = run.run(run.document_argv(c.extra), c.scenario);
        EXPECT_EQ(result.returncode, 1);
        EXPECT_THAT(result.stdout_text, HasSubstr(c.said));
        // An empty hint needs its own branch: HasSubstr("") matches any text, so the other check
        // would pass even if an unwanted hint were printed.
        if (c.hint.empty()) {
            EXPECT_THAT(result.stdout_text, Not(HasSubstr("hint: ")));
        } else {
            EXPECT_THAT(result.stdout_text, HasSubstr(c.hint));
        }
        // Four modules and the overview; a repeating failure stops at the first.
        EXPECT_EQ(occurrences(result.stdout_text, "failed after "), c.stops ? 1u : 5u)
            << result.stdout_text;
        EXPECT_EQ(occurrences(result.stdout_text, "Stopped after the first failure: "),
                  c.stops ? 1u : 0u);
        // Joining both streams makes a leaked exception type name fail the test wherever it is
        // printed.
        EXPECT_THAT(result.stdout_text + result.stderr_text, Not(HasSubstr("RuntimeError")));
    }
}

TEST(AgentFailure, AStoppedRunKeepsThePagesWrittenAndTheNextRunGoesOn) {
    test::QuillmereRun run("qm-failure");
    // catalog is documented first, then cart's program is not logged in.
    const support::RunResult stopped =
        run.run(run.document_argv(), "@for cart\n@not-logged-in\n@next\n" + WRITES_PAGE);
    EXPECT_EQ(stopped.returncode, 1);
    EXPECT_TRUE(std::filesystem::exists(run.tmp / "docs/storefront/catalog.md"));
    EXPECT_FALSE(std::filesystem::exists(run.tmp / "docs/overview.md"));
    EXPECT_THAT(stopped.stdout_text, HasSubstr("The pages written so far are kept"));

    // The same run object keeps catalog.md in docs/; what changes is the scenario, in which cart's
    // agent now succeeds.
    const support::RunResult resumed = run.run(run.document_argv(), WRITES_PAGE);
    EXPECT_EQ(resumed.returncode, 0) << resumed.stdout_text << resumed.stderr_text;
    EXPECT_TRUE(std::filesystem::exists(run.tmp / "docs/overview.md"));
}

TEST(AgentFailure, TheAgentCommandShowsNoDoneMarkForAFailedTurn) {
    test::QuillmereRun run("qm-failure");
    const support::RunResult result = run.run(run.argv({"agent", "hi"}), "@not-logged-in\n");
    EXPECT_EQ(result.returncode, 1);
    EXPECT_THAT(result.stderr_text, Not(HasSubstr("✓")));
    // One mark for each attempt, agreeing with the "3 times" in the error checked next.
    EXPECT_EQ(occurrences(result.stderr_text, "✗ turn failed (is_error)"), 3u);
    EXPECT_THAT(result.stderr_text,
                HasSubstr("quillmere: error: claude reported a failed turn 3 times with no work "
                          "done (is_error, session "));
    // The newlines around the first line pin it as a whole line of its own, while the hint is
    // matched by its beginning.
    EXPECT_THAT(result.stderr_text, HasSubstr("\n  claude said: Not logged in · Please run /login\n"
                                              "  hint: log in with `claude`"));
}

}  // namespace
