// Turns through the fake `codex` program: command lines, the prompt, captured streams, usage over
// a resumed thread, incomplete turns, failures, the MCP step and the launcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "tern/pricing.hpp"
#include "tern/providers/codex.hpp"
#include "tests/tern/providers/fake_program.hpp"

namespace quillmere::tern::providers::codex {
namespace {

using test::event_line;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The thread id that the captured MCP turns report, and so the one expected after "exec resume".
const std::string THREAD = "00000000-0000-7000-8000-000000000001";
// Expected when a session has no sandbox and also for danger-full-access; the other two sandbox
// names are passed on as such.
const std::string BYPASS = "--dangerously-bypass-approvals-and-sandbox";

// Joins the parts in order, so that an expected command line can be put together from shared
// pieces; an empty part adds nothing.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

using test::warnings;

// Gives the event without a line break. The caller adds "\n", as a scenario is read line by line
// and a directive such as @exit needs a line of its own.
std::string agent_message(const std::string& text) {
    return event_line({{"type", "item.completed"},
                       {"item", {{"id", "item_9"}, {"type", "agent_message"}, {"text", text}}}});
}

// The figures are totals of the thread up to this point, and the cached tokens are counted within
// the input. A scenario with several turns must therefore pass growing numbers.
std::string turn_completed(int input, int cached, int output) {
    return event_line({{"type", "turn.completed"},
                       {"usage",
                        {{"input_tokens", input},
                         {"cached_input_tokens", cached},
                         {"cache_write_input_tokens", 0},
                         {"output_tokens", output},
                         {"reasoning_output_tokens", 0}}}});
}

class CodexTurnTest : public test::FakeCodexTest {
protected:
    std::shared_ptr<logger::AgentLogger> transcript = std::make_shared<logger::AgentLogger>();

