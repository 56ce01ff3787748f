// The provider: tool groups as sandboxes, sessions started and resumed, the interactive mode, and
// the `quillmere agent --provider codex` command through the fake program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/process.hpp"
#include "tern/providers/codex.hpp"
#include "tests/tern/providers/fake_program.hpp"
#include "tests/tern/terminal_harness.hpp"

namespace quillmere::tern::providers::codex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One constant provider serves all the tests here, which works because the calls made on it are
// const and what belongs to a conversation lives in the sessions it returns.
const CodexProvider PROVIDER;

// Gives the concrete session behind the general pointer the provider returns, so that the tests
// can read its fields.
constexpr auto as_codex = test::session_as<CodexSession>;

// Exec leads to full access even without the writer group, writer without exec to a writable
// workspace, and the rest to read-only. The warning names those of PARALLEL, WEB and INTERACTION
// that were not granted, in that order; a missing READER is not named. For WEB alone it lists
// PARALLEL and INTERACTION, and a second warning tells of the read-only default.
TEST(CodexProvider, ToolGroupsBecomeASandbox) {
    using G = ToolGroup;
    const auto lost_for = [](const std::string& names) {
        return "Codex provider cannot enforce per-tool restrictions for " + names +
               "; these distinctions are lost in sandbox-level mapping.";
    };
    const std::string read_only_default =
        "Codex: no file/exec groups enabled; defaulting to read-only sandbox.";
    struct Case {
        ToolGroup granted;
        Json options;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {G::READER | G::PARALLEL, {{"sandbox", "read-only"}}, {lost_for("WEB, INTERACTION")}},
        {G::READER | G::PARALLEL | G::EXEC,
         {{"sandbox", "danger-full-access"}},
         {lost_for("WEB, INTERACTION")}},
        {G::WRITER | G::EXEC,
         {{"sandbox", "danger-full-access"}},
         {lost_for("PARALLEL, WEB, INTERACTION")}},
        {G::READER | G::WRITER | G::PARALLEL | G::WEB | G::INTERACTION,
         {{"sandbox", "workspace-write"}},
         {}},
        {G::WEB,
         {{"sandbox", "read-only"}},
         {lost_for("PARALLEL, INTERACTION"), read_only_default}},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so the comparison sees the warnings of one call and not those
        // gathered so far.
        support::LogCapture logged;
        EXPECT_EQ(PROVIDER.resolve_tool_restrictions(c.granted), c.options)
            << c.granted.to_string();
        EXPECT_EQ(logged.messages(support::LogLevel::warning), c.warnings) << c.granted.to_string();
    }
    EXPECT_EQ(PROVIDER._limit_probe_kwargs(), (Json{{"sandbox", "read-only"}}));
}

TEST(CodexProvider, StartSessionTakesItsOwnOptions) {
    provider::SessionOptions options;
    // "colour" is no option of this provider. It costs one warning and the session is still made,
    // with the two known options in their fields.
    options.update({{"sandbox", "read-only"},
                    {"extra_config", {{"model_verbosity", "low"}}},
                    {"colour", "blue"}});
    support::LogCapture logged;
    auto session = PROVIDER.start_session({}, options);
    EXPECT_THAT(logged.messages(support::LogLevel::warning), ::testing::SizeIs(1));
    CodexSession& codex = as_codex(session);
    EXPECT_EQ(codex._sandbox, "read-only");
    EXPECT_EQ(codex._extra_config, (Json{{"model_verbosity", "low"}}));

    auto plain = PROVIDER.start_session({}, {});
    CodexSession& bare = as_codex(plain);
    EXPECT_EQ(bare._sandbox, std::nullopt);
    EXPECT_EQ(bare._extra_config, Json::object());
}

