// What every headless provider shares, run over the three of them: the module's registry of live
// children and its exit hook and its replaceable launcher, a program that is not installed, an
// observer that fails in the middle of a turn, full pipes, and a resumed session's first send.
// Each provider's own test files keep only what differs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "support/errors.hpp"
#include "support/logging.hpp"
#include "tern/config.hpp"
#include "tern/health.hpp"
#include "tern/providers/codex.hpp"
#include "tern/providers/harrow.hpp"
#include "tern/providers/keelson.hpp"
#include "tests/tern/providers/fake_program.hpp"

namespace quillmere::tern::providers {
namespace {

using models::ContentBlock;
using models::ModelTier;
using models::Turn;
using support::Json;
using test::ChildPtr;
using ::testing::Contains;
using ::testing::Not;

// One provider's row of the table. The rows are filled with designated initializers, which C++
// requires in declaration order, so a new field has to take the same place here and in all three
// constants. Sessions and providers are held as factories, so each test builds its own and no
// state passes between tests through the table.
struct Contract {
    std::string program;  // the program's name, and the fake's
    std::string name;     // the provider's
    std::set<std::string> extra_options;
    // Called inside the test, not when the table is built, so it looks at the same environment as
    // the provider's own check_auth.
    std::function<health::AuthSignal()> auth_signal;
    void (*register_provider)();
    // "<program> CLI not found..." as the provider words it.
    std::string not_found;
    // Builds the session class directly, without start_session, with no servers and the fixed id
    // "s1".
    std::function<std::unique_ptr<provider::ProviderSession>()> make_session;
    std::function<std::unique_ptr<provider::Provider>()> make_provider;
    // A scenario the fake plays for a complete turn, and the turn's result.
    std::string complete_turn;
    // Has to agree with the recorded stream named in complete_turn: a different recording needs a
    // new value here.
    std::string complete_result;
    // Whether the prompt goes to the program's standard input (else it is an argument, and a
    // prompt larger than a pipe is no case).
    bool prompt_on_stdin;
    // What the raw output of the complete turn ends with, past any noise before it.
    std::string raw_output_marker;
    // A flag and its value a replaced launcher adds, this many arguments before the end.
    std::vector<std::string> launcher_flag;
    // Counted back from the end of the command: 0 appends the flag, 1 puts it before the last
    // argument. It must not exceed the command's length, as it is subtracted from end().
    std::size_t launcher_flag_from_end;
    // resume_session(servers, resume_id, resume_key, no trajectory, resume_options), then a
    // first send of "continue" playing `resumed_turn`.
    std::string resume_id;
    // The value that reaches the command line. In each row it differs from resume_id, so a
    // provider that passed the wrong one of the two would fail the comparison with resumed_argv.
    std::string resume_key;
    // Passed through SessionOptions::from_json. An option given here must show up in resumed_argv
    // if it changes the command: codex's "sandbox": "read-only" appears there as -c
    // sandbox_mode="read-only".
    Json resume_options;
    std::string resumed_turn;
    std::string resumed_result;
    // That send's command line.
    std::vector<std::string> resumed_argv;
    // These four work on one module's registry and are handed together to the exit hook test.
    // Other tests call active_processes alone, to see that a failed send left no child registered.
    void (*register_process)(const ChildPtr&);
    void (*unregister_process)(const ChildPtr&);
    std::vector<ChildPtr> (*active_processes)();
    void (*cleanup_processes)();
    _child::Launcher (*get_launcher)();
    // Returns the launcher it replaces, which the caller keeps in order to put it back.
    _child::Launcher (*set_launcher)(_child::Launcher);
};

// How a test's name shows its provider.
void PrintTo(const Contract& contract, std::ostream* out) {
    *out << contract.program;
}

// One line of a scenario that has the fake play a recorded stream. The closing newline matters,
// because tests append further directives such as "@sleep 60" straight after it.
std::string stream(const std::string& name) {
    return "@stream " + test::STREAMS_DIR + "/" + name + "\n";
}

// The one row where name and program differ: the provider is looked up as "keelson" but runs
// "claude". The same recording serves the complete and the resumed turn, so it is the command
// line, ending in --resume abc, that shows the resume.
const Contract KEELSON{
    .program = "claude",
    .name = "keelson",
    .extra_options = {"disallowed_tools"},
    .auth_signal = [] { return health::claude_auth_signal(); },
    .register_provider = keelson::register_provider,
    .not_found = "claude CLI not found. Install it with: npm install -g @anthropic-ai/claude-code",
    .make_session =
        [] {
            return std::make_unique<keelson::KeelsonSession>(
                std::vector<models::MCPServer>{},
                provider::CommonSessionOptions{.session_id = "s1"});
        },
    .make_provider = [] { return std::make_unique<keelson::KeelsonProvider>(); },
    .complete_turn = stream("claude-2.1.349-scripted-e2e.jsonl"),
    .complete_result = "Done.",
    .prompt_on_stdin = true,
    .raw_output_marker = R"("type":"result")",
    .launcher_flag = {"--allowedTools", "mcp__ref"},
    .launcher_flag_from_end = 0,
    .resume_id = "xyz",
    .resume_key = "abc",
    .resume_options = Json::object(),
    .resumed_turn = stream("claude-2.1.349-scripted-e2e.jsonl"),
    .resumed_result = "Done.",
    .resumed_argv = {"-p", "--verbose", "--output-format", "stream-json",
                     "--dangerously-skip-permissions", "--resume", "abc"},
    .register_process = keelson::_register_process,
    .unregister_process = keelson::_unregister_process,
    .active_processes = keelson::_active_processes,
    .cleanup_processes = keelson::_cleanup_processes,
    .get_launcher = keelson::get_launcher,
    .set_launcher = keelson::set_launcher,
};

// The command ends in "-", which must stay last. With an offset of 1 the added pair lands just
// before it: ... --json -m swapped -.
const Contract CODEX{
    .program = "codex",
    .name = "codex",
    .extra_options = {"sandbox", "extra_config"},
    .auth_signal = [] { return health::codex_auth_signal(); },
    .register_provider = codex::register_provider,
    .not_found = "codex CLI not found. Install it with: npm install -g @openai/codex",
    .make_session =
        [] {
            return std::make_unique<codex::CodexSession>(
                std::vector<models::MCPServer>{},
                provider::CommonSessionOptions{.session_id = "s1"});
        },
    .make_provider = [] { return std::make_unique<codex::CodexProvider>(); },
    .complete_turn = stream("codex-0.177.3-mcp-first-turn.jsonl"),
    .complete_result = "Done: the tool said hello.",
    .prompt_on_stdin = true,
    .raw_output_marker = "turn.completed",
    .launcher_flag = {"-m", "swapped"},
    .launcher_flag_from_end = 1,  // before "-", the prompt on standard input
    .resume_id = "mine",
    .resume_key = "th-1",
    .resume_options = {{"sandbox", "read-only"}},
    .resumed_turn = stream("codex-0.177.3-mcp-resumed-turn.jsonl"),
    .resumed_result = "Resumed: second answer.",
    .resumed_argv = {"exec", "resume", "th-1", "-c", "sandbox_mode=\"read-only\"",
                     "--skip-git-repo-check", "--json", "-"},
    .register_process = codex::_register_process,
    .unregister_process = codex::_unregister_process,
    .active_processes = codex::_active_processes,
    .cleanup_processes = codex::_cleanup_processes,
    .get_launcher = codex::get_launcher,
    .set_launcher = codex::set_launcher,
};

// The prompt is the last argument, so nothing is checked on standard input and the full pipe test
// is skipped. With an offset of 2 the added pair goes before both closing arguments: ... --model
// swapped --thinking go.
const Contract HARROW{
    .program = "harrow",
    .name = "harrow",
    .extra_options = {"disabled_tools"},
    .auth_signal = [] { return health::harrow_auth_signal(); },
    .register_provider = harrow::register_provider,
    .not_found =
        "harrow CLI not found. Install it from https://harrow.example or make sure the "
        "binary is on PATH.",
    .make_session =
        [] {
            return std::make_unique<harrow::HarrowSession>(
                std::vector<models::MCPServer>{},
                provider::CommonSessionOptions{.session_id = "s1"});
        },
    .make_provider = [] { return std::make_unique<harrow::HarrowProvider>(); },
    .complete_turn = stream("harrow-one-step.jsonl"),
    .complete_result = "Hi!",
    .prompt_on_stdin = false,
    .raw_output_marker = "step_finish",
    .launcher_flag = {"--model", "swapped"},
    .launcher_flag_from_end = 2,  // before "--thinking PROMPT"
    .resume_id = "mine",
    .resume_key = "ses_9",
    .resume_options = Json::object(),
    .resumed_turn = stream("harrow-one-step.jsonl"),
    .resumed_result = "Hi!",
    .resumed_argv = {"run", "--format", "json", "--dangerously-skip-permissions", "--session",
                     "ses_9", "--thinking", "continue"},
    .register_process = harrow::_register_process,
    .unregister_process = harrow::_unregister_process,
    .active_processes = harrow::_active_processes,
    .cleanup_processes = harrow::_cleanup_processes,
    .get_launcher = harrow::get_launcher,
    .set_launcher = harrow::set_launcher,
};

// Joins the fake program's support with the table's row, so that each test below runs once for
// every provider.
class ProviderContract : public test::FakeProgramTest,
                         public ::testing::WithParamInterface<Contract> {
protected:
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam() can already be
    // used here to name the fake after the row's program.
    ProviderContract() : FakeProgramTest(GetParam().program) {}
};

TEST_P(ProviderContract, NamesAndLibraryLookups) {
    const Contract& c = GetParam();
    const std::unique_ptr<provider::Provider> provider = c.make_provider();
    EXPECT_EQ(provider->name(), c.name);
    EXPECT_EQ(provider->binary_name(), c.program);
    EXPECT_EQ(provider->EXTRA_SESSION_OPTIONS(), c.extra_options);
    for (const ModelTier tier : {ModelTier::FAST, ModelTier::POWERFUL}) {
        EXPECT_EQ(provider->resolve_model(tier), config::get_model(c.name, tier));
    }
    // Compares the summaries alone; the other parts of the signal are not covered here.
    EXPECT_EQ(provider->check_auth().summary, c.auth_signal().summary);

    // Registers first, so that the lookup does not depend on another test having done it. The key
    // is the provider's name, not its program.
    c.register_provider();
    EXPECT_EQ(provider::get_provider(c.name)->name(), c.name);
}

TEST_P(ProviderContract, StartSessionTakesTheCommonOptions) {
    const std::unique_ptr<provider::Provider> provider = GetParam().make_provider();
    test::TempDir folder;
    provider::SessionOptions options;
    // "colour" is an option that no provider knows. It must be dropped with a warning while the
    // five common ones are taken over.
    options.update({{"model", "m"},
                    {"system_prompt", "sp"},
                    {"session_id", "id1"},
                    {"reasoning", "low"},
                    {"cwd", folder.path()},
                    {"colour", "blue"}});
    // Has to exist before start_session, or the warning would be missed.
    support::LogCapture logged;
    auto session =
        provider->start_session({models::MCPServer{.name = "a", .url = "http://x"}}, options);
    // Exactly one: a second warning would mean that one of the common options was not recognised
    // either.
    EXPECT_THAT(logged.messages(support::LogLevel::warning), ::testing::SizeIs(1));
    EXPECT_EQ(session->_model, "m");
    EXPECT_EQ(session->_system_prompt, "sp");
    EXPECT_EQ(session->session_id(), "id1");
    EXPECT_EQ(session->_reasoning, "low");
    EXPECT_EQ(session->_cwd, folder.path());
    EXPECT_EQ(session->_mcp_servers.size(), 1u);
    EXPECT_FALSE(session->_has_sent);

    // Without options the optional fields stay empty instead of getting defaults, and the session
    // makes its own id, with the 36 characters of a UUID in text form.
    auto bare = provider->start_session({}, {});
    EXPECT_EQ(bare->_model, std::nullopt);
    EXPECT_EQ(bare->_system_prompt, std::nullopt);
    EXPECT_EQ(bare->_reasoning, std::nullopt);
    EXPECT_EQ(bare->_cwd, std::nullopt);
    EXPECT_EQ(bare->session_id().size(), 36u);
}

TEST_P(ProviderContract, AllToolsNeedNoRestrictionAndNoToolsAreRefused) {
    const std::unique_ptr<provider::Provider> provider = GetParam().make_provider();
    support::LogCapture logged;
    EXPECT_EQ(provider->resolve_tool_restrictions(models::ToolGroup::ALL), Json::object());
    // A try block rather than EXPECT_THROW, because the wording of the message is checked too.
    // FAIL() returns from the test, so the log check below is not reached when nothing is thrown.
    try {
        provider->resolve_tool_restrictions(models::ToolGroup());
        FAIL() << "no error";
    } catch (const support::ValueError& error) {
        EXPECT_EQ(error.message(), "ToolGroup must not be empty — at least one group is required.");
    }
    // Covers both calls: neither the unrestricted group nor the refused one may log anything, at
    // any level.
    EXPECT_TRUE(logged.messages().empty());
}

TEST_P(ProviderContract, TheExitHookKillsOnlyChildrenStillRunning) {
    const Contract& c = GetParam();
    // Each provider module passes its own four functions, so the shared helper tests that module's
    // registry and not a common one.
    test::expect_exit_hook_kills_only_running_children(c.register_process, c.unregister_process,
                                                       c.active_processes, c.cleanup_processes);
}

TEST_P(ProviderContract, AMissingProgramIsNamed) {
    // An empty folder as the whole PATH hides the fake and also a real copy that the machine may
    // have installed.
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path());
    auto session = GetParam().make_session();
    EXPECT_EQ(test::runtime_error_of(*session, "go"), GetParam().not_found);
    // A launch that failed must not count as a send, and it must leave nothing behind in the
    // registry.
    EXPECT_FALSE(session->_has_sent);
    EXPECT_TRUE(GetParam().active_processes().empty());
}

TEST_P(ProviderContract, AFailingStepCallbackStopsTheChildAndPropagates) {
    // The sleep keeps the fake alive after its complete turn. Without it the child could finish by
    // itself, and the test could not tell a stopped child from one that had simply ended.
    scenario(GetParam().complete_turn + "@sleep 60\n");
    auto session = GetParam().make_session();
    session->set_step_callback(
        [](const std::vector<ContentBlock>&) { throw support::ValueError("observer failed"); });
    // The observer's own exception type has to come through, not one that the provider wraps
    // around it.
    EXPECT_THROW(session->send("go"), support::ValueError);
    EXPECT_TRUE(GetParam().active_processes().empty());
    EXPECT_TRUE(session->_turns.empty());
    EXPECT_FALSE(session->_has_sent);
    // One run: the failure must not lead to a second launch.
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(exit_of(1), std::nullopt);  // stopped, not finished
}

TEST_P(ProviderContract, FullPipesInBothDirectionsDoNotDeadlock) {
    const Contract& c = GetParam();
    if (!c.prompt_on_stdin) {
        GTEST_SKIP() << c.program << " takes the prompt as an argument";
    }
    // The fake fills its error and output pipes before it reads a prompt larger than a pipe.
    scenario("@stderr-bytes 1048576\n@stdout-bytes 1048576\n@stdin\n" + c.complete_turn);
    // 1 << 20 is 1,048,576 bytes, far above the 65,536 that a Linux pipe holds by default. A
    // session that wrote the whole prompt before reading would block on the full input pipe, while
    // the fake blocks on its full output. The two-byte "é" near the end shows that the tail
    // arrives byte for byte.
    std::string prompt(1 << 20, 'p');
    prompt += "é end";
    auto session = c.make_session();
    const Turn turn = session->send(prompt);
    EXPECT_EQ(turn.result(), c.complete_result);
    EXPECT_EQ(stdin_of(1), prompt);
    // Only the end of the output is kept for error texts: the long line's tail and the stream.
    const std::string raw = session->last_raw_output();
    // The two bounds and the leading x's belong together: the long line must be cut to its tail,
    // not kept whole and not thrown away as a unit.
    EXPECT_LE(raw.size(), _child::RAW_OUTPUT_TAIL_BYTES);
    EXPECT_GT(raw.size(), _child::RAW_OUTPUT_TAIL_BYTES / 2);
    EXPECT_TRUE(raw.starts_with("xxxx")) << raw.substr(0, 20);
    EXPECT_NE(raw.find(c.raw_output_marker), std::string::npos);

    // Without a finished turn, the whole error text is in the failure.
    scenario("@stderr-bytes 1048576\n@exit 1\n");
    // The limit on raw output does not apply here: all 1,048,576 bytes of the error text must be
    // in the message.
    EXPECT_EQ(test::runtime_error_of(*c.make_session(), "go"),
              c.program + " CLI exited with code 1: " + std::string(1 << 20, 'x'));
}

TEST_P(ProviderContract, ALauncherReplacedAfterTheSessionWasMadeIsUsed) {
    const Contract& c = GetParam();
    scenario(c.complete_turn);
    auto session = c.make_session();
    int launches = 0;
    // Fetched before the replacement. A call to get_launcher inside the lambda would return the
    // lambda itself and recurse without end.
    const _child::Launcher real = c.get_launcher();
    // The lambda refers to locals of this test, so the previous launcher has to be back in place
    // before they go out of scope.
    const _child::Launcher previous = c.set_launcher(
        [&](const std::vector<std::string>& cmd, const _child::LaunchOptions& options) {
            ++launches;
            std::vector<std::string> amended = cmd;
            // With the offset 1 and a command ending in {"--json", "-"}, end() - 1 points at "-",
            // and the result ends in {"--json", "-m", "swapped", "-"}.
            amended.insert(amended.end() - static_cast<std::ptrdiff_t>(c.launcher_flag_from_end),
                           c.launcher_flag.begin(), c.launcher_flag.end());
            return real(amended, options);
        });
    // The session was made before the replacement, so this passes if the launcher is looked up on
    // each send and fails if the session stored it when it was built.
    session->send("go");
    c.set_launcher(previous);
    session->send("again");
    EXPECT_EQ(launches, 1);
    const std::vector<std::string> first = argv(1);
    // Guards the iterator arithmetic below, which steps back over the offset and then over the two
    // arguments of the flag.
    ASSERT_GE(first.size(), c.launcher_flag_from_end + 2);
    const auto at = first.end() - static_cast<std::ptrdiff_t>(c.launcher_flag_from_end);
    EXPECT_EQ(std::vector<std::string>(at - 2, at), c.launcher_flag);
    // The second run must be free of the flag, which shows that restoring the launcher takes
    // effect on an existing session too.
    EXPECT_THAT(argv(2), Not(Contains(c.launcher_flag[0])));
}

TEST_P(ProviderContract, AResumedSessionResumesOnItsFirstSend) {
    const Contract& c = GetParam();
    scenario(c.resumed_turn);
    const std::unique_ptr<provider::Provider> provider = c.make_provider();
    // The null pointer is the trajectory: the session has to resume from the key alone, with no
    // record of earlier turns.
    auto resumed = provider->resume_session({}, c.resume_id, c.resume_key, nullptr,
                                            provider::SessionOptions::from_json(c.resume_options));
    const Turn turn = resumed->send("continue");
    const std::vector<std::string> args = argv(1);
    ASSERT_GE(args.size(), c.resumed_argv.size());
    // Compares the end of the command line, as many arguments as the row lists, so arguments
    // before that tail are allowed.
    EXPECT_EQ(std::vector<std::string>(
                  args.end() - static_cast<std::ptrdiff_t>(c.resumed_argv.size()), args.end()),
              c.resumed_argv);
    if (c.prompt_on_stdin) {
        EXPECT_EQ(stdin_of(1), "continue");
    }
    EXPECT_EQ(turn.result(), c.resumed_result);
}

// The program's name becomes the suffix of each test's name, for instance ".../codex". GoogleTest
// needs these suffixes to be unique and made of letters, digits and underscores, which a new row's
// program must respect.
INSTANTIATE_TEST_SUITE_P(Providers, ProviderContract, ::testing::Values(KEELSON, CODEX, HARROW),
                         [](const ::testing::TestParamInfo<Contract>& info) {
                             return info.param.program;
                         });

}  // namespace
}  // namespace quillmere::tern::providers
