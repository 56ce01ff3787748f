/*
 * Drives the agent's completion call from prompt to saved trajectory against a provider that lives
 * inside the test process. The agent builds the provider and its sessions itself, so a test has no
 * handle on them; the scripted classes read their answers from, and log what they receive to, one
 * shared record. The fixture empties that record and registers the provider before each test, then
 * unregisters it afterwards. A test must put its replies in the record before it calls completion,
 * and reads the log after the call has returned or thrown.
 */
#include "tern/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/errors.hpp"

namespace quillmere::tern::agent {
namespace {

namespace fs = std::filesystem;
using models::MCPServer;
using models::TextBlock;
using models::Turn;
using models::UsageStats;
using provider::ProviderSession;
using provider::SessionOptions;
using support::Json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// What the scripted provider saw, and what its turns answer.
struct Script {
    // The index is the number of messages sent so far, counted across sessions, so a list shorter
    // than the sends makes `at` throw std::out_of_range.
    std::vector<std::string> replies;  // one per send; "LIMIT ..." is a usage-limit message
    // Looked at after the message is logged, so a failing send still appears in messages.
    bool fail_on_send = false;
    std::vector<std::string> messages;
    // Holds non-empty groups only, because an empty one is refused before it is logged.
    std::vector<ToolGroup> restricted;
    // Filled by fresh starts alone; a resumed session leaves its mark in resume_keys instead.
    std::vector<Json> start_options;
    std::vector<std::vector<MCPServer>> start_servers;
    std::vector<std::string> resume_keys;
    // Turn count of the trajectory handed over on resume; a null trajectory adds no entry.
    std::vector<std::int64_t> resumed_turns;
    // Summed over sessions, so one wait and resume in a single completion gives 2.
    int ends = 0;
};

// One static instance, because the provider's methods are const and its objects are created out of
// the tests' reach.
Script& script() {
    static Script instance;
    return instance;
}

// Keeps the inherited session fields up to date by hand, since trajectory() is built from nothing
// else.
class ScriptedSession : public ProviderSession {
public:
    ScriptedSession(std::vector<MCPServer> servers, const SessionOptions& options) {
        _session_id = options.session_id.value_or("scripted-session");
        _model = options.model;
        _mcp_servers = std::move(servers);
    }

    // Logs first and answers second: after the first push the size is 1, which selects replies[0].
    // A scripted failure throws before the turn list and the totals are touched, so a failed send
    // leaves no turn behind.
    Turn send(const std::string& message) override {
        script().messages.push_back(message);
        if (script().fail_on_send)
            throw support::RuntimeError("program crashed");
        const std::string reply = script().replies.at(script().messages.size() - 1);
        Turn turn{.input = message,
                  .output = {TextBlock{reply}},
                  .usage = UsageStats{.input_tokens = 10, .output_tokens = 2, .cost_usd = 0.5},
                  .duration_ms = 100};
        _has_sent = true;
        _turns.push_back(turn);
        _total_usage += turn.usage;
        _total_duration_ms += turn.duration_ms;
        return turn;
    }

    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // "LIMIT reached" gives 42 minutes, "All done." gives none.
    std::optional<int> detect_usage_limit(const Turn& turn) override {
        if (turn.result().rfind("LIMIT", 0) == 0)
            return 42;
        return std::nullopt;
    }

    // Leaves completed_at and usage_limited at their defaults, so the values the tests find there
    // were set outside the session.
    models::Trajectory trajectory() const override {
        return models::Trajectory{.agent = "scripted",
                                  .model = _model.value_or(""),
                                  .session_id = _session_id,
                                  .created_at = "2026-12-17T10:00:00+00:00",
                                  .mcp_servers = _mcp_servers,
                                  .turns = _turns,
                                  .usage = _total_usage,
                                  .duration_ms = _total_duration_ms};
    }