// Resumes once with a stored trajectory and once without, to show where each field comes from: the
// arguments, the options or the stored session.
TEST(CodexProvider, ResumeKeysAndResumedSessions) {
    Trajectory stored{.agent = "codex",
                      .model = "m1",
                      .session_id = "abc",
                      .created_at = "t",
                      .system_prompt = "",
                      .reasoning = "high",
                      .turns = {Turn{.input = "q", .output = {TextBlock{"a"}}}},
                      .usage = UsageStats{100, 20, 300, 0, 0.5},
                      .metadata = {{"thread_id", "th-1"}}};
    EXPECT_EQ(PROVIDER.resume_key_from_trajectory(stored), "th-1");
    Trajectory bare = stored;
    bare.metadata = Json::object();
    EXPECT_EQ(PROVIDER.resume_key_from_trajectory(bare), std::nullopt);

    provider::SessionOptions options;
    // The sandbox is taken from these options and the empty model gives way to the stored one. The
    // system prompt and reasoning are passed to show that they do not get through: the prompt
    // stays unset and the reasoning is the stored "high".
    options.update({{"model", ""},
                    {"system_prompt", "ignored"},
                    {"reasoning", "ignored"},
                    {"sandbox", "workspace-write"}});
    auto resumed = PROVIDER.resume_session({}, "mine", "th-1", &stored, options);
    CodexSession& session = as_codex(resumed);
    EXPECT_EQ(session.session_id(), "mine");
    EXPECT_EQ(session.resume_key(), "th-1");
    EXPECT_EQ(session._model, "m1");  // an empty model option takes the trajectory's
    EXPECT_EQ(session._system_prompt, std::nullopt);
    EXPECT_EQ(session._reasoning, "high");
    EXPECT_EQ(session._sandbox, "workspace-write");
    // This flag makes the next send use "exec resume" with the thread id, rather than start a new
    // thread.
    EXPECT_TRUE(session._has_sent);
    EXPECT_EQ(session._turns.size(), 1u);
    EXPECT_EQ(session._total_usage, (UsageStats{100, 20, 300, 0, 0.5}));
    // The thread stands where the stored turns left it.
    EXPECT_EQ(session._thread_usage.input_tokens, 400);
    EXPECT_EQ(session._thread_usage.cached_input_tokens, 300);

    provider::SessionOptions with_model;
    with_model.update({{"model", "m2"}});
    // With no trajectory there is nothing to fall back on: the model comes from the options or
    // stays unset, an empty id is replaced by a new one of 36 characters, and no turns are carried
    // over.
    auto without = PROVIDER.resume_session({}, "", "th-1", nullptr, with_model);
    CodexSession& lone = as_codex(without);
    EXPECT_EQ(lone._model, "m2");
    EXPECT_EQ(lone._system_prompt, std::nullopt);
    EXPECT_EQ(lone._reasoning, std::nullopt);
    EXPECT_EQ(lone.session_id().size(), 36u);
    EXPECT_TRUE(lone._turns.empty());
    EXPECT_EQ(as_codex(PROVIDER.resume_session({}, "x", "th-1", nullptr, {}))._model, std::nullopt);
}

// A suite of its own, since googletest does not let TEST and TEST_F share a suite name. Tests that
// launch the fake program belong here, and those above do without it.
class CodexProviderRun : public test::FakeCodexTest {};

// ---- Interactive mode ----

std::string interactive_report(const std::string& prompt, const std::vector<MCPServer>& servers,
                               const provider::SessionOptions& options) {
    // The call runs inside a TerminalChild, whose finish() hands text back to the test. Result and
    // exception are therefore both folded into one string, the error by its type name.
    try {
        const InteractiveResult result = PROVIDER.start_interactive(prompt, servers, 64, options);
        return "exit=" + std::to_string(result.exit_code) + " output=" + result.output;
    } catch (const support::PyError& error) {
        return "error=" + error.type_name();
    }
}

