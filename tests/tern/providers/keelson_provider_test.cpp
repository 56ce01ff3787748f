// The provider: tool restrictions, sessions started and resumed, the interactive mode, and the
// `quillmere agent` command through the fake program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/process.hpp"
#include "tern/config.hpp"
#include "tern/providers/keelson.hpp"
#include "tests/process_gone.hpp"
#include "tests/tern/providers/fake_program.hpp"
#include "tests/tern/terminal_harness.hpp"

namespace quillmere::tern::providers::keelson {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exercises the provider at three levels: direct calls for tool restrictions, start and resume;
// interactive runs inside a child with its own terminal; and the built quillmere binary run as a
// separate process. The last two launch a scripted fake in place of the real program. A test sets
// the scenario first, then runs, then reads what the fake recorded under the run's number, such as
// arguments, standard input, environment or process ids. The closing tests send signals to the
// host and check that the processes below it are gone. This one constant provider serves all the
// direct calls.
const KeelsonProvider PROVIDER;

// Reaches the KeelsonSession behind what the provider returns, so that tests can read its fields.
constexpr auto as_keelson = test::session_as<KeelsonSession>;

TEST(KeelsonProvider, TheOldProviderNameFindsIt) {
    // Registration comes first because the lookup below finds the provider by name.
    register_provider();
    EXPECT_EQ(provider::get_provider(config::canonical_provider("claude-code"))->name(), "keelson");
}

TEST(KeelsonProvider, ToolGroupsBecomeADenyList) {
    using G = ToolGroup;
    struct Case {
        ToolGroup granted;
        Json options;
    };
    // The result names what is denied, so each granted group takes its tools out of one
    // fixed-order list of 13. READER removes three and PARALLEL three, which leaves the seven of
    // the first case; WRITER with EXEC removes four and leaves nine. With all groups granted the
    // key itself is absent, not an empty list.
    const std::vector<Case> cases = {
        {G::READER | G::PARALLEL,
         {{"disallowed_tools",
           {"Write", "Edit", "NotebookEdit", "Bash", "WebFetch", "WebSearch", "AskUserQuestion"}}}},
        {G::READER,
         {{"disallowed_tools",
           {"Write", "Edit", "NotebookEdit", "Bash", "WebFetch", "WebSearch", "Task", "TaskOutput",
            "TaskStop", "AskUserQuestion"}}}},
        {G::WRITER | G::EXEC,
         {{"disallowed_tools",
           {"Read", "Glob", "Grep", "WebFetch", "WebSearch", "Task", "TaskOutput", "TaskStop",
            "AskUserQuestion"}}}},
        {G::READER | G::WRITER | G::EXEC | G::WEB | G::PARALLEL | G::INTERACTION, Json::object()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PROVIDER.resolve_tool_restrictions(c.granted), c.options)
            << c.granted.to_string();
    }

    // The probe grants nothing, so it must deny the full list of 13.
    const Json probe = PROVIDER._limit_probe_kwargs();
    EXPECT_EQ(probe,
              (Json{{"disallowed_tools",
                     {"Read", "Glob", "Grep", "Write", "Edit", "NotebookEdit", "Bash", "WebFetch",
                      "WebSearch", "Task", "TaskOutput", "TaskStop", "AskUserQuestion"}}}));
}

TEST(KeelsonProvider, StartSessionTakesItsOwnOptions) {
    provider::SessionOptions options;
    // One option the provider knows and one it doesn't: the unknown one costs a single warning and
    // the session still starts.
    options.update({{"disallowed_tools", {"Bash"}}, {"colour", "blue"}});
    // Must exist before start_session runs, or the warning would be missed.
    support::LogCapture logged;
    auto session = PROVIDER.start_session({}, options);
    EXPECT_THAT(logged.messages(support::LogLevel::warning), ::testing::SizeIs(1));
    EXPECT_EQ(as_keelson(session)._disallowed_tools, std::vector<std::string>{"Bash"});
    // Without the option the field stays unset, which is distinct from an empty list.
    EXPECT_EQ(as_keelson(PROVIDER.start_session({}, {}))._disallowed_tools, std::nullopt);
}

TEST(KeelsonProvider, ResumeKeysAndResumedSessions) {
    Trajectory stored{.agent = "keelson",
                      .model = "m1",
                      .session_id = "abc",
                      .created_at = "t",
                      .system_prompt = "stored prompt",
                      .reasoning = "",
                      .turns = {Turn{.input = "q", .output = {TextBlock{"a"}}}},
                      .usage = UsageStats{1, 2, 3, 4, 0.5}};
    EXPECT_EQ(PROVIDER.resume_key_from_trajectory(stored), "abc");
    Trajectory nameless = stored;
    nameless.session_id = "";
    // An empty id yields no key at all, so a caller can't try to resume under an empty string.
    EXPECT_EQ(PROVIDER.resume_key_from_trajectory(nameless), std::nullopt);

    provider::SessionOptions options;
    options.update({{"model", "m2"}, {"system_prompt", "ignored"}, {"reasoning", "ignored"}});
    // The two ids differ on purpose: the session must take "abc", not "xyz". Of the options only
    // the model counts here; prompt and reasoning come from the stored trajectory, where an empty
    // reasoning reads as unset.
    auto resumed = PROVIDER.resume_session({}, "xyz", "abc", &stored, options);
    KeelsonSession& session = as_keelson(resumed);
    EXPECT_EQ(session.session_id(), "abc");
    EXPECT_EQ(session._model, "m2");
    EXPECT_EQ(session._system_prompt, "stored prompt");
    EXPECT_EQ(session._reasoning, std::nullopt);
    // A resumed session counts as having sent, with or without a trajectory, so the metadata is
    // not announced again. The stored turns and usage are carried over as well.
    EXPECT_TRUE(session._has_sent);
    EXPECT_EQ(session._turns.size(), 1u);
    EXPECT_EQ(session._total_usage, (UsageStats{1, 2, 3, 4, 0.5}));

    auto from_trajectory = PROVIDER.resume_session({}, "xyz", "abc", &stored, {});
    // With no model in the options, the stored one is used.
    EXPECT_EQ(as_keelson(from_trajectory)._model, "m1");

    // Without a trajectory the prompt and reasoning options are still ignored, and stay unset
    // instead of being filled from the options.
    auto without = PROVIDER.resume_session({}, "xyz", "abc", nullptr, options);
    KeelsonSession& lone = as_keelson(without);
    EXPECT_EQ(lone._model, "m2");
    EXPECT_EQ(lone._system_prompt, std::nullopt);
    EXPECT_EQ(lone._reasoning, std::nullopt);
    EXPECT_TRUE(lone._has_sent);
    EXPECT_TRUE(lone._turns.empty());
}

// Gives the tests that launch the fake a suite name of their own.
class KeelsonProviderRun : public test::FakeClaudeTest {};

// ---- Interactive mode ----

// Runs start_interactive on a terminal of the test's own; the child reports what came back and
// how many MCP configuration files were left behind.
std::string interactive_report(const std::string& prompt, const std::vector<MCPServer>& servers,
                               const provider::SessionOptions& options, const std::string& tmpdir) {
    try {
        const InteractiveResult result = PROVIDER.start_interactive(prompt, servers, 64, options);
        std::size_t left = 0;
        // The search is recursive because the configuration file lies in a folder below tmpdir,
        // not directly in it. It runs after start_interactive has returned, so it counts what was
        // really left.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tmpdir)) {
            left += entry.path().filename().string().starts_with("tern_mcp_") ? 1 : 0;
        }
        // The output goes last, since it is free text and could otherwise blur the fields before
        // it.
        return "exit=" + std::to_string(result.exit_code) + " left=" + std::to_string(left) +
               " output=" + result.output;
    } catch (const support::PyError& error) {
        // Counted again on the error path, so that clean-up after an exception is tested too.
        std::size_t left = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tmpdir)) {
            left += entry.path().filename().string().starts_with("tern_mcp_") ? 1 : 0;
        }
        return "error=" + error.type_name() + " left=" + std::to_string(left);
    }
}