    // Sessions share the fixture's transcript, so a test can read what a session logged even after
    // an exception. The arguments stand in the order tests vary them: common options, servers,
    // then the options of this provider.
    std::unique_ptr<CodexSession> make_session(provider::CommonSessionOptions options = {},
                                               std::vector<MCPServer> servers = {},
                                               CodexSessionOptions own = {}) {
        return test::make_session<CodexSession>(transcript, std::move(options), std::move(servers),
                                                std::move(own));
    }
};

// Sends once or twice for each set of options and compares the whole argument list, so the order
// of the flags is fixed too: sandbox, the common head, model and reasoning, MCP servers, extra
// overrides and the final "-".
TEST_F(CodexTurnTest, CommandLinesOfFirstAndLaterTurns) {
    scenario(stream("codex-0.177.3-mcp-first-turn.jsonl") + "@next\n" +
             stream("codex-0.177.3-mcp-resumed-turn.jsonl"));
    const MCPServer url_server{.name = "quillmere_tools_a1b2c3", .url = "http://127.0.0.1:9/mcp"};
    const MCPServer command_server{
        .name = "local", .command = "srv", .args = {"--port", "é"}, .env = {{"K", "V"}}};
    const std::vector<std::string> head = {"--skip-git-repo-check", "--json"};
    const std::vector<std::string> both_servers = {
        "-c", "mcp_servers.quillmere_tools_a1b2c3.url=\"http://127.0.0.1:9/mcp\"",
        "-c", "mcp_servers.quillmere_tools_a1b2c3.required=true",
        "-c", "mcp_servers.local.command=\"srv\"",
        "-c", "mcp_servers.local.args=[\"--port\", \"\\u00e9\"]",
        "-c", "mcp_servers.local.required=true"};
    // Both members have defaults, so a case names just the options it is about.
    struct Options {
        provider::CommonSessionOptions common = {};
        CodexSessionOptions own = {};
    };
    struct Case {
        std::string name;
        Options options;
        std::vector<MCPServer> servers;
        std::vector<std::string> first;  // after "exec"
        std::vector<std::string> later;  // after "exec", "resume", THREAD
    };
    // A first turn says "--sandbox read-only", a resumed one "-c sandbox_mode=...", because the
    // resume command does not take the first form. With such a sandbox each server also gets an
    // approval mode of "approve": exec mode has nobody to ask, and a call that needs approval
    // would be cancelled. An empty later list means the case sends once.
    const std::vector<Case> cases = {
        {"model and reasoning, no sandbox",
         {.common = {.model = "m", .reasoning = "high"}},
         {},
         concat({{BYPASS}, head, {"-m", "m", "-c", "model_reasoning_effort=\"high\"", "-"}}),
         concat({{BYPASS}, head, {"-m", "m", "-c", "model_reasoning_effort=\"high\"", "-"}})},
        {"empty model and reasoning add nothing",
         {.common = {.model = "", .reasoning = ""}},
         {},
         concat({{BYPASS}, head, {"-"}}),
         concat({{BYPASS}, head, {"-"}})},
        {"read-only",
         {.own = {.sandbox = "read-only"}},
         {},
         concat({{"--sandbox", "read-only"}, head, {"-"}}),
         concat({{"-c", "sandbox_mode=\"read-only\""}, head, {"-"}})},
        {"workspace-write",
         {.own = {.sandbox = "workspace-write"}},
         {},
         concat({{"--sandbox", "workspace-write"}, head, {"-"}}),
         concat({{"-c", "sandbox_mode=\"workspace-write\""}, head, {"-"}})},
        {"danger-full-access bypasses",
         {.own = {.sandbox = "danger-full-access"}},
         {},
         concat({{BYPASS}, head, {"-"}}),
         concat({{BYPASS}, head, {"-"}})},
        {"servers without a sandbox",
         {},
         {url_server, command_server},
         concat({{BYPASS}, head, both_servers, {"-"}}),
         concat({{BYPASS}, head, both_servers, {"-"}})},
        {"a sandbox lets the host's servers be used",
         {.own = {.sandbox = "read-only"}},
         {url_server},
         concat(
             {{"--sandbox", "read-only"},
              head,
              {"-c", "mcp_servers.quillmere_tools_a1b2c3.url=\"http://127.0.0.1:9/mcp\"", "-c",
               "mcp_servers.quillmere_tools_a1b2c3.required=true", "-c",
               "mcp_servers.quillmere_tools_a1b2c3.default_tools_approval_mode=\"approve\"", "-"}}),
         concat({{"-c", "sandbox_mode=\"read-only\""},
                 head,
                 {"-c", "mcp_servers.quillmere_tools_a1b2c3.url=\"http://127.0.0.1:9/mcp\"", "-c",
                  "mcp_servers.quillmere_tools_a1b2c3.required=true", "-c",
                  "mcp_servers.quillmere_tools_a1b2c3.default_tools_approval_mode=\"approve\"",
                  "-"}})},
        {"quotes and backslashes form TOML strings",
         {.common = {.reasoning = "a\"b\\c\td"}},
         {MCPServer{.name = "s", .url = "http://x/\"q\"\\p"}},
         concat({{BYPASS},
                 head,
                 {"-c", "model_reasoning_effort=\"a\\\"b\\\\c\\td\"", "-c",
                  "mcp_servers.s.url=\"http://x/\\\"q\\\"\\\\p\"", "-c",
                  "mcp_servers.s.required=true", "-"}}),
         {}},
        {"extra overrides in their order, after the MCP flags",
         {.own = {.extra_config = Json{{"hide_agent_reasoning", true},
                                       {"model_verbosity", "low"},
                                       {"notify", {"notify-send", "été"}},
                                       {"project_doc_max_bytes", 4096}}}},
         {MCPServer{.name = "s", .url = "http://x"}},
         concat({{BYPASS},
                 head,
                 {"-c", "mcp_servers.s.url=\"http://x\"", "-c", "mcp_servers.s.required=true", "-c",
                  "hide_agent_reasoning=true", "-c", "model_verbosity=\"low\"", "-c",
                  "notify=[\"notify-send\", \"\\u00e9t\\u00e9\"]", "-c",
                  "project_doc_max_bytes=4096", "-"}}),
         {}},
    };
    // Counts launches over all the cases, since the fake keeps numbering them. It is raised just
    // where a turn was sent, so the cases without a second turn do not shift the numbers.
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make_session(c.options.common, c.servers, c.options.own);
        session->send("one");
        EXPECT_EQ(argv(++run), concat({{"exec"}, c.first}));
        if (c.later.empty())
            continue;
        session->send("two");
        EXPECT_EQ(argv(++run), concat({{"exec", "resume", THREAD}, c.later}));
    }
}

// The system prompt is joined to the first message with a blank line and left out of the second,
// as the resumed thread already holds it. The Turn and the transcript keep the user's own words
// without it.
TEST_F(CodexTurnTest, ThePromptGoesToStandardInputWithTheSystemPromptOnce) {
    scenario(stream("codex-0.177.3-mcp-first-turn.jsonl") + "@next\n" +
             stream("codex-0.177.3-mcp-resumed-turn.jsonl"));
    test::ScopedDisplay shown(std::make_shared<test::RecordingDisplay>(*transcript));
    auto session = make_session({.system_prompt = "be brief"});
    const Turn first = session->send("hello");
    const Turn second = session->send("again");
    EXPECT_EQ(stdin_of(1), "be brief\n\nhello");
    EXPECT_EQ(stdin_of(2), "again");
    EXPECT_EQ(first.input, "hello");
    EXPECT_EQ(second.input, "again");
    const std::vector<std::string> lines = transcript->lines();
    // Lines are counted rather than matched in full: the first message must be shown once and
    // logged once, and two turns together must write one metadata line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "{display} user hello"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[user] hello"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("[metadata]"); }),
              1);
}

