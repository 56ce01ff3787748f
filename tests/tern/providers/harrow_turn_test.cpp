// Turns and the provider through the fake `harrow` program: command lines, the configuration
// file, incomplete turns, restrictions, resume, the interactive mode and `quillmere agent`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/process.hpp"
#include "tern/pricing.hpp"
#include "tern/providers/harrow.hpp"
#include "tests/tern/providers/fake_program.hpp"
#include "tests/tern/terminal_harness.hpp"

namespace quillmere::tern::providers::harrow {
namespace {

using test::event_line;
using ::testing::Contains;
using ::testing::HasSubstr;

// Shared by the tests below, which is possible because they call nothing on it but const methods;
// per-conversation state lives in the sessions it returns.
const HarrowProvider PROVIDER;

// Turns the session a provider returns into a HarrowSession, so that tests can read fields such as
// _model.
constexpr auto as_harrow = test::session_as<HarrowSession>;

// An empty session leaves the sessionID key out altogether, as a program that names no session
// would. Like the other helpers it adds no line end; scenarios put it in themselves.
std::string step_start(const std::string& session = "") {
    Json event = {{"type", "step_start"}, {"part", {{"type", "step-start"}}}};
    if (!session.empty())
        event["sessionID"] = session;
    return event_line(event);
}

// The cost is given and not zero, so turns built from this event need no model to have a price.
std::string step_finish() {
    return event_line({{"type", "step_finish"},
                       {"part", {{"tokens", {{"input", 10}, {"output", 1}}}, {"cost", 0.5}}}});
}

std::string text(const std::string& words) {
    return event_line({{"type", "text"}, {"part", {{"type", "text"}, {"text", words}}}});
}

class HarrowTurnTest : public test::FakeHarrowTest {
protected:
    // GoogleTest builds a new fixture for each test, so the transcript starts empty there, but
    // sessions made within one test write to the same one.
    std::shared_ptr<logger::AgentLogger> transcript = std::make_shared<logger::AgentLogger>();