TEST_F(KeelsonProviderRun, InteractiveCommandLineAndTheFileRemovedAfterwards) {
    scenario("hello from the fake\n@exit 3\n");
    provider::SessionOptions options;
    // The session_id is given to show that it is dropped: it has no place in the arguments checked
    // below.
    options.update({{"model", "m"},
                    {"system_prompt", "s"},
                    {"reasoning", "r"},
                    {"session_id", "ignored"},
                    {"disallowed_tools", Json::array({"Bash", "Write"})}});
    const std::vector<MCPServer> servers = {MCPServer{.name = "ref", .url = "http://127.0.0.1:9"}};
    // The call runs in the child, so its outcome comes back as a line of text and the checks are
    // made here.
    test::TerminalChild child(
        [&] { return interactive_report("p", servers, options, temp_.path()); });
    const std::string report = child.finish();
    EXPECT_THAT(report, HasSubstr("exit=3 left=0 output="));
    EXPECT_THAT(report, HasSubstr("hello from the fake"));
    const std::vector<std::string> args = argv(1);
    // Four flags with their values make 8, --mcp-config and its path 10, and the prompt 11. It has
    // to be an ASSERT because the lines below index up to args[10].
    ASSERT_EQ(args.size(), 11u);
    // The first nine arguments are fixed and compared exactly. The path that follows differs from
    // run to run, so only the start of its file name is checked.
    EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 9),
                ElementsAre("--model", "m", "--system-prompt", "s", "--effort", "r",
                            "--disallowedTools", "Bash,Write", "--mcp-config"));
    EXPECT_TRUE(std::filesystem::path(args[9]).filename().string().starts_with("tern_mcp_"));
    EXPECT_EQ(args[10], "p");
    // The file itself is gone by now, as left=0 showed, so its contents are read from the copy
    // kept for run 1.
    EXPECT_EQ(mcp_copy(1),
              "{\"mcpServers\": {\"ref\": {\"type\": \"http\", \"url\": \"http://127.0.0.1:9\"}}}");
}