    models::Trajectory end() override {
        ++script().ends;
        return trajectory();
    }
};

class ScriptedProvider : public provider::Provider {
public:
    std::string name() const override { return "scripted"; }
    std::string binary_name() const override { return "scripted-agent"; }
    health::AuthSignal check_auth() const override { return {}; }
    std::optional<std::string> resolve_model(models::ModelTier) const override { return "m"; }
    // Bash is disallowed unless EXEC is in the group: READER with PARALLEL gives a
    // disallowed_tools list holding "Bash", while ALL returns early with no restriction at all.
    Json resolve_tool_restrictions(ToolGroup tools) const override {
        if (!tools)
            throw support::ValueError("ToolGroup must not be empty");
        script().restricted.push_back(tools);
        if (tools == ToolGroup::ALL)
            return Json::object();
        return Json{{"disallowed_tools", tools & ToolGroup::EXEC ? Json::array() : Json{"Bash"}}};
    }
    Json _limit_probe_kwargs() const override { return Json::object(); }
    std::unique_ptr<ProviderSession> start_session(const std::vector<MCPServer>& servers,
                                                   const SessionOptions& options) const override {
        script().start_options.push_back(options.to_json());
        script().start_servers.push_back(servers);
        return std::make_unique<ScriptedSession>(servers, options);
    }
    // Derived from the session id, so "scripted-session" becomes "resume-scripted-session" and a
    // test can tell which session was continued.
    std::optional<std::string> resume_key_from_trajectory(
        const models::Trajectory& trajectory) const override {
        return "resume-" + trajectory.session_id;
    }
    // The constructor takes its id from the options, so the id of the session being resumed has to
    // be written over it afterwards. The logged turn count is that of the trajectory passed in,
    // not that of the new session.
    std::unique_ptr<ProviderSession> resume_session(const std::vector<MCPServer>& servers,
                                                    const std::string& session_id,
                                                    const std::string& resume_key,
                                                    const models::Trajectory* trajectory,
                                                    const SessionOptions& options) const override {
        script().resume_keys.push_back(resume_key);
        auto session = std::make_unique<ScriptedSession>(servers, options);
        session->_session_id = session_id;
        session->_has_sent = true;
        if (trajectory != nullptr) {
            session->_restore_from_trajectory(*trajectory);
            script().resumed_turns.push_back(trajectory->num_turns());
        }
        return session;
    }
    models::InteractiveResult start_interactive(const std::string&, const std::vector<MCPServer>&,
                                                std::size_t, const SessionOptions&) const override {
        return {};
    }
};

class NotesKit : public toolkit::ToolKit {
public:
    const toolkit::ToolKitClass& toolkit_class() const override { return klass(); }
    // Built on the first call and kept for the whole run, so the reference given out stays valid
    // after a kit is destroyed.
    static const toolkit::ToolKitClass& klass() {
        static const toolkit::ToolKitClass k(
            "NotesKit", &toolkit::ToolKit::root_class(), {.server_name = "notes"},
            {toolkit::tool()(toolkit::Method{
                .name = "ping",
                .parameters = {{.name = "self"}},
                .plain = [](toolkit::ToolKit&, const Json&, mcp::Context*) { return Json("pong"); },
            })});
        return k;
    }
};

class AgentCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces the whole record, so replies, logs and the failure switch cannot carry over
        // from an earlier test.
        script() = Script{};
        provider::register_provider("scripted",
                                    [] { return std::make_unique<ScriptedProvider>(); });
    }
    void TearDown() override { provider::unregister_provider("scripted"); }
};