    std::unique_ptr<HarrowSession> make_session(provider::CommonSessionOptions options = {},
                                                std::vector<MCPServer> servers = {}) {
        return test::make_session<HarrowSession>(transcript, std::move(options),
                                                 std::move(servers));
    }
};

TEST_F(HarrowTurnTest, ACapturedShapeTurnWithItsCommandLineAndConfiguration) {
    // "@next" separates what the fake program plays on its first run from what it plays on its
    // second.
    scenario(stream("harrow-turn.jsonl") + "@next\n" + stream("harrow-one-step.jsonl"));
    // An outer value that the session must override for the child without changing it in this
    // process; both sides are checked below.
    test::ScopedEnv inherited("HARROW_CONFIG", "/somewhere/else.json");
    auto session =
        make_session({.model = "openai/gpt-5", .system_prompt = "be brief", .reasoning = "high"},
                     {MCPServer{.name = "s", .url = "http://x"}});
    std::vector<std::size_t> steps;
    // Records how many blocks the turn holds at each call. The first call must come with one
    // block, which shows that blocks are reported as they arrive and not at the end of the turn.
    session->set_step_callback(
        [&](const std::vector<ContentBlock>& blocks) { steps.push_back(blocks.size()); });
    const Turn first = session->send("hello");
    const Turn second = session->send("again");

    // The first turn has no session to name, and the system prompt is put before the user's text
    // with a blank line between them.
    EXPECT_EQ(argv(1),
              (std::vector<std::string>{"run", "--format", "json", "--dangerously-skip-permissions",
                                        "--model", "openai/gpt-5", "--variant", "high",
                                        "--thinking", "be brief\n\nhello"}));
    // From the second turn on, the id learned from the first run is passed. The system prompt is
    // not repeated, since the program's session already holds it.
    EXPECT_EQ(argv(2),
              (std::vector<std::string>{"run", "--format", "json", "--dangerously-skip-permissions",
                                        "--session", "ses_7f3a", "--model", "openai/gpt-5",
                                        "--variant", "high", "--thinking", "again"}));
    EXPECT_EQ(stdin_of(1), "");  // the null device
    // Both runs must see the same path: the file is written once for the session and not once for
    // each turn.
    const std::string config = *session->_config_path;
    EXPECT_THAT(env_of(1), Contains("HARROW_CONFIG=" + config));
    EXPECT_THAT(env_of(2), Contains("HARROW_CONFIG=" + config));
    EXPECT_EQ(std::getenv("HARROW_CONFIG"), std::string("/somewhere/else.json"));
    EXPECT_EQ(config_copy(1), R"({"$schema": "https://harrow.example/config.json", "mcp": )"
                              R"({"s": {"type": "remote", "url": "http://x"}}})");
    // The file can hold server addresses and environment values, so nobody but its owner may read
    // it.
    EXPECT_EQ(config_mode(1), "600");

    ASSERT_EQ(first.output.size(), 3u);
    EXPECT_EQ(std::get<ThinkingBlock>(first.output[0]).text, "Read the module first.");
    const auto tool = std::get<std::shared_ptr<ToolUse>>(first.output[1]);
    EXPECT_EQ(tool->name, "read");
    EXPECT_EQ(tool->arguments, (Json{{"filePath", "/home/user/project/a.py"}}));
    EXPECT_EQ(tool->output, "def f():\n    return 1\n");
    EXPECT_EQ(first.result(), "The module returns 1.");
    EXPECT_EQ(first.input, "hello");
    // Two steps, summed and priced: 300 input, 35 output (5 of them reasoning), 150 cached.
    UsageStats one{100, 25, 50, 0, 0.0};
    // Each step is priced by itself and the results are added, because usage arrives with each
    // step_finish event and not once for the turn.
    one.cost_usd = pricing::compute_cost("harrow", "openai/gpt-5", one);
    UsageStats two{200, 10, 100, 0, 0.0};
    two.cost_usd = pricing::compute_cost("harrow", "openai/gpt-5", two);
    EXPECT_EQ(first.usage, one + two);
    EXPECT_GE(first.duration_ms, 0);
    EXPECT_EQ(session->_total_duration_ms, first.duration_ms + second.duration_ms);
    EXPECT_EQ(session->_harrow_session_id, "ses_7f3a");
    EXPECT_EQ(steps.front(), 1u);
    // The raw output is that of the latest turn alone and lacks the final line end, which is added
    // back before comparing with the stream file.
    EXPECT_EQ(session->last_raw_output() + "\n",
              support::read_bytes(test::STREAMS_DIR + "/harrow-one-step.jsonl"));

    session->end();
    EXPECT_TRUE(mcp_files("tern_harrow_").empty());
    session->end();
}

TEST_F(HarrowTurnTest, NoConfigurationLetsAnInheritedOnePass) {
    scenario(step_finish() + "\n");
    test::ScopedEnv inherited("HARROW_CONFIG", "/inherited.json");
    // Empty strings count as not given: no model or variant flag appears, and the prompt stays
    // "go" without a blank line in front.
    auto session = make_session({.model = "", .system_prompt = "", .reasoning = ""});
    session->send("go");
    EXPECT_THAT(env_of(1), Contains("HARROW_CONFIG=/inherited.json"));
    EXPECT_EQ(argv(1),
              (std::vector<std::string>{"run", "--format", "json", "--dangerously-skip-permissions",
                                        "--thinking", "go"}));
    // With no servers or disabled tools the session has no file of its own, so it must leave the
    // variable alone; setting it would hide the user's configuration from the program.
    EXPECT_TRUE(mcp_files("tern_harrow_").empty());
    EXPECT_EQ(session->_config_path, std::nullopt);
}

TEST_F(HarrowTurnTest, ProgramSessionIdsAcrossTurnsAndFailures) {
    // The first turn names a session in its step_start and then fails: the next turn is a first
    // turn again (the system prompt, the metadata) that continues the named session. Turns of a
    // program that names no session never pass one.
    scenario(step_start("ses_f") + "\n@exit 1\n@next\n" + text("a") + "\n" + step_finish() + "\n");
    auto session = make_session({.system_prompt = "S"});
    // Nothing was written to standard error, so the message ends right after the colon and space.
    EXPECT_EQ(test::runtime_error_of(*session, "one"), "harrow CLI exited with code 1: ");
    // This flag marks a completed turn, not an attempt, which is why the next turn sends the
    // system prompt again.
    EXPECT_FALSE(session->_has_sent);
    session->send("two");
    const std::vector<std::string> second = argv(2);
    // Compares the last four arguments, where the session id learned from the failed run meets the
    // repeated system prompt.
    EXPECT_EQ(std::vector<std::string>(second.end() - 4, second.end()),
              (std::vector<std::string>{"--session", "ses_f", "--thinking", "S\n\ntwo"}));
    const std::vector<std::string> lines = transcript->lines();
    // One metadata line for each of the two attempts, since the failed one did not count as the
    // session's first turn.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("[metadata]"); }),
              2);

    auto nameless = make_session();
    nameless->send("three");
    nameless->send("four");
    // Runs are numbered across sessions: the first session made runs 1 and 2, so run 4 is the
    // second turn of this one, the earliest that could have passed an id.
    EXPECT_THAT(argv(4), ::testing::Not(Contains("--session")));
}

TEST_F(HarrowTurnTest, OnlyAFinishedLastStepOrALimitCounts) {
    const std::string limit =
        event_line({{"type", "error"},
                    {"error", {{"name", "AI_UsageLimitError"}, {"message", "usage limit"}}}});
    struct Case {
        std::string name;
        std::string scenario;
        std::string failure;  // "" when the turn is returned
    };
    // The exit code alone decides nothing. A finished last step or a recorded limit makes the turn
    // count even with exit 1, while exit 0 without either is a failure and gets the words "before
    // completing the turn". A finished step followed by a new one does not count, because
    // step_start clears the mark. A child killed by a signal reports the negated number, so KILL
    // gives -9.
    const std::vector<Case> cases = {
        {"a banner, then a crash", "harrow 1.2 starting\n@stderr crashed\n@exit 1\n",
         "harrow CLI exited with code 1: crashed\n"},
        {"a blank line, then a crash", "\n@exit 1\n", "harrow CLI exited with code 1: "},
        {"inside an unfinished step", step_start() + "\n" + text("half") + "\n@exit 1\n",
         "harrow CLI exited with code 1: "},
        {"a finished step, then a new one", step_finish() + "\n" + step_start() + "\n@exit 0\n",
         "harrow CLI exited with code 0 before completing the turn: "},
        {"no output at all", "@stderr nothing to do\n@exit 0\n",
         "harrow CLI exited with code 0 before completing the turn: nothing to do\n"},
        {"a finished step, then exit 1", step_start() + "\n" + step_finish() + "\n@exit 1\n", ""},
        {"a limit error, then exit 1", limit + "\n@exit 1\n", ""},
        {"killed", step_start() + "\n@signal KILL\n", "harrow CLI exited with code -9: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(c.scenario);
        auto session = make_session();
        // The helper gives "" when send returns normally, which lets one comparison cover both
        // outcomes.
        EXPECT_EQ(test::runtime_error_of(*session, "go"), c.failure);
        EXPECT_EQ(session->_has_sent, c.failure.empty());
    }
    // Failed and killed runs must leave the list of running children too, or later cleanup would
    // act on processes that are gone.
    EXPECT_TRUE(_active_processes().empty());
}

TEST_F(HarrowTurnTest, AnErrorEventKillsTheChild) {
    // The child would sleep for a minute after its error event, so the turn can't end quickly
    // unless the session stops reading and kills it.
    scenario(step_start() + "\n" +
             event_line({{"type", "error"}, {"error", {{"message", "model overloaded"}}}}) +
             "\n@sleep 60\n");
    auto session = make_session();
    EXPECT_EQ(test::runtime_error_of(*session, "go"), "harrow error: model overloaded");
    // No exit was recorded for the run, which shows that the child was stopped during its sleep
    // and did not reach the end of its scenario.
    EXPECT_EQ(exit_of(1), std::nullopt);
    EXPECT_TRUE(_active_processes().empty());
}

TEST_F(HarrowTurnTest, AMegabyteOfStandardErrorFirstDoesNotStallTheTurn) {
    // 1048576 bytes are far more than a pipe usually holds. If standard error were read after
    // standard output had ended, the child would block on writing and never reach its first event.
    // The message must also carry every byte, hence the 1 << 20 letters.
    scenario("@stderr-bytes 1048576\n" + step_start() + "\n@exit 1\n");
    EXPECT_EQ(test::runtime_error_of(*make_session(), "go"),
              "harrow CLI exited with code 1: " + std::string(1 << 20, 'x'));
}

TEST_F(HarrowTurnTest, TheProgramsRefusalsReachTheCaller) {
    scenario(step_finish() + "\n");
    auto session = make_session();
    // The prompt is passed as it stands, so the program takes this one for a flag. Its exit code 2
    // and its own words are reported like any other failed run.
    EXPECT_EQ(test::runtime_error_of(*session, "-x"),
              "harrow CLI exited with code 2: Error: unknown flag '-x'\n");
}

// ---- Provider ----

TEST(HarrowProvider, BinaryRestrictionsAndProbe) {
    // Compares two lookups on the machine at hand, so the test holds whether or not the program is
    // installed.
    EXPECT_EQ(PROVIDER.find_binary(), _resolve_harrow_path());

    using G = ToolGroup;
    struct Case {
        ToolGroup granted;
        Json options;
    };
    // The option lists the tools that the granted groups don't cover. The reader group keeps read,
    // glob and grep, and the parallel group keeps task, so the first case disables the other five.
    // When every group is granted the option is left out and not set to an empty list, so no
    // configuration file is needed for it.
    const std::vector<Case> cases = {
        {G::READER | G::PARALLEL,
         {{"disabled_tools", {"edit", "write", "bash", "webfetch", "websearch"}}}},
        {G::READER | G::WRITER | G::EXEC | G::WEB | G::PARALLEL, Json::object()},
        {G::EXEC,
         {{"disabled_tools",
           {"read", "glob", "grep", "edit", "write", "webfetch", "websearch", "task"}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PROVIDER.resolve_tool_restrictions(c.granted), c.options)
            << c.granted.to_string();
    }
    // A limit probe needs an answer and no work, so the tools named in the cases above are all
    // switched off.
    EXPECT_EQ(PROVIDER._limit_probe_kwargs(), (Json{{"disabled_tools",
                                                     {"read", "glob", "grep", "edit", "write",
                                                      "bash", "webfetch", "websearch", "task"}}}));
}

TEST(HarrowProvider, StartedAndResumedSessions) {
    provider::SessionOptions options;
    // "colour" is no option the session knows. It costs one warning and doesn't stop the session
    // from starting.
    options.update({{"disabled_tools", {"bash"}}, {"colour", "blue"}});
    support::LogCapture logged;
    auto started = PROVIDER.start_session({}, options);
    EXPECT_THAT(logged.messages(support::LogLevel::warning), ::testing::SizeIs(1));
    EXPECT_EQ(as_harrow(started)._disabled_tools, std::vector<std::string>{"bash"});

    // The empty reasoning and the id "abc" matter below: the first must come back as not set, and
    // the second must give way to the id passed by the caller.
    Trajectory stored{.agent = "harrow",
                      .model = "m1",
                      .session_id = "abc",
                      .created_at = "t",
                      .system_prompt = "stored",
                      .reasoning = "",
                      .turns = {Turn{.input = "q", .output = {TextBlock{"a"}}}},
                      .usage = UsageStats{1, 2, 3, 4, 0.5},
                      .metadata = {{"harrow_session_id", "ses_9"}}};
    EXPECT_EQ(PROVIDER.resume_key_from_trajectory(stored), "ses_9");
    Trajectory bare = stored;
    bare.metadata = Json::object();
    // A trajectory without the program's session id can't be continued, and the empty result tells
    // the caller so.
    EXPECT_EQ(PROVIDER.resume_key_from_trajectory(bare), std::nullopt);

    provider::SessionOptions empty_model;
    // An empty model falls back to the stored one. The system prompt is taken from the trajectory
    // even though a new one is given, since the program's session began with the stored text.
    empty_model.update({{"model", ""}, {"system_prompt", "ignored"}});
    auto resumed = PROVIDER.resume_session({}, "mine", "ses_9", &stored, empty_model);
    HarrowSession& again = as_harrow(resumed);
    EXPECT_EQ(again.session_id(), "mine");
    EXPECT_EQ(again.resume_key(), "ses_9");
    EXPECT_EQ(again._model, "m1");
    EXPECT_EQ(again._system_prompt, "stored");
    EXPECT_EQ(again._reasoning, std::nullopt);
    // Counting as already sent keeps the next turn from putting the system prompt before the
    // user's text again.
    EXPECT_TRUE(again._has_sent);
    EXPECT_EQ(again._total_usage, (UsageStats{1, 2, 3, 4, 0.5}));
    // Without a trajectory the key alone is enough to resume; model, system prompt and turns are
    // simply unknown.
    auto lone = PROVIDER.resume_session({}, "", "ses_9", nullptr, {});
    EXPECT_EQ(as_harrow(lone)._model, std::nullopt);
    EXPECT_EQ(as_harrow(lone)._system_prompt, std::nullopt);
    EXPECT_TRUE(as_harrow(lone)._turns.empty());
}

// Adds nothing to its base, but GoogleTest does not allow TEST and TEST_F in one suite, and the
// name HarrowProvider is already used with TEST.
class HarrowProviderRun : public test::FakeHarrowTest {};

// Runs start_interactive on a terminal of the test's own; reports the exit code, whether the
// configuration file existed while the program ran, and how many were left behind.
std::string interactive_report(const std::vector<MCPServer>& servers,
                               const provider::SessionOptions& options, const std::string& tmpdir) {
    const auto left = [&] {
        std::size_t count = 0;
        // Searches subfolders as well, because the file is placed in a folder of its own below the
        // temporary directory.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tmpdir)) {
            count += entry.path().filename().string().starts_with("tern_harrow_") ? 1 : 0;
        }
        return std::to_string(count);
    };
    // Both outcomes are folded into one string, since that is what the terminal child hands back
    // to the test. An error is named in it too, so a failed start shows up in the comparison.
    try {
        const InteractiveResult result = PROVIDER.start_interactive("p", servers, 64, options);
        return "exit=" + std::to_string(result.exit_code) + " left=" + left();
    } catch (const support::PyError& error) {
        return "error=" + error.type_name() + " left=" + left();
    }
}

TEST_F(HarrowProviderRun, InteractiveRuns) {
    // This one scenario serves each run of the test, as none of them has a section of its own.
    scenario("interactive\n@exit 3\n");
    const std::vector<MCPServer> servers = {MCPServer{.name = "s", .url = "http://x"}};
    struct Case {
        Json options;
        bool skip_flag;
    };
    // The flag is on by default and is dropped for values that count as false: false, 0 and empty
    // text. The text "no" is not empty, so it leaves the flag on.
    const std::vector<Case> cases = {
        {Json::object(), true},
        {{{"dangerously_skip_permissions", true}}, true},
        {{{"dangerously_skip_permissions", "no"}}, true},
        {{{"dangerously_skip_permissions", false}}, false},
        {{{"dangerously_skip_permissions", 0}}, false},
        {{{"dangerously_skip_permissions", ""}}, false},
    };
    // The recordings are numbered from 1 for the whole test, so the count runs on past the loop:
    // six cases, then run 7 for the full set of options.
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        const provider::SessionOptions options = provider::SessionOptions::from_json(c.options);
        // The lambda holds references to the loop's variables, which is fine because finish() is
        // called within the same pass.
        test::TerminalChild child(
            [&] { return interactive_report(servers, options, temp_.path()); });
        EXPECT_EQ(child.finish(), "exit=3 left=0");
        std::vector<std::string> expected = {"run", "--interactive"};
        if (c.skip_flag)
            expected.push_back("--dangerously-skip-permissions");
        expected.push_back("p");
        EXPECT_EQ(argv(++run), expected);
        EXPECT_EQ(config_copy(run), R"({"$schema": "https://harrow.example/config.json", "mcp": )"
                                    R"({"s": {"type": "remote", "url": "http://x"}}})");
    }

    // The system prompt must not show up anywhere in interactive mode: the last argument stays
    // "p". The disabled tool shows up in the file and not on the command line.
    provider::SessionOptions full;
    full.update({{"model", "M"},
                 {"reasoning", "R"},
                 {"system_prompt", "unused"},
                 {"disabled_tools", {"bash"}}});
    test::TerminalChild child([&] { return interactive_report({}, full, temp_.path()); });
    EXPECT_EQ(child.finish(), "exit=3 left=0");
    EXPECT_EQ(argv(++run),
              (std::vector<std::string>{"run", "--interactive", "--model", "M", "--variant", "R",
                                        "--dangerously-skip-permissions", "p"}));
    EXPECT_EQ(config_copy(run),
              R"({"$schema": "https://harrow.example/config.json", "tools": {"bash": false}})");

    // Refused before the program starts: no file left either.
    provider::SessionOptions bad_folder;
    bad_folder.update({{"cwd", temp_ / "missing"}});
    // Called directly and without a terminal, because the missing folder must be noticed before
    // any program is started.
    EXPECT_THROW(PROVIDER.start_interactive("p", servers, 0, bad_folder), support::ValueError);
    EXPECT_TRUE(mcp_files("tern_harrow_").empty());
}

TEST_F(HarrowProviderRun, TheAgentCommand) {
    scenario(stream("harrow-one-step.jsonl"));
    const support::RunResult plain =
        test::run_quillmere_agent({"--provider", "harrow", "--model", "openai/gpt-5", "hi"});
    EXPECT_EQ(plain.returncode, 0) << plain.stderr_text;
    EXPECT_THAT(plain.stdout_text, HasSubstr("Hi!\n\nusage: 100 input, 25 output, 50 cache read, "
                                             "0 cache write tokens\ncost: $0.00038125\n"));
    // The reader group reaches the program through the configuration file, where "edit" is the
    // first tool switched off, and the session id from the stream ends up in the printed metadata.
    const support::RunResult json =
        test::run_quillmere_agent({"--provider", "harrow", "--tools", "reader", "--json", "hi"});
    EXPECT_EQ(json.returncode, 0) << json.stderr_text;
    EXPECT_EQ(support::loads(json.stdout_text)["metadata"],
              (Json{{"harrow_session_id", "ses_9c1d"}}));
    EXPECT_THAT(config_copy(2), HasSubstr(R"("tools": {"edit": false)"));

    scenario("interactive fake\n@exit 4\n");
    test::TerminalChild child([] {
        const std::string command = std::string(QM_BINARY_DIR) +
                                    "/quillmere agent --provider harrow --interactive 'say hi'";
        // std::system returns a wait status and not the exit code itself, so WEXITSTATUS is needed
        // to get the 4 that the program's exit passes up through quillmere and the shell.
        return "status=" + std::to_string(WEXITSTATUS(std::system(command.c_str())));
    });
    // Waiting for the text first shows that the program's output reaches the terminal while it
    // runs.
    EXPECT_TRUE(child.wait_for("interactive fake"));
    EXPECT_EQ(child.finish(), "status=4");
    // A new scenario does not restart the numbering: the two runs above were 1 and 2, so this is
    // run 3.
    const std::vector<std::string> args = argv(3);
    EXPECT_EQ(args, (std::vector<std::string>{"run", "--interactive",
                                              "--dangerously-skip-permissions", "say hi"}));
}

TEST_F(HarrowProviderRun, ASignalledRunLeavesNoConfigurationFile) {
    // The file names the tool server's address and secret path; only the run's user may read it,
    // and a run stopped by a signal takes it along.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // Clears the recordings of the previous signal, so that each pass is run 1 again and the
        // wait below can't be satisfied by an old file.
        std::filesystem::remove_all(temp_ / "rec");
        scenario("working\n@sleep 60\n");
        // Started as a child of the test and not through the helper used above, because the signal
        // has to arrive while it is still running.
        support::ChildProcess host({.argv = {std::string(QM_BINARY_DIR) + "/quillmere", "agent",
                                             "--provider", "harrow", "--tools", "reader", "hi"}});
        const std::string mode_file = temp_ / "rec/config.1.mode";
        // Waits up to 500 times 20 ms, or 10 seconds. The size is checked as well, because the
        // file exists for a moment before its contents are written.
        for (int i = 0; i < 500 && !(std::filesystem::exists(mode_file) &&
                                     std::filesystem::file_size(mode_file) > 0);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Stops the test if the mode was never recorded, since a signal sent before the file
        // exists would prove nothing about its removal.
        ASSERT_EQ(config_mode(1), "600");
        const std::vector<std::string> written = mcp_files("tern_harrow_");
        ASSERT_EQ(written.size(), 1u);
        const std::filesystem::path folder = std::filesystem::path(written[0]).parent_path();
        // The folder is closed to other users as well (mode 700), so they can't even list the
        // file's name.
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
        host.kill(signal_number);
        // A negative result means that the process died from the signal, SIGTERM giving -15. The
        // cleanup must therefore not turn the death into an ordinary exit, or a calling shell
        // would not see what stopped the run.
        EXPECT_EQ(host.wait(), -signal_number);
        EXPECT_TRUE(mcp_files("tern_harrow_").empty());
        // The private folder has to go together with the file, or each interrupted run would leave
        // an empty one behind.
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

}  // namespace
}  // namespace quillmere::tern::providers::harrow