TEST_F(KeelsonProviderRun, InteractiveWithoutOptionsAndWithAnEmptyPrompt) {
    scenario("@exit 0\n");
    provider::SessionOptions empty_options;
    // An empty model and an empty deny list must produce no flags, the same as leaving them out.
    empty_options.update({{"model", ""}, {"disallowed_tools", Json::array()}});
    test::TerminalChild child(
        [&] { return interactive_report("", {}, empty_options, temp_.path()); });
    EXPECT_THAT(child.finish(), HasSubstr("exit=0 left=0"));
    // The empty prompt is still passed, as one empty argument, so the list has one element and is
    // not empty.
    EXPECT_EQ(argv(1), std::vector<std::string>{""});
}

TEST_F(KeelsonProviderRun, InteractiveRunsLeaveNoFileWhenInterruptedOrRefused) {
    scenario("ready\n@stdin\n");
    const std::vector<MCPServer> servers = {MCPServer{.name = "ref", .url = "http://127.0.0.1:9"}};
    test::TerminalChild child([&] { return interactive_report("p", servers, {}, temp_.path()); });
    // Waits for the program's first output, so the interrupt arrives while it is running and not
    // during start-up.
    ASSERT_TRUE(child.wait_for("ready"));
    ::kill(child.pid(), SIGINT);
    // The interrupt comes out of start_interactive as an exception, and the configuration file
    // must be gone by then.
    EXPECT_EQ(child.finish(), "error=KeyboardInterrupt left=0");

    // A run refused before the program starts (here: a folder that does not exist).
    provider::SessionOptions options;
    options.update({{"cwd", temp_ / "missing"}});
    // Called directly, without a terminal child, because the refusal comes before the program is
    // started.
    EXPECT_THROW(PROVIDER.start_interactive("p", servers, 0, options), support::ValueError);
    EXPECT_TRUE(mcp_files().empty());
}

// ---- quillmere agent ----

using test::run_quillmere_agent;