TEST_F(AgentCompletion, RunsAPromptEndToEnd) {
    // mkdtemp writes the unique name over the X characters in place, which is why the string is
    // mutable and holds the real path afterwards.
    std::string folder = (fs::temp_directory_path() / "tern_agent_XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string trajectory_path = folder + "/trajectory.json";

    Agent agent({.provider = "scripted",
                 .model = "model-x",
                 .tools = ToolGroup::READER | ToolGroup::PARALLEL,
                 .system_prompt = "Be brief.",
                 .tool_servers = {std::make_shared<NotesKit>()},
                 .cwd = folder,
                 .session_options = Json{{"sandbox", "read-only"}},
                 .trajectory_path = trajectory_path});
    script().replies = {"All done."};
    const models::Trajectory trajectory = agent.completion("Document it.");

    EXPECT_EQ(trajectory.result(), "All done.");
    EXPECT_EQ(trajectory.model, "model-x");
    EXPECT_FALSE(trajectory.completed_at.empty());
    EXPECT_FALSE(trajectory.usage_limited);
    EXPECT_THAT(script().messages, ElementsAre("Document it."));
    EXPECT_THAT(script().restricted, ElementsAre(ToolGroup::READER | ToolGroup::PARALLEL));
    ASSERT_EQ(script().start_options.size(), 1u);
    // Three sources meet in one object: the agent's own settings, the provider's answer to the
    // tool group, and the free-form session options.
    EXPECT_EQ(script().start_options[0], (Json{{"model", "model-x"},
                                               {"system_prompt", "Be brief."},
                                               {"cwd", folder},
                                               {"disallowed_tools", {"Bash"}},
                                               {"sandbox", "read-only"}}));
    // The tool kit was served: one remote server named by its server id.
    ASSERT_EQ(script().start_servers.at(0).size(), 1u);
    const MCPServer& served = script().start_servers[0][0];
    EXPECT_THAT(served.name, StartsWith("notes_"));
    EXPECT_THAT(served.url, StartsWith("http://127.0.0.1:"));
    EXPECT_EQ(script().ends, 1);
    // The saved copy must equal the returned one in every serialized field, so saving an earlier
    // state than the one returned would fail here.
    EXPECT_EQ(models::Trajectory::load(trajectory_path).to_dict(), trajectory.to_dict());
    fs::remove_all(folder);
}

TEST_F(AgentCompletion, ReportsAUsageLimitAsAClearError) {
    script().replies = {"LIMIT reached, resets 3pm (UTC)"};
    Agent agent({.provider = "scripted", .tools = ToolGroup::ALL});
    try {
        // Waiting was not asked for, so the first limit reply must surface as an exception that
        // still carries the trajectory with its one turn.
        agent.completion("go");
        FAIL() << "a usage limit must not pass as a result";
    } catch (const UsageLimitError& error) {
        EXPECT_EQ(error.minutes(), 42);
        EXPECT_EQ(error.message(),
                  "scripted usage limit reached: it resets in about 42 minutes. Run again after "
                  "that, or let the agent wait and resume (wait_on_usage_limit).");
        EXPECT_TRUE(error.trajectory().usage_limited);
        EXPECT_EQ(error.trajectory().num_turns(), 1);
    }
    EXPECT_EQ(script().ends, 1);
    EXPECT_TRUE(script().resume_keys.empty());
}

// The injected wait logs the minutes instead of sleeping. The first session uses up "LIMIT
// reached"; the resumed one sends RESUME_MESSAGE as message two and so gets "Finished.".
TEST_F(AgentCompletion, WaitsAndResumesWhenAsked) {
    script().replies = {"LIMIT reached", "Finished."};
    std::vector<int> waited;
    Agent agent({.provider = "scripted",
                 .tools = ToolGroup::ALL,
                 .wait_on_usage_limit = true,
                 .wait = [&](int minutes) { waited.push_back(minutes); }});
    const models::Trajectory trajectory = agent.completion("go");
    EXPECT_THAT(waited, ElementsAre(42));
    EXPECT_THAT(script().resume_keys, ElementsAre("resume-scripted-session"));
    EXPECT_THAT(script().resumed_turns, ElementsAre(1));
    EXPECT_THAT(script().messages, ElementsAre("go", RESUME_MESSAGE));
    EXPECT_EQ(trajectory.result(), "Finished.");
    EXPECT_EQ(trajectory.num_turns(), 2);
    // Stays true although the last turn succeeded: it tells that a limit was met along the way.
    EXPECT_TRUE(trajectory.usage_limited);
    EXPECT_EQ(script().ends, 2);
}

// With one wait allowed, the first limit is waited out and the second is thrown, which makes
// exactly two sends.
TEST_F(AgentCompletion, GivesUpAfterTheLastAllowedWait) {
    script().replies = {"LIMIT 1", "LIMIT 2"};
    Agent agent({.provider = "scripted",
                 .wait_on_usage_limit = true,
                 .max_usage_limit_waits = 1,
                 .wait = [](int) {}});
    EXPECT_THROW(agent.completion("go"), UsageLimitError);
    EXPECT_EQ(script().messages.size(), 2u);
}

// The provider's own exception type must reach the caller, and the session must still be ended
// exactly once.
TEST_F(AgentCompletion, EndsTheSessionWhenATurnFails) {
    script().fail_on_send = true;
    Agent agent({.provider = "scripted", .tool_servers = {std::make_shared<NotesKit>()}});
    EXPECT_THROW(agent.completion("go"), support::RuntimeError);
    EXPECT_EQ(script().ends, 1);
}

TEST_F(AgentCompletion, RefusesBadSetupsBeforeStartingAnything) {
    Agent no_tools({.provider = "scripted", .tools = ToolGroup{}});
    EXPECT_THROW(no_tools.completion("go"), support::ValueError);
    Agent unknown({.provider = "no-such-provider"});
    try {
        unknown.completion("go");
        FAIL();
    } catch (const support::ValueError& error) {
        EXPECT_THAT(error.message(), StartsWith("Unknown provider 'no-such-provider'."));
    }
    // The log is empty after both attempts, which proves that neither setup got as far as starting
    // a session.
    EXPECT_TRUE(script().start_options.empty());
}

}  // namespace
}  // namespace quillmere::tern::agent
