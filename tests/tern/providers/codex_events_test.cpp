// The session's state, its configuration overrides and its handling of single events (in the
// shapes the real program writes them), without running the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/errors.hpp"
#include "tern/pricing.hpp"
#include "tern/providers/codex.hpp"
#include "tests/tern/providers/fake_program.hpp"

namespace quillmere::tern::providers::codex {
namespace {

using test::RecordingDisplay;
using ::testing::ElementsAre;

// Builds sessions directly, without a launch, and reads their underscore fields as well as the
// public calls. The fields that are set by hand later in the test show which parts of a trajectory
// are worked out at the moment it is asked for.
TEST(CodexSessionState, FieldsIdsAndTrajectory) {
    const std::vector<MCPServer> servers = {MCPServer{.name = "s", .url = "http://x"}};
    CodexSession session(
        servers,
        {.model = "m", .system_prompt = "sp", .session_id = "", .reasoning = "low", .cwd = "/tmp"},
        {.sandbox = "read-only", .extra_config = Json{{"b", 1}, {"a", 2}}});
    EXPECT_EQ(session.session_id().size(), 36u);  // an empty id gets a new one
    // Compared as text because the order of insertion is part of what is checked: "b" stays before
    // "a", where a sorted map would turn them round. The command line takes its overrides in this
    // order.
    EXPECT_EQ(session._extra_config.dump(), R"({"b":1,"a":2})");
    EXPECT_FALSE(session._has_sent);
    EXPECT_EQ(session.resume_key(), std::nullopt);
    EXPECT_THAT(session._created_at, ::testing::EndsWith("+00:00"));

    // Ending a session twice must give equal trajectories, so end() may not draw a new id, take a
    // new time stamp or add anything to the turns on its second call.
    const Trajectory first = session.end();
    const Trajectory second = session.end();
    EXPECT_EQ(first.to_dict(), second.to_dict());
    EXPECT_EQ(first.agent, "codex");
    EXPECT_EQ(first.model, "m");
    EXPECT_EQ(first.system_prompt, "sp");
    EXPECT_EQ(first.reasoning, "low");
    EXPECT_EQ(first.mcp_servers, servers);
    EXPECT_EQ(first.metadata, Json::object());
    // Set by hand in place of a thread.started event. The metadata was an empty object a moment
    // ago and now holds the id, so trajectory() reads the field on each call and keeps no copy
    // from end().
    session._thread_id = "th";
    EXPECT_EQ(session.trajectory().metadata, (Json{{"thread_id", "th"}}));

    CodexSession bare({});
    // A trajectory holds its model as plain text, so a session without one reports "" there. The
    // missing extra_config likewise becomes an empty object, not null, which lets later code walk
    // through it without a test for null.
    EXPECT_EQ(bare.trajectory().model, "");
    EXPECT_EQ(bare._extra_config, Json::object());
    // The shape of extra_config is checked in the constructor, so a list in place of an object
    // fails here, before a command line is built or a program started.
    EXPECT_THROW(CodexSession({}, {}, {.extra_config = Json::array({1})}), support::TypeError);
}

// Each override becomes two arguments, "-c" and "key=value". A dotted key goes through unquoted,
// so {"a.b": true} gives "a.b=true" and the program itself reads the dot as a path.
TEST(CodexOverrides, ExtraAndMcpFlags) {
    EXPECT_EQ(_build_extra_config_args(Json{{"a.b", true}}),
              (std::vector<std::string>{"-c", "a.b=true"}));
    EXPECT_EQ(_build_extra_config_args(
                  Json{{"t", "x\"y"}, {"l", {1, "é"}}, {"o", {{"k", nullptr}}}, {"f", 1.5}}),
              (std::vector<std::string>{"-c", "t=\"x\\\"y\"", "-c", "l=[1, \"\\u00e9\"]", "-c",
                                        "o={\"k\": null}", "-c", "f=1.5"}));
    // Null counts as no overrides and gives no flags, while a list is refused even when it is
    // empty: the check is on the type, not on whether there is anything to write.
    EXPECT_TRUE(_build_extra_config_args(nullptr).empty());
    EXPECT_THROW(_build_extra_config_args(Json::array()), support::TypeError);

    EXPECT_TRUE(_build_mcp_config_args({}).empty());
    // Both a url and a command: a url server. Empty args: no args flag. The environment never.
    EXPECT_EQ(_build_mcp_config_args(
                  {MCPServer{.name = "u", .url = "http://u", .command = "ignored"},
                   MCPServer{.name = "c", .command = "run", .env = {{"SECRET", "1"}}}}),
              (std::vector<std::string>{
                  "-c", "mcp_servers.u.url=\"http://u\"", "-c", "mcp_servers.u.required=true", "-c",
                  "mcp_servers.c.command=\"run\"", "-c", "mcp_servers.c.required=true"}));

    struct Case {
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"plain é ✓", "\"plain é ✓\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\b\t\n\f\r", 5), "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::toml_string(c.text), c.quoted);
    }
}

using CodexEventsTest = test::EventsFixture<CodexSession>;

Json item_event(const std::string& type, Json item) {
    return {{"type", type}, {"item", std::move(item)}};
}

// Starts from a call still in progress, with null result and error, and lays the given fields over
// it. The overlay replaces whole top-level values, so a new "result" does not mix with the old
// one.
Json mcp_item(const std::string& id, Json fields) {
    Json item = {{"id", id},         {"type", "mcp_tool_call"},       {"server", "srv"},
                 {"tool", "echo"},   {"arguments", {{"text", "hi"}}}, {"result", nullptr},
                 {"error", nullptr}, {"status", "in_progress"}};
    // A caller with nothing to change passes {}, which makes a null Json and not an empty object.
    // Calling update with null would throw, hence the test.
    if (!fields.is_null()) {
        item.update(fields);
    }
    return item;
}

Json text_result(Json content) {
    return {{"content", std::move(content)}, {"structured_content", nullptr}};
}

TEST_F(CodexEventsTest, ItemsBecomeBlocksAndToolResults) {
    struct Case {
        std::string name;
        std::vector<Json> events;
        std::vector<std::string> blocks;
    };
    const Json command = {{"id", "c1"},
                          {"type", "command_execution"},
                          {"command", "/bin/bash -lc ls"},
                          {"aggregated_output", ""},
                          {"exit_code", nullptr},
                          {"status", "in_progress"}};
    // Takes the item by value, so the shared command object stays as it was and each event can
    // start from it again.
    const auto with = [](Json item, const Json& fields) {
        item.update(fields);
        return item;
    };
    // A started item makes the block and later events with the same id fill it, the last output
    // winning: "partial" gives way to "all\n", and exit code 2 marks the error. An MCP name is
    // server and tool joined by a dot, or the tool alone when the server is empty or absent.
    // Arguments that are not an object are wrapped under "input", and absent ones give {}. Text
    // parts of a result are joined by line breaks and the image is dropped, so "a", "b" and an
    // image give "a\nb".
    const std::vector<Case> cases = {
        {"a command: running, updated, failed",
         {item_event("item.started", command),
          item_event("item.updated", with(command, {{"aggregated_output", "partial"}})),
          item_event("item.completed",
                     with(command, {{"aggregated_output", "all\n"}, {"exit_code", 2}}))},
         {"tool c1 command_execution {\"command\":\"/bin/bash -lc ls\"} -> all\n !"}},
        {"a command in the Part's shape",
         {item_event("item.started", {{"id", "c"}, {"type", "command_execution"}}),
          item_event("item.completed",
                     {{"id", "c"}, {"type", "command_execution"}, {"output", "out"}})},
         {"tool c command_execution {\"command\":\"\"} -> out"}},
        {"MCP calls: names, argument shapes",
         {item_event("item.started", mcp_item("m1", {})),
          item_event("item.started", mcp_item("m2", {{"server", ""}, {"arguments", "[1,2]"}})),
          item_event("item.started", mcp_item("m3", {{"arguments", nullptr}})),
          item_event("item.started", {{"id", "m4"}, {"type", "mcp_tool_call"}, {"tool", "t"}})},
         {"tool m1 srv.echo {\"text\":\"hi\"} -> <none>",
          "tool m2 echo {\"input\":\"[1,2]\"} -> <none>",
          "tool m3 srv.echo {\"input\":null} -> <none>", "tool m4 t {} -> <none>"}},
        {"MCP results: text parts, plain texts, other parts; an empty content list",
         {item_event("item.started", mcp_item("m1", {})),
          item_event("item.completed",
                     mcp_item("m1", {{"result", text_result({{{"type", "text"}, {"text", "a"}},
                                                             "b",
                                                             {{"type", "image"}, {"data", "x"}}})},
                                     {"status", "completed"}})),
          item_event("item.started", mcp_item("m2", {})),
          item_event("item.completed", mcp_item("m2", {{"result", text_result(Json::array())}}))},
         {"tool m1 srv.echo {\"text\":\"hi\"} -> a\nb", "tool m2 srv.echo {\"text\":\"hi\"} -> "}},
        {"MCP errors: a message beats the result; failed keeps the output; no message",
         {item_event("item.started", mcp_item("m1", {})),
          item_event("item.completed",
                     mcp_item("m1", {{"result", text_result({{{"type", "text"}, {"text", "a"}}})},
                                     {"error", {{"message", "cancelled"}}},
                                     {"status", "failed"}})),
          item_event("item.started", mcp_item("m2", {})),
          item_event(
              "item.updated",
              mcp_item("m2", {{"result", text_result({{{"type", "text"}, {"text", "so far"}}})}})),
          item_event("item.completed", mcp_item("m2", {{"status", "failed"}})),
          item_event("item.started", mcp_item("m3", {})),
          item_event("item.completed", mcp_item("m3", {{"error", {{"code", 7}}}})),
          item_event("item.started", mcp_item("m4", {})),
          item_event("item.completed", mcp_item("m4", {{"error", "gone"}}))},
         {"tool m1 srv.echo {\"text\":\"hi\"} -> cancelled !",
          "tool m2 srv.echo {\"text\":\"hi\"} -> so far !",
          "tool m3 srv.echo {\"text\":\"hi\"} -> {'code': 7} !",
          "tool m4 srv.echo {\"text\":\"hi\"} -> gone !"}},
        {"file changes: patch over content, content alone, the program's change list",
         {item_event("item.started",
                     {{"id", "f1"}, {"type", "file_change"}, {"file", "a.md"}, {"action", "edit"}}),
          item_event("item.completed",
                     {{"id", "f1"}, {"type", "file_change"}, {"patch", "@@"}, {"content", "full"}}),
          item_event("item.started", {{"id", "f2"}, {"type", "file_change"}}),
          item_event("item.completed",
                     {{"id", "f2"}, {"type", "file_change"}, {"content", "full"}}),
          item_event("item.started", {{"id", "f3"},
                                      {"type", "file_change"},
                                      {"changes",
                                       {{{"path", "/p/a.md"}, {"kind", "add"}},
                                        {{"path", "/p/b.md"}, {"kind", "update"}}}},
                                      {"status", "in_progress"}}),
          item_event("item.completed", {{"id", "f3"},
                                        {"type", "file_change"},
                                        {"changes",
                                         {{{"path", "/p/a.md"}, {"kind", "add"}},
                                          {{"path", "/p/b.md"}, {"kind", "update"}}}},
                                        {"status", "completed"}})},
         {"tool f1 file_change {\"file\":\"a.md\",\"action\":\"edit\"} -> @@",
          "tool f2 file_change {\"file\":\"\",\"action\":\"\"} -> full",
          "tool f3 file_change {\"file\":\"/p/a.md, /p/b.md\",\"action\":\"add, update\"} -> add "
          "/p/a.md\nupdate /p/b.md"}},
        {"reasoning and messages count only when completed and not empty",
         {item_event("item.updated", {{"type", "reasoning"}, {"text", "early"}}),
          item_event("item.updated", {{"type", "agent_message"}, {"text", "early"}}),
          item_event("item.completed", {{"type", "reasoning"}, {"text", ""}}),
          item_event("item.completed", {{"type", "reasoning"}}),
          item_event("item.completed", {{"type", "reasoning"}, {"text", "think"}}),
          item_event("item.completed", {{"type", "agent_message"}, {"text", "say"}}),
          item_event("item.completed", {{"id", "e"}, {"type", "error"}, {"message", "warning"}})},
         {"thinking think", "text say"}},
        {"updates of unknown ids, items without an id, other events",
         {item_event("item.completed", mcp_item("nobody", {{"status", "failed"}})),
          item_event("item.started", {{"type", "command_execution"}, {"command", "x"}}),
          item_event("item.completed",
                     {{"id", ""}, {"type", "command_execution"}, {"aggregated_output", "lost"}}),
          {{"type", "turn.started"}},
          {{"no_type", true}}},
         {"tool <uuid> command_execution {\"command\":\"x\"} -> <none>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session lives on through all the cases, so both collections are emptied by hand. Ids
        // such as m1 and m2 come back in several cases, and an entry left in tool_blocks could tie
        // a new event to a block of an earlier case.
        blocks.clear();
        tool_blocks.clear();
        for (const Json& event : c.events) {
            // No event in these cases ends a turn, so feed has no usage to return. An event of an
            // unknown kind, or one with no type at all, must pass quietly as well.
            EXPECT_EQ(feed(event), std::nullopt);
        }
        // An item that starts without an id is given a random one, which the rendered line shows
        // as <uuid> so that it can be compared. Its completion with an empty id finds no block,
        // and the text "lost" appears nowhere.
        EXPECT_EQ(rendered(), c.blocks);
    }
}

// Four events give six lines: two for the start, none for the update, two for the completion and
// two for the message. Display and transcript write into one list, so the order between them is
// checked too. The completion carries no command, yet its line still names the tool.
TEST_F(CodexEventsTest, ToolsAreAnnouncedWhenStartedAndWhenCompleted) {
    const Json item = {{"id", "c1"}, {"type", "command_execution"}, {"command", "ls"}};
    feed(item_event("item.started", item));
    feed(item_event("item.updated", item));
    feed(item_event("item.completed",
                    {{"id", "c1"}, {"type", "command_execution"}, {"exit_code", 0}}));
    feed(item_event("item.completed", {{"type", "agent_message"}, {"text", "done"}}));
    EXPECT_THAT(
        transcript->lines(),
        ElementsAre("{display} tool_call c1",
                    "[tool_call] command_execution id=c1 {\"command\": \"ls\"}",
                    "{display} tool_result c1 ", "[tool_result] command_execution id=c1 ok ",
                    "{display} text done", "[assistant] done"));
}

TEST_F(CodexEventsTest, ThreadIdsAndUsage) {
    feed({{"type", "thread.started"}, {"thread_id", "t1"}});
    EXPECT_EQ(session.resume_key(), "t1");
    // A thread.started without an id clears the key it had, rather than leaving t1 in place, and
    // the metadata goes back to an empty object.
    feed({{"type", "thread.started"}});
    EXPECT_EQ(session.resume_key(), std::nullopt);
    EXPECT_EQ(session.trajectory().metadata, Json::object());

    session._model = "gpt-5";
    // The program counts cached tokens inside input_tokens, while UsageStats keeps them apart: 100
    // reported with 40 cached become 60 input and 40 cache read. The model set just above is what
    // gives the turn a cost.
    const std::optional<UsageStats> usage = feed(
        {{"type", "turn.completed"},
         {"usage", {{"input_tokens", 100}, {"cached_input_tokens", 40}, {"output_tokens", 7}}}});
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->input_tokens, 60);
    EXPECT_EQ(usage->output_tokens, 7);
    EXPECT_EQ(usage->cache_read_tokens, 40);
    EXPECT_EQ(usage->cache_write_tokens, 0);
    EXPECT_DOUBLE_EQ(usage->cost_usd, 0.00015);
    EXPECT_TRUE(session._turn_completed);

    // Without figures the event still ends the turn: feed returns a usage of zeros, which differs
    // from the missing value it returns for other events.
    EXPECT_EQ(feed({{"type", "turn.completed"}}), UsageStats{});

    // Later turns of a thread: the growth since its last completed turn; a figure that went down
    // is taken as it is; cache writes are read when reported.
    session._model.reset();
    session._thread_usage = {.input_tokens = 2200,
                             .cached_input_tokens = 1400,
                             .output_tokens = 62,
                             .cache_write_input_tokens = 10};
    // Input grew by 5300 - 2200 = 3100 and cached by 4100 - 1400 = 2700, which leaves 400
    // uncached. Cache writes grew by 25 - 10 = 15 and are not taken off the input. Output fell
    // from 62 to 30, so 30 is used whole. The model was reset above, so no cost enters the
    // comparison.
    EXPECT_EQ(feed({{"type", "turn.completed"},
                    {"usage",
                     {{"input_tokens", 5300},
                      {"cached_input_tokens", 4100},
                      {"output_tokens", 30},
                      {"cache_write_input_tokens", 25}}}}),
              (UsageStats{.input_tokens = 400,
                          .output_tokens = 30,
                          .cache_read_tokens = 2700,
                          .cache_write_tokens = 15}));
    EXPECT_THROW(feed({{"type", "turn.completed"}, {"usage", {{"input_tokens", "many"}}}}),
                 support::TypeError);
}

TEST_F(CodexEventsTest, FailuresTransientErrorsAndLimits) {
    const std::string reconnect = "Reconnecting... 1/5 (high demand)";
    // An error event whose message begins with "Reconnecting..." and a count such as 1/5 is the
    // program trying again by itself. It gives a warning and the turn goes on.
    EXPECT_EQ(feed({{"type", "error"}, {"message", reconnect}}), std::nullopt);
    struct Case {
        Json event;
        std::string error;
    };
    // The same reconnect text is fatal inside turn.failed, after a prefix, or without its count,
    // so both the event type and the start of the message decide. The reason comes from
    // error.message, then error.error, then the whole object in Python's notation; with no error
    // at all it is "Unknown error", and the number 42 is turned into text.
    const std::vector<Case> failures = {
        {{{"type", "turn.failed"}, {"error", {{"message", reconnect}}}},
         "Codex turn failed: " + reconnect},
        {{{"type", "error"}, {"message", "stream: " + reconnect}},
         "Codex turn failed: stream: " + reconnect},
        {{{"type", "error"}, {"message", "Reconnecting... waiting for network"}},
         "Codex turn failed: Reconnecting... waiting for network"},
        {{{"type", "turn.failed"}}, "Codex turn failed: Unknown error"},
        {{{"type", "turn.failed"}, {"error", {{"error", "inner"}}}}, "Codex turn failed: inner"},
        {{{"type", "turn.failed"}, {"error", {{"code", 1}}}}, "Codex turn failed: {'code': 1}"},
        {{{"type", "error"}, {"message", 42}}, "Codex turn failed: 42"},
    };
    for (const Case& c : failures) {
        try {
            feed(c.event);
            ADD_FAILURE() << "no error for " << c.event.dump();
        } catch (const support::RuntimeError& error) {
            EXPECT_EQ(error.message(), c.error);
        }
    }
    std::vector<std::string> logged;
    for (const std::string& line : transcript->lines()) {
        // Keeps the part before the first colon, since the reasons were compared above. The list
        // must then show one warning for the retry and one error for each of the seven failures.
        logged.push_back(line.substr(0, line.find(':')));
    }
    EXPECT_THAT(logged, ElementsAre("[warning] codex transient stream error, letting it retry",
                                    "[error] codex turn failed", "[error] codex turn failed",
                                    "[error] codex turn failed", "[error] codex turn failed",
                                    "[error] codex turn failed", "[error] codex turn failed",
                                    "[error] codex turn failed"));

    // A usage limit, as the program reports it, is the turn's answer.
    const std::string limit = "You’ve hit your usage limit. Try again at 3:47 PM.";
    EXPECT_EQ(feed({{"type", "turn.failed"}, {"error", {{"message", limit}}}}), std::nullopt);
    // The limit text is the sole block, which also shows that the failures before it left none
    // behind.
    EXPECT_THAT(rendered(), ElementsAre("text " + limit));
    EXPECT_TRUE(session._limit_recorded);
    const Turn turn{.input = "go", .output = blocks};
    const std::optional<int> wait = session.detect_usage_limit(turn);
    ASSERT_TRUE(wait);
    // The wait is counted from the host's clock, which the test does not set, so a lower bound is
    // checked and not an exact figure.
    EXPECT_GE(*wait, 1);
}

}  // namespace
}  // namespace quillmere::tern::providers::codex