TEST_F(CodexTurnTest, ACapturedTurnBecomesBlocksUsageAndAThread) {
    scenario(stream("codex-0.177.3-mcp-first-turn.jsonl"));
    auto session = make_session({.model = "gpt-5"});
    // Records how many blocks there were at each call. The callback holds a reference to this
    // list, so the list must live as long as the session may send.
    std::vector<std::size_t> steps;
    session->set_step_callback(
        [&](const std::vector<ContentBlock>& blocks) { steps.push_back(blocks.size()); });
    const Turn turn = session->send("go");

    ASSERT_EQ(turn.output.size(), 3u);
    EXPECT_EQ(std::get<ThinkingBlock>(turn.output[0]).text, "I will call the echo tool.");
    const auto tool = std::get<std::shared_ptr<ToolUse>>(turn.output[1]);
    EXPECT_EQ(tool->id, "item_1");
    EXPECT_EQ(tool->name, "quillmere_tools_a1b2c3.echo");
    EXPECT_EQ(tool->arguments, (Json{{"text", "hello from scripted model"}}));
    EXPECT_EQ(tool->output, "hello from scripted model");
    EXPECT_FALSE(tool->is_error);
    EXPECT_EQ(turn.result(), "Done: the tool said hello.");
    // The capture reports 2200 input tokens with 1400 cached, hence 800 uncached.
    UsageStats expected{.input_tokens = 800, .output_tokens = 62, .cache_read_tokens = 1400};
    // The cost comes from the pricing function itself, so a change of price does not break the
    // test. The check that it is above zero guards against a model without a price, where both
    // sides would agree on nothing.
    expected.cost_usd = pricing::compute_cost("codex", "gpt-5", expected);
    EXPECT_EQ(turn.usage, expected);
    EXPECT_GT(expected.cost_usd, 0.0);
    EXPECT_EQ(turn.duration_ms, 0);
    EXPECT_EQ(session->resume_key(), THREAD);
    EXPECT_EQ(session->trajectory().metadata, (Json{{"thread_id", THREAD}}));
    // The raw output is kept without its last line break, so one is added before the comparison
    // with the captured file.
    EXPECT_EQ(session->last_raw_output() + "\n",
              support::read_bytes(test::STREAMS_DIR + "/codex-0.177.3-mcp-first-turn.jsonl"));
    // After every event from the first block on: reasoning, started, completed, message, usage.
    EXPECT_THAT(steps, ElementsAre(1, 2, 2, 3, 3));
    EXPECT_TRUE(_active_processes().empty());
}