TEST_F(KeelsonProviderRun, TheProgramRunsWithTheEnvironmentTheHostWasGiven) {
    // The program gets the environment the host was started with: a heap tunable the user set
    // passes through, and the host adds none of its own.
    scenario(stream("claude-2.1.349-scripted-e2e.jsonl"));
    const char* before = std::getenv("GLIBC_TUNABLES");
    // Copied because the pointer from getenv may no longer be valid once the loop changes the
    // variable.
    const std::string saved = before == nullptr ? "" : before;
    int run = 0;
    // The cast gives both list elements the same type; a plain nullptr beside a string literal
    // would not compile here.
    for (const char* tunables : {static_cast<const char*>(nullptr), "glibc.malloc.perturb=0"}) {
        SCOPED_TRACE(tunables == nullptr ? "no tunables" : tunables);
        if (tunables == nullptr) {
            ::unsetenv("GLIBC_TUNABLES");
        } else {
            ::setenv("GLIBC_TUNABLES", tunables, 1);
        }
        const support::RunResult result = run_quillmere_agent({"hello"});
        EXPECT_EQ(result.returncode, 0) << result.stderr_text;
        std::vector<std::string> seen;
        // The fake numbers its runs from 1, so the counter goes up before it is used: run 1 has no
        // tunables, run 2 has one.
        for (const std::string& entry : env_of(++run)) {
            // Variables starting with QUILLMERE_ are collected too, so one added by the host would
            // break the comparison below.
            if (entry.starts_with("GLIBC_TUNABLES=") || entry.starts_with("QUILLMERE_")) {
                seen.push_back(entry);
            }
        }
        EXPECT_EQ(seen, tunables == nullptr
                            ? std::vector<std::string>{}
                            : std::vector<std::string>{std::string("GLIBC_TUNABLES=") + tunables});
    }
    // Tests the pointer against null, not the saved text, because an unset variable and an empty
    // one must be restored differently.
    if (before == nullptr) {
        ::unsetenv("GLIBC_TUNABLES");
    } else {
        ::setenv("GLIBC_TUNABLES", saved.c_str(), 1);
    }
}

TEST_F(KeelsonProviderRun, TheAgentCommandRunsACompletion) {
    scenario(stream("claude-2.1.349-scripted-e2e.jsonl"));
    // Uses the old provider name and a tool list with a space after the comma; both must be
    // accepted. The two groups lead to the seven denied tools checked below.
    const support::RunResult plain =
        run_quillmere_agent({"--provider", "claude-code", "--tools", "reader, parallel", "hello"});
    EXPECT_EQ(plain.returncode, 0) << plain.stderr_text;
    EXPECT_EQ(plain.stdout_text,
              "Done.\n\nusage: 200 input, 40 output, 0 cache read, 0 cache write tokens\n"
              "cost: $0.0016\nturns: 1, tool calls: 1, duration: 152 ms\n");
    // Here the prompt travels over standard input, whereas an interactive run passes it as the
    // last argument.
    EXPECT_EQ(stdin_of(1), "hello");
    const std::vector<std::string> args = argv(1);
    const auto flag = std::find(args.begin(), args.end(), "--disallowedTools");
    // Stops the test when the flag is missing, since the next line reads the element after it.
    ASSERT_NE(flag, args.end());
    EXPECT_EQ(*(flag + 1), "Write,Edit,NotebookEdit,Bash,WebFetch,WebSearch,AskUserQuestion");

    const support::RunResult json = run_quillmere_agent({"--json", "--model", "m", "hi"});
    EXPECT_EQ(json.returncode, 0) << json.stderr_text;
    // The whole of standard output is parsed, so stray text printed next to the JSON would make
    // this fail.
    const Json trajectory = support::loads(json.stdout_text);
    EXPECT_EQ(trajectory["agent"], "keelson");
    EXPECT_EQ(trajectory["model"], "m");
    EXPECT_EQ(trajectory["result"], "Done.");
    EXPECT_EQ(trajectory["total_tool_calls"], 1);
    EXPECT_EQ(trajectory["usage"]["cost_usd"], 0.0016);

    // Replaces the scenario for the next run: the host must exit with 1 and repeat the program's
    // error output in its own message.
    scenario("@stderr boom\n@exit 1\n");
    const support::RunResult failed = run_quillmere_agent({"hi"});
    EXPECT_EQ(failed.returncode, 1);
    EXPECT_THAT(failed.stderr_text,
                HasSubstr("quillmere: error: claude CLI exited with code 1: boom"));
}

TEST_F(KeelsonProviderRun, TheAgentCommandRunsInteractively) {
    scenario("interactive fake\n@exit 4\n");
    test::TerminalChild child([] {
        const std::string command =
            std::string(QM_BINARY_DIR) + "/quillmere agent --interactive --model m 'say hi'";
        // The command goes through a shell, so the quotes keep "say hi" together as one argument.
        // The status has to be decoded with WEXITSTATUS before it shows the exit code.
        const int status = std::system(command.c_str());
        return "status=" + std::to_string(WEXITSTATUS(status));
    });
    EXPECT_TRUE(child.wait_for("interactive fake"));
    // The fake's exit code 4 becomes the host's own.
    EXPECT_EQ(child.finish(), "status=4");
    EXPECT_EQ(argv(1), (std::vector<std::string>{"--model", "m", "say hi"}));
}