TEST_F(CodexProviderRun, InteractiveCommandLines) {
    scenario("hello from the fake\n@exit 3\n");
    struct Case {
        std::string prompt;
        Json options;
        std::vector<MCPServer> servers;
        std::vector<std::string> argv;
    };
    // The interactive command has no "exec" and no "--json". The system prompt is put before the
    // prompt with a blank line between them. The "--" keeps "-hello" from being read as an option
    // and "exec" as a subcommand, and an empty prompt still takes its place after it. An empty
    // model and a null extra_config add nothing.
    const std::vector<Case> cases = {
        {"-hello",
         {{"model", "M"},
          {"reasoning", "R"},
          {"sandbox", "read-only"},
          {"system_prompt", "S"},
          {"session_id", "ignored"}},
         {},
         {"-m", "M", "-c", "model_reasoning_effort=\"R\"", "--sandbox", "read-only", "--",
          "S\n\n-hello"}},
        {"exec",
         {{"extra_config", {{"hide_agent_reasoning", true}}}},
         {MCPServer{.name = "s", .url = "http://x"}},
         {"--dangerously-bypass-approvals-and-sandbox", "-c", "mcp_servers.s.url=\"http://x\"",
          "-c", "mcp_servers.s.required=true", "-c", "hide_agent_reasoning=true", "--", "exec"}},
        {"",
         {{"sandbox", "danger-full-access"}, {"model", ""}, {"extra_config", nullptr}},
         {},
         {"--dangerously-bypass-approvals-and-sandbox", "--", ""}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        const provider::SessionOptions options = provider::SessionOptions::from_json(c.options);
        test::TerminalChild child([&] { return interactive_report(c.prompt, c.servers, options); });
        const std::string report = child.finish();
        EXPECT_THAT(report, HasSubstr("exit=3 output="));
        EXPECT_THAT(report, HasSubstr("hello from the fake"));
        // The fake numbers its runs from 1 and goes on counting through the cases, so the counter
        // stands outside the loop.
        EXPECT_EQ(argv(++run), c.argv);
    }
    // The same prompt without "--" is the program's help (exit 0), not a prompt.
    const support::RunResult help = support::run({.argv = {"codex", "-hello"}});
    EXPECT_EQ(help.returncode, 0);
    EXPECT_THAT(help.stdout_text, HasSubstr("Usage: codex"));
}

// ---- quillmere agent ----

using test::run_quillmere_agent;

TEST_F(CodexProviderRun, TheAgentCommandRunsACompletion) {
    scenario(
        test::event_line({{"type", "thread.started"}, {"thread_id", "th"}}) + "\n" +
        test::event_line({{"type", "item.completed"},
                          {"item", {{"id", "i"}, {"type", "agent_message"}, {"text", "Hi!"}}}}) +
        "\n" +
        test::event_line(
            {{"type", "turn.completed"},
             {"usage",
              {{"input_tokens", 100}, {"cached_input_tokens", 40}, {"output_tokens", 7}}}}) +
        "\n");
    // The reader group arrives at the program as "--sandbox read-only". The prompt is not on the
    // command line: the last argument is "-" and the text goes through standard input.
    const support::RunResult plain =
        run_quillmere_agent({"--provider", "codex", "--model", "gpt-5", "--tools", "reader", "hi"});
    EXPECT_EQ(plain.returncode, 0) << plain.stderr_text;
    // The 60 input tokens are the reported 100 less the 40 cached ones, which are listed on their
    // own.
    EXPECT_EQ(plain.stdout_text,
              "Hi!\n\nusage: 60 input, 7 output, 40 cache read, 0 cache write tokens\n"
              "cost: $0.00015\nturns: 1, tool calls: 0, duration: 0 ms\n");
    EXPECT_EQ(argv(1),
              (std::vector<std::string>{"exec", "--sandbox", "read-only", "--skip-git-repo-check",
                                        "--json", "-m", "gpt-5", "-"}));
    EXPECT_EQ(stdin_of(1), "hi");

    const support::RunResult json = run_quillmere_agent({"--provider", "codex", "--json", "hi"});
    EXPECT_EQ(json.returncode, 0) << json.stderr_text;
    const Json trajectory = support::loads(json.stdout_text);
    EXPECT_EQ(trajectory["agent"], "codex");
    EXPECT_EQ(trajectory["metadata"], (Json{{"thread_id", "th"}}));
    EXPECT_EQ(trajectory["result"], "Hi!");

    scenario("@stderr boom\n@exit 1\n");
    // The program's exit code and its standard error both end up in the message, and the command
    // itself exits with 1.
    const support::RunResult failed = run_quillmere_agent({"--provider", "codex", "hi"});
    EXPECT_EQ(failed.returncode, 1);
    EXPECT_THAT(failed.stderr_text,
                HasSubstr("quillmere: error: codex CLI exited with code 1: boom"));
}

TEST_F(CodexProviderRun, TheAgentCommandRunsInteractively) {
    scenario("interactive fake\n@exit 4\n");
    test::TerminalChild child([] {
        // The line goes through a shell, so the single quotes keep "-say hi" one argument. The
        // "--" here ends quillmere's options; the one in the expected command line below is for
        // codex.
        const std::string command = std::string(QM_BINARY_DIR) +
                                    "/quillmere agent --provider codex --interactive --model m "
                                    "--tools reader -- '-say hi'";
        const int status = std::system(command.c_str());
        // std::system returns a wait status and not the exit code itself, so the code has to be
        // taken out with WEXITSTATUS before it can be compared with 4.
        return "status=" + std::to_string(WEXITSTATUS(status));
    });
    EXPECT_TRUE(child.wait_for("interactive fake"));
    EXPECT_EQ(child.finish(), "status=4");
    EXPECT_EQ(argv(1),
              (std::vector<std::string>{"-m", "m", "--sandbox", "read-only", "--", "-say hi"}));
}

}  // namespace
}  // namespace quillmere::tern::providers::codex