TEST_F(CodexTurnTest, AResumedThreadCountsOnlyItsOwnTokens) {
    // The program reports usage summed over the whole thread; a third turn of 9,000 input, 7,000
    // cached and 150 output tokens follows the two captured ones.
    scenario(stream("codex-0.177.3-mcp-first-turn.jsonl") + "@next\n" +
             stream("codex-0.177.3-mcp-resumed-turn.jsonl") + "@next\n" + agent_message("third") +
             "\n" + turn_completed(9000, 7000, 150) + "\n");
    auto session = make_session({.model = "gpt-5"});
    const Turn first = session->send("one");
    const Turn second = session->send("two");
    // The third turn grows by 9000 - 5300 = 3700 input and 7000 - 4100 = 2900 cached tokens, so
    // 800 are uncached; output grows by 150 - 90 = 60.
    const Turn third = session->send("three");
    EXPECT_EQ(first.usage.input_tokens, 800);
    EXPECT_EQ(second.usage.input_tokens, 400);  // 5300 - 2200 - (4100 - 1400)
    EXPECT_EQ(second.usage.cache_read_tokens, 2700);
    EXPECT_EQ(second.usage.output_tokens, 28);
    EXPECT_EQ(third.usage.output_tokens, 60);

    // The turns must add up to the program's last totals: 800 + 400 + 800 = 2000 uncached, which
    // is also 9000 - 7000. A token counted twice or missed would show here.
    const UsageStats whole_thread{
        .input_tokens = 2000, .output_tokens = 150, .cache_read_tokens = 7000};
    EXPECT_EQ(session->_total_usage.input_tokens, whole_thread.input_tokens);
    EXPECT_EQ(session->_total_usage.cache_read_tokens, whole_thread.cache_read_tokens);
    EXPECT_EQ(session->_total_usage.output_tokens, whole_thread.output_tokens);
    // The session's cost is a sum over three turns and the other side is one calculation, so they
    // are compared with a tolerance for rounding.
    EXPECT_DOUBLE_EQ(session->_total_usage.cost_usd,
                     pricing::compute_cost("codex", "gpt-5", whole_thread));
}

TEST_F(CodexTurnTest, ANewThreadIsCountedFromZero) {
    // The first turn completes and then fails: the session stays new, and the next turn starts a
    // thread of its own, whose figures are all its own though they exceed the failed turn's.
    scenario(turn_completed(500, 0, 5) + "\n@printf \\xff\n@next\n" + turn_completed(800, 0, 8) +
             "\n");
    auto session = make_session();
    // The byte 0xff cannot occur in UTF-8, so the turn fails although its turn.completed was
    // already written.
    EXPECT_THROW(session->send("a"), support::UnicodeDecodeError);
    EXPECT_FALSE(session->_has_sent);
    // Had the failed turn's 500 stayed as the base, this would be 800 - 500 = 300.
    EXPECT_EQ(session->send("b").usage.input_tokens, 800);
    EXPECT_EQ(argv(2)[1], BYPASS);  // a first turn again, not "resume"
}

TEST_F(CodexTurnTest, TheOfflineCaptureRetriesThenFailsAndTheChildIsKilled) {
    // The sleep keeps the program alive after its last event, so the turn can end early just by
    // killing it. If the session waited for the exit instead, the test would hang for a minute.
    scenario(stream("codex-0.177.3-offline.jsonl") + "@sleep 60\n");
    auto session = make_session();
    // runtime_error_of sends the prompt and gives the error's message, or "" when the turn came
    // back normally.
    EXPECT_EQ(test::runtime_error_of(*session, "go"),
              "Codex turn failed: Reconnecting... waiting for network (Connection failed: error "
              "sending request)");
    const std::string cause =
        " (stream disconnected before completion: failed to lookup address information: Name "
        "does not resolve)";
    EXPECT_THAT(
        warnings(*transcript),
        ElementsAre("codex transient stream error, letting it retry: Reconnecting... 2/5" + cause,
                    "codex transient stream error, letting it retry: Reconnecting... 3/5" + cause,
                    "codex transient stream error, letting it retry: Reconnecting... 4/5" + cause,
                    "codex transient stream error, letting it retry: Reconnecting... 5/5" + cause));
    EXPECT_EQ(exit_of(1), std::nullopt);  // killed, not finished
    EXPECT_FALSE(session->_has_sent);
    EXPECT_TRUE(session->_turns.empty());
    // The thread id stays known after the failure, but the next send goes by _has_sent and not by
    // the id. That is why the following turn starts a thread again.
    EXPECT_EQ(session->resume_key(), "01a28360-b48b-7450-a5fd-5eafbe761f85");
    EXPECT_TRUE(_active_processes().empty());

    // Still new: the next turn starts a thread again.
    scenario(stream("codex-0.177.3-mcp-first-turn.jsonl"));
    session->send("again");
    EXPECT_EQ(argv(2)[1], BYPASS);
}