// The process ids a run of the fake recorded under `name` (pid, sleeps), once they are there.
std::vector<pid_t> recorded_pids(const std::string& path, std::size_t count) {
    std::vector<pid_t> pids;
    // Polls for up to 500 rounds of 20 ms, about 10 seconds. The list is cleared and the file read
    // afresh in each round, so ids are not added twice, and a file that doesn't exist yet simply
    // gives an empty list.
    for (int i = 0; i < 500 && pids.size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pids.clear();
        std::ifstream in(path);
        for (pid_t pid; in >> pid;) {
            pids.push_back(pid);
        }
    }
    // After a time-out this may hold fewer ids than asked for, so callers check the size before
    // indexing.
    return pids;
}

TEST_F(KeelsonProviderRun, NoChildOutlivesASignalledHost) {
    struct Case {
        int signal_number;
        bool child_ignores_term;
    };
    // The last case has a child that ignores SIGTERM, so it has to be ended by other means than
    // that signal.
    const std::vector<Case> cases = {
        {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGTERM, true}};
    // How long a child may take to go before stronger measures; the checks below allow this plus
    // two seconds.
    const auto grace = std::chrono::milliseconds(support::STOP_GRACE_MILLISECONDS);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal_number)) +
                     (c.child_ignores_term ? ", SIGTERM ignored" : ""));
        // Clears the records of the previous round. The files read below have the same names each
        // time, so old process ids would otherwise be taken for new ones.
        std::filesystem::remove_all(temp_ / "rec");
        // A turn in the middle of a tool command, its output still open.
        scenario(std::string("working\n") + (c.child_ignores_term ? "@ignore-term\n" : "") +
                 "@sleep 60\n");
        support::ChildProcess host(
            {.argv = {std::string(QM_BINARY_DIR) + "/quillmere", "agent", "hi"}});
        // Waiting for both records means the signal arrives while the child and its own sleeping
        // process are running.
        const std::vector<pid_t> child = recorded_pids(temp_ / "rec/pid.1", 1);
        const std::vector<pid_t> grandchild = recorded_pids(temp_ / "rec/sleeps.1", 1);
        ASSERT_EQ(child.size(), 1u);
        ASSERT_EQ(grandchild.size(), 1u);
        host.kill(c.signal_number);
        // The host ends as the signal ends a program: the shell shows 128 + N.
        EXPECT_EQ(host.wait(), -c.signal_number);
        EXPECT_TRUE(test::gone_within(child[0], grace + std::chrono::seconds(2)));
        // The grandchild is checked separately, because ending the child alone would not end a
        // process it had started.
        EXPECT_TRUE(test::gone_within(grandchild[0], grace + std::chrono::seconds(2)));
    }
}

TEST_F(KeelsonProviderRun, TheChildEndsWithAHostKilledOutright) {
    scenario("working\n@sleep 60\n");
    support::ChildProcess host(
        {.argv = {std::string(QM_BINARY_DIR) + "/quillmere", "agent", "hi"}});
    const std::vector<pid_t> child = recorded_pids(temp_ / "rec/pid.1", 1);
    const std::vector<pid_t> grandchild = recorded_pids(temp_ / "rec/sleeps.1", 1);
    ASSERT_EQ(child.size(), 1u);
    // SIGKILL can't be caught, so no clean-up code in the host gets to run.
    host.kill(SIGKILL);
    // A negative result means death by that signal: SIGKILL is 9, so wait gives -9.
    EXPECT_EQ(host.wait(), -SIGKILL);
    // Nothing could stop the group; the system ends the child when its parent dies.
    EXPECT_TRUE(test::gone_within(child[0], std::chrono::seconds(2)));
    // Ends the 60-second sleep so that it doesn't outlive the test. The list may be empty, in
    // which case there is nothing to do.
    for (const pid_t pid : grandchild) {
        ::kill(pid, SIGKILL);  // the fake's own tool command is the fake's to end
    }
}

}  // namespace
}  // namespace quillmere::tern::providers::keelson