TEST_F(CodexTurnTest, OnlyACompletedTurnOrAUsageLimitCounts) {
    const std::string completed = stream("codex-0.177.3-mcp-first-turn.jsonl");
    const std::string json_line = event_line({{"type", "turn.started"}});
    struct Case {
        std::string name;
        std::string scenario;
        std::string failure;  // "" when the turn is returned
    };
    // A turn.completed settles the matter, and an exit code of 1 after it is ignored. Without one,
    // even exit 0 is a failure. A signal appears as its negative number, so KILL gives -9. The
    // detail is the trimmed standard error, then the trimmed lines that are not JSON, joined by ";
    // ". A failure told by the stream itself is reported in place of the exit code.
    const std::vector<Case> cases = {
        {"exit 0 without turn.completed", agent_message("half") + "\n@exit 0\n",
         "codex CLI exited with code 0 before completing the turn: "},
        {"exit 1 with agent text only", agent_message("half") + "\n@stderr boom\n@exit 1\n",
         "codex CLI exited with code 1: boom"},
        {"turn.completed, then exit 1", completed + "@exit 1\n", ""},
        {"killed", agent_message("half") + "\n@signal KILL\n", "codex CLI exited with code -9: "},
        {"detail: standard error, then the plain lines",
         "@stderr   oops  \n" + json_line + "\n   plain text  \n\n@exit 1\n",
         "codex CLI exited with code 1: oops; plain text"},
        {"detail: only JSON lines", json_line + "\n@exit 3\n", "codex CLI exited with code 3: "},
        {"a cut stream the program gave up on",
         stream("codex-0.177.3-stream-cut.jsonl") + "@exit 1\n",
         "Codex turn failed: stream disconnected before completion: stream closed before "
         "response.completed"},
        {"refused: an unknown thread", "@stderr Error: thread/resume: no rollout found\n@exit 1\n",
         "codex CLI exited with code 1: Error: thread/resume: no rollout found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(c.scenario);
        auto session = make_session();
        EXPECT_EQ(test::runtime_error_of(*session, "go"), c.failure);
        // A failed turn must leave no trace in the history: the flag and the list of turns change
        // together, or the next send would resume something the session does not hold.
        EXPECT_EQ(session->_has_sent, c.failure.empty());
        EXPECT_EQ(session->_turns.size(), c.failure.empty() ? 1u : 0u);
    }
    EXPECT_TRUE(_active_processes().empty());
}

TEST_F(CodexTurnTest, AUsageLimitIsATurnToWaitOut) {
    // The capture's `error` and `turn.failed` both carry the limit; the program exits 1.
    scenario(stream("codex-0.177.3-usage-limit.jsonl") + "@exit 1\n");
    auto session = make_session();
    const Turn turn = session->send("go");
    ASSERT_EQ(turn.output.size(), 2u);
    EXPECT_THAT(turn.result(), HasSubstr("try again at 1:25 PM."));
    const std::optional<int> wait = session->detect_usage_limit(turn);
    ASSERT_TRUE(wait);
    // The capture names a time without a date, so the wait is at most a day, 1440 minutes, plus
    // the 5 that are added to the reset time.
    EXPECT_GE(*wait, 5);
    EXPECT_LE(*wait, 1445);
    EXPECT_TRUE(session->_has_sent);

    // The same message naming a later day.
    std::string line = support::read_bytes(test::STREAMS_DIR + "/codex-0.177.3-usage-limit.jsonl");
    // Rewrites the captured time so that the test covers a dated message with the rest of the
    // stream unchanged.
    line = support::replace_all(line, "1:25 PM.", "Dec 18th, 2099 1:37 AM.");
    temp_.write("dated.jsonl", line);
    scenario("@stream " + (temp_ / "dated.jsonl") + "\n@exit 1\n");
    const Turn dated = make_session()->send("go");
    // A date decades away must give more than a year of minutes, 525600; a reading of the time
    // alone would give a day at most. The 0 makes a missing result fail the comparison. The asking
    // session is not the one that made the turn, as the answer lies in the turn's text.
    EXPECT_GT(session->detect_usage_limit(dated).value_or(0), 60 * 24 * 365);
}

TEST_F(CodexTurnTest, CapturedToolShapesKeepTheirOutputs) {
    struct Case {
        std::string capture;
        std::vector<std::string> tools;  // "name|output|error" per tool use
    };
    const std::vector<Case> cases = {
        {"codex-0.177.3-commands-file-change.jsonl",
         {"command_execution|hello-from-shell\n|0",
          "command_execution|ls: cannot access '/nonexistent-dir': No such file or directory\n|1",
          "file_change|add /home/user/project/hello.txt|0"}},
        {"codex-0.177.3-readonly-mcp-cancelled.jsonl",
         {"quillmere_tools_a1b2c3.echo|MCP tool call cancelled: interactive approval is "
          "unavailable in exec mode|1"}},
        {"codex-0.177.3-multi-item-turn.jsonl",
         {"quillmere_tools_a1b2c3.echo|check|0", "quillmere_tools_a1b2c3.peek|peek: parallel|0"}},
        {"codex-0.177.3-mcp-tool-errors.jsonl",
         {"quillmere_tools_a1b2c3.fail|failed: bad input|1",
          "quillmere_tools_a1b2c3.boom|boom: kaboom|1",
          "quillmere_tools_a1b2c3.echo|MCP error -32602: Input validation error: Invalid "
          "arguments for tool echo: Invalid input: expected string, received number at text|1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        scenario(stream(c.capture));
        const Turn turn = make_session()->send("go");
        std::vector<std::string> tools;
        // Takes the tool uses in the order of the turn, so calls that ran side by side must keep
        // the order in which they were started.
        for (const auto& tool : turn.tool_calls()) {
            tools.push_back(tool->name + "|" + tool->output.value_or("<none>") + "|" +
                            (tool->is_error ? "1" : "0"));
        }
        EXPECT_EQ(tools, c.tools);
    }
    scenario(stream("codex-0.177.3-commands-file-change.jsonl"));
    const Turn changed = make_session()->send("go");
    // The arguments are drawn from the program's change list: the path becomes "file" and the kind
    // becomes "action".
    EXPECT_EQ(changed.tool_calls().back()->arguments,
              (Json{{"file", "/home/user/project/hello.txt"}, {"action", "add"}}));
}

TEST_F(CodexTurnTest, ALaterTurnWithoutAKnownThreadResumesTheEmptyOne) {
    // The stream has no thread.started, so the session completes its first turn without learning
    // an id.
    scenario(agent_message("no thread") + "\n" + turn_completed(1, 0, 1) + "\n");
    auto session = make_session();
    session->send("one");
    session->send("two");
    const std::vector<std::string> later = argv(2);
    // The empty id keeps its place as an argument. If it were dropped, the program would take the
    // next argument in its position. The first four arguments are enough to show this.
    EXPECT_EQ(std::vector<std::string>(later.begin(), later.begin() + 4),
              (std::vector<std::string>{"exec", "resume", "", BYPASS}));
}

TEST_F(CodexTurnTest, TheProgramsRefusalsReachTheCaller) {
    scenario(stream("codex-0.177.3-mcp-first-turn.jsonl"));
    // The refusals come from the fake itself, which checks its input and its configuration keys
    // before it plays the scenario.
    EXPECT_EQ(test::runtime_error_of(*make_session(), ""),
              "codex CLI exited with code 1: No prompt provided via stdin.");
    EXPECT_EQ(test::runtime_error_of(
                  *make_session({}, {}, {.extra_config = Json{{"no_such_key", 1}}}), "go"),
              "codex CLI exited with code 1: Error: unknown configuration field `no_such_key` "
              "for -c/--config.");
    // A resumed turn given --sandbox would be refused; the session never does that.
    auto session = make_session({}, {}, {.sandbox = "read-only"});
    // Setting both fields makes this a resumed turn without a first one. The empty result says
    // that the program accepted the command line, sandbox included.
    session->_has_sent = true;
    session->_thread_id = THREAD;
    EXPECT_EQ(test::runtime_error_of(*session, "go"), "");
}

TEST_F(CodexTurnTest, OutputThatIsNotUtf8FailsTheTurn) {
    // The bad bytes stand between two good events and a long sleep follows. The turn must fail on
    // that line: the later turn.completed does not rescue it, and the missing exit code shows that
    // the program was killed.
    scenario(event_line({{"type", "thread.started"}, {"thread_id", "t"}}) +
             "\n@printf \\xff\\xfe{}\n" + turn_completed(1, 0, 1) + "\n@sleep 60\n");
    auto session = make_session();
    EXPECT_THROW(session->send("go"), support::UnicodeDecodeError);
    EXPECT_FALSE(session->_has_sent);
    EXPECT_EQ(exit_of(1), std::nullopt);
    EXPECT_TRUE(_active_processes().empty());
}

TEST_F(CodexTurnTest, AnMcpStepReplacedAfterTheSessionWasMadeIsUsed) {
    scenario(stream("codex-0.177.3-mcp-first-turn.jsonl"));
    auto session = make_session(
        {}, {MCPServer{.name = "a", .url = "http://a"}, MCPServer{.name = "b", .url = "http://b"}},
        {.sandbox = "read-only"});
    // What the agent backend installs: the replaced step's flags, then a time-out per server.
    CodexSession::McpConfigArgs replaced;
    // The setter returns the step that was installed before. The lambda holds "replaced" by
    // reference because that variable gets its value after the lambda is made; this works as the
    // step first runs in send, when the assignment is done.
    replaced = CodexSession::set_mcp_config_args([&replaced](const CodexSession& s) {
        std::vector<std::string> flags = replaced(s);
        for (const MCPServer& server : s._mcp_servers) {
            flags.insert(flags.end(),
                         {"-c", "mcp_servers." + server.name + ".tool_timeout_sec=86400"});
        }
        return flags;
    });
    session->send("go");
    // The step belongs to the class and not to one session, so it is put back for the tests that
    // follow. Left in place, it would also keep a reference to a local variable of this test.
    CodexSession::set_mcp_config_args(replaced);
    session->send("again");

    const std::vector<std::string> args = argv(1);
    // Eight flag pairs make 16 arguments, and the final "-" is the seventeenth. The approval flags
    // come last, after the time-outs, so the session adds them itself, outside the step that can
    // be replaced.
    const std::vector<std::string> mcp(args.end() - 17, args.end() - 1);
    EXPECT_EQ(mcp, (std::vector<std::string>{
                       "-c", "mcp_servers.a.url=\"http://a\"", "-c", "mcp_servers.a.required=true",
                       "-c", "mcp_servers.b.url=\"http://b\"", "-c", "mcp_servers.b.required=true",
                       "-c", "mcp_servers.a.tool_timeout_sec=86400", "-c",
                       "mcp_servers.b.tool_timeout_sec=86400", "-c",
                       "mcp_servers.a.default_tools_approval_mode=\"approve\"", "-c",
                       "mcp_servers.b.default_tools_approval_mode=\"approve\""}));
    // The same session now runs without the time-outs, so the step is looked up on each turn and
    // not kept from the time the session was made.
    EXPECT_THAT(argv(2), ::testing::Not(::testing::Contains(HasSubstr("tool_timeout_sec"))));
    EXPECT_EQ(CodexSession::get_mcp_config_args()(*session),
              _build_mcp_config_args(session->_mcp_servers));
}

}  // namespace
}  // namespace quillmere::tern::providers::codex
