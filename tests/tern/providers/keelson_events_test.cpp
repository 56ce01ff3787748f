// The session's state and its handling of single events, without running the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "tern/providers/keelson.hpp"
#include "tests/tern/providers/fake_program.hpp"

namespace quillmere::tern::providers::keelson {
namespace {

using test::RecordingDisplay;
using ::testing::ElementsAre;

// Feeds hand-written JSON events to a session and compares what it leaves behind: content blocks,
// the map from tool id to tool use, session fields, and the transcript, which holds display calls
// and log lines in one order. The fixture's blocks, map and transcript grow across the feed calls
// of a test, so indexes and line counts depend on the calls before them. Tests that don't need
// that shared state build their own sessions, covering ids, the server configuration file and the
// opening lines of a send. The last test calls the free functions that decide whether a finished
// turn failed.
class EventsTest : public test::EventsFixture<KeelsonSession> {
protected:
    // Throws on a bad index or when the block holds another kind, so a wrong block order ends the
    // test instead of reading the wrong data. It returns the shared pointer itself, which lets a
    // test compare identity as well as contents.
    std::shared_ptr<ToolUse> tool(std::size_t index) {
        return std::get<std::shared_ptr<ToolUse>>(blocks.at(index));
    }
};

TEST(KeelsonSessionState, IdsCreatedAtAndTrajectory) {
    // An empty session_id counts as not given, so the session makes up its own.
    KeelsonSession fresh({}, {.session_id = ""});
    EXPECT_EQ(fresh.session_id().size(), 36u);
    // Eight hex digits, a hyphen, four digits and another hyphen take indexes 0 to 13, which puts
    // the version digit at 14.
    EXPECT_EQ(fresh.session_id()[14], '4');  // a version 4 UUID
    EXPECT_NE(fresh.session_id(), KeelsonSession({}).session_id());
    // The time carries a numeric UTC offset, not a trailing Z.
    EXPECT_TRUE(fresh._created_at.ends_with("+00:00"));

    KeelsonSession named({}, {.system_prompt = "", .session_id = "abc"});
    EXPECT_EQ(named.session_id(), "abc");
    EXPECT_EQ(named.resume_key(), "abc");
    const Trajectory trajectory = named.trajectory();
    EXPECT_EQ(trajectory.agent, "keelson");
    // Model and reasoning were not set; the trajectory shows them as empty strings, and its
    // metadata as an empty object, not null.
    EXPECT_EQ(trajectory.model, "");
    EXPECT_EQ(trajectory.system_prompt, "");
    EXPECT_EQ(trajectory.reasoning, "");
    EXPECT_EQ(trajectory.session_id, "abc");
    EXPECT_EQ(trajectory.metadata, Json::object());
    EXPECT_EQ(named._ensure_mcp_config(), std::nullopt);  // no servers, no file
    EXPECT_EQ(named.end().session_id, "abc");
    EXPECT_EQ(named.end().session_id, "abc");  // a second end is harmless
}

TEST(KeelsonSessionState, McpConfigFileBytesModeAndRemoval) {
    test::TempDir temp;
    // Must be set before the configuration is written, because the folder check below expects the
    // file under this directory.
    test::ScopedEnv tmpdir("TMPDIR", temp.path());
    // Two servers share the name "remote". The later one supplies the value but the first keeps
    // its place, so the expected text has "remote" at the front with the address ending in /y.
    KeelsonSession session(
        {MCPServer{.name = "remote", .url = "http://127.0.0.1:9/x"},
         MCPServer{.name = "local", .command = "srv", .args = {"-v", "é"}},
         MCPServer{.name = "withenv", .command = "run", .env = Json{{"KEY", "välue"}}},
         MCPServer{.name = "remote", .url = "http://127.0.0.1:9/y"}},
        {});
    const std::optional<std::string> path = session._ensure_mcp_config();
    ASSERT_TRUE(path);
    const std::string name = std::filesystem::path(*path).filename();
    EXPECT_TRUE(name.starts_with("tern_mcp_") && name.ends_with(".json")) << name;
    // In the run's private folder, which no other user may enter.
    const std::filesystem::path folder = std::filesystem::path(*path).parent_path();
    // The file sits one level down: TMPDIR, then a folder of the run's own, then the file.
    EXPECT_EQ(folder.parent_path(), temp.path());
    struct stat folder_info {};
    ASSERT_EQ(::stat(folder.c_str(), &folder_info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
    EXPECT_EQ(support::read_bytes(*path),
              "{\"mcpServers\": {\"remote\": {\"type\": \"http\", \"url\": "
              "\"http://127.0.0.1:9/y\"}, \"local\": {\"command\": \"srv\", \"args\": [\"-v\", "
              "\"\\u00e9\"]}, \"withenv\": {\"command\": \"run\", \"args\": [], \"env\": "
              "{\"KEY\": \"v\\u00e4lue\"}}}}");
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(session._ensure_mcp_config(), path);  // written once

    session.end();
    EXPECT_FALSE(std::filesystem::exists(*path));
    // The remembered path must be cleared along with the file; otherwise the next call would hand
    // back the path of a deleted file.
    EXPECT_EQ(session._mcp_config_path, std::nullopt);
    // Used again after end, the session writes a new file.
    const std::optional<std::string> again = session._ensure_mcp_config();
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::filesystem::exists(*again));
    session.end();
}

TEST_F(EventsTest, InitFillsAMissingModelOnceAndNeverOverwrites) {
    feed({{"type", "system"}, {"subtype", "init"}});
    // Accepts both an unset model and an empty one, since an init event without a model must only
    // leave nothing usable.
    EXPECT_EQ(session._model.value_or(""), "");
    // The subtype decides: this event carries a model, but m9 must not be taken from it.
    feed({{"type", "system"}, {"subtype", "other"}, {"model", "m9"}});
    feed({{"type", "system"}, {"subtype", "init"}, {"model", "m1"}});
    feed({{"type", "system"}, {"subtype", "init"}, {"model", "m2"}});
    EXPECT_EQ(session._model, "m1");
    // Three events carried a model, yet there is one announcement, made to the display first and
    // then to the log.
    EXPECT_THAT(transcript->lines(),
                ElementsAre("{display} metadata model=m1", "[metadata] model=m1"));

    KeelsonSession chosen({}, {.model = "m0"});
    std::vector<ContentBlock> none;
    KeelsonSession::ToolBlocks no_tools;
    // The event goes to a second session but to the same display, so an unwanted announcement
    // would show up as a third transcript line.
    chosen._process_event({{"type", "system"}, {"subtype", "init"}, {"model", "m1"}}, none,
                          no_tools, &shown);
    EXPECT_EQ(chosen._model, "m0");
    EXPECT_EQ(transcript->lines().size(), 2u);
}

TEST_F(EventsTest, AssistantItemsBecomeBlocksAnnouncedInOrder) {
    // Six items go in and three blocks come out: the empty text, the empty thinking and the image
    // are dropped. That is why the tool use is at index 2, not 4.
    feed({{"type", "assistant"},
          {"message",
           {{"content", Json::array({{{"type", "text"}, {"text", ""}},
                                     {{"type", "text"}, {"text", "Hello"}},
                                     {{"type", "thinking"}, {"thinking", ""}},
                                     {{"type", "thinking"}, {"thinking", "hmm"}},
                                     {{"type", "tool_use"},
                                      {"id", "t1"},
                                      {"name", "Read"},
                                      {"input", {{"path", "a.py"}}}},
                                     {{"type", "image"}}})}}}});
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(std::get<TextBlock>(blocks[0]).text, "Hello");
    EXPECT_EQ(std::get<ThinkingBlock>(blocks[1]).text, "hmm");
    EXPECT_EQ(tool(2)->name, "Read");
    EXPECT_EQ(tool(2)->arguments, (Json{{"path", "a.py"}}));
    // Sharing matters because a result arrives later and is matched by id: updating the object in
    // the map also updates the one in the turn's blocks.
    EXPECT_EQ(tool_blocks.at("t1"), tool(2));  // the same object in both places
    EXPECT_THAT(transcript->lines(),
                ElementsAre("{display} text Hello", "[assistant] Hello", "{display} thinking hmm",
                            "[thinking] hmm", "{display} tool_call t1",
                            "[tool_call] Read id=t1 {\"path\": \"a.py\"}"));

    // A message without content and one with an empty list both add nothing, so the count below
    // rises from 3 to 4 through the bare tool use alone.
    feed({{"type", "assistant"}, {"message", Json::object()}});
    feed({{"type", "assistant"}, {"message", {{"content", Json::array()}}}});
    feed(
        {{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "tool_use"}}})}}}});
    ASSERT_EQ(blocks.size(), 4u);
    // Missing fields of a tool use fall back to empty strings and an empty object; the block is
    // still created.
    EXPECT_EQ(tool(3)->id, "");
    EXPECT_EQ(tool(3)->name, "");
    EXPECT_EQ(tool(3)->arguments, Json::object());
}

TEST_F(EventsTest, ToolResultsPairByIdAndUnwrapResult) {
    // Announces a tool use under the id, giving the result that follows something to pair with.
    const auto use = [&](const std::string& id) {
        feed({{"type", "assistant"},
              {"message",
               {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "T"}}})}}}});
    };
    const auto result = [&](const std::string& id, const Json& content,
                            const std::optional<bool>& is_error = std::nullopt) {
        Json item = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
        // Left out of the event when not given, so most calls also test that a missing flag means
        // no error.
        if (is_error)
            item["is_error"] = *is_error;
        feed({{"type", "user"}, {"message", {{"content", Json::array({item})}}}});
    };
    struct Case {
        Json content;
        std::string output;
    };
    // In a list, text items are joined by newlines, while the image and the loose string are
    // skipped, giving "a\nb". A string holding a JSON object with "result" is replaced by that
    // value, so 42 becomes "42", leading space or not. Other objects, arrays and broken JSON stay
    // as they came, and a bare number yields an empty output.
    const std::vector<Case> cases = {
        {Json::array({{{"type", "text"}, {"text", "a"}},
                      {{"type", "image"}, {"text", "x"}},
                      "loose",
                      {{"type", "text"}, {"text", "b"}}}),
         "a\nb"},
        {"{\"result\": \"done\"}", "done"},
        {" {\"result\": 42}", "42"},
        {"{\"other\": 1}", "{\"other\": 1}"},
        {"[1, 2]", "[1, 2]"},
        {"{not json", "{not json"},
        {"plain", "plain"},
        {17, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "t" + std::to_string(i);
        use(id);
        result(id, cases[i].content);
        EXPECT_EQ(tool_blocks.at(id)->output, cases[i].output) << i;
        EXPECT_FALSE(tool_blocks.at(id)->is_error);
    }

    use("e");
    result("e", "boom", true);
    EXPECT_TRUE(tool_blocks.at("e")->is_error);
    // This result has no error flag, so it must also clear the one set by "boom".
    result("e", "second");  // a later result wins and is announced again
    EXPECT_EQ(tool_blocks.at("e")->output, "second");
    EXPECT_FALSE(tool_blocks.at("e")->is_error);

    // The three events that follow must add no line: an id with no tool use, an empty id, and a
    // user message whose content is a string instead of a list.
    const std::size_t before = transcript->lines().size();
    result("unknown", "x");
    result("", "x");
    feed({{"type", "user"}, {"message", {{"content", "the user's prompt"}}}});
    EXPECT_EQ(transcript->lines().size(), before);
    const std::vector<std::string> lines = transcript->lines();
    EXPECT_EQ(lines[lines.size() - 2], "{display} tool_result e second");
    EXPECT_EQ(lines.back(), "[tool_result] T id=e ok second");
}

TEST_F(EventsTest, ResultEventsGiveUsageDurationAndFlags) {
    const auto full = feed({{"type", "result"},
                            {"is_error", true},
                            {"subtype", "error_max_turns"},
                            {"usage",
                             {{"input_tokens", 10},
                              {"output_tokens", 5},
                              {"cache_read_input_tokens", 100},
                              {"cache_creation_input_tokens", 7},
                              {"cost_usd", 9.0}}},
                            {"total_cost_usd", 0.25},
                            {"duration_ms", 1234}});
    ASSERT_TRUE(full);
    // The fields are input, output, cache read and cache write tokens, then cost. The cost is the
    // top-level 0.25, not the 9.0 inside usage.
    EXPECT_EQ(full->first, (UsageStats{10, 5, 100, 7, 0.25}));
    EXPECT_EQ(full->second, 1234);
    EXPECT_TRUE(session._last_is_error);
    EXPECT_EQ(session._last_subtype, "error_max_turns");

    // A result without fields still returns a value, with zeros, and resets the flags left by the
    // previous result; otherwise an old error would stick to the next turn.
    const auto bare = feed({{"type", "result"}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->first, UsageStats{});
    EXPECT_EQ(bare->second, 0);
    EXPECT_FALSE(session._last_is_error);
    EXPECT_EQ(session._last_subtype, "");

    const auto inner_cost = feed({{"type", "result"}, {"usage", {{"cost_usd", 3.0}}}});
    EXPECT_EQ(inner_cost->first.cost_usd, 0.0);  // only the top-level figure counts
    // Other event types return nullopt, which keeps them distinct from a result whose figures are
    // all zero.
    EXPECT_EQ(feed({{"type", "stream_event"}}), std::nullopt);
    EXPECT_EQ(transcript->lines().size(), 0u);  // a result announces nothing
}

TEST_F(EventsTest, ShapesTheProgramNeverSendsFailLoudly) {
    EXPECT_THROW(feed(Json::array({1})), support::PyError);
    EXPECT_THROW(feed(7), support::PyError);
    // Unlike a missing content list, which is accepted as empty, a null message is an error.
    EXPECT_THROW(feed({{"type", "assistant"}, {"message", nullptr}}), support::PyError);
    EXPECT_THROW(feed({{"type", "assistant"}, {"message", {{"content", Json::array({1})}}}}),
                 support::PyError);
    EXPECT_THROW(feed({{"type", "result"}, {"usage", "many"}}), support::PyError);
    // No tool use with id "t" was fed, yet this throws: a non-string text is rejected even when
    // the result has nothing to pair with.
    EXPECT_THROW(
        feed({{"type", "user"},
              {"message",
               {{"content",
                 Json::array({{{"type", "tool_result"},
                               {"tool_use_id", "t"},
                               {"content", Json::array({{{"type", "text"}, {"text", 5}}})}}})}}}}),
        support::TypeError);
}

TEST(KeelsonPreamble, MetadataOnlyBeforeTheFirstTurn) {
    auto transcript = std::make_shared<logger::AgentLogger>();
    RecordingDisplay shown(*transcript);
    KeelsonSession session({}, {.session_id = "s1"});
    session.set_logger(transcript);
    // Nothing has been sent, so the metadata comes with the prompt. Both go to the display before
    // either reaches the log.
    session._emit_send_preamble("hi", &shown);
    // Set by hand in place of a real send; this flag is what suppresses the metadata the second
    // time.
    session._has_sent = true;
    session._emit_send_preamble("again", &shown);
    EXPECT_THAT(transcript->lines(),
                ElementsAre("{display} metadata agent=keelson model= session=s1",
                            "{display} user hi", "[metadata] agent=keelson model= session=s1",
                            "[user] hi", "{display} user again", "[user] again"));
}

TEST(KeelsonFailedTurn, TextSubtypeAndErrorSignals) {
    const auto text_turn = [](std::vector<ContentBlock> output) {
        return Turn{.input = "m", .output = std::move(output)};
    };
    const Turn api_error = text_turn({TextBlock{"  API Error: 500"}});
    // Neither block holds the whole phrase, so the match has to run over the blocks' combined
    // text, ignoring case and outer spaces.
    const Turn split_text = text_turn({TextBlock{" request "}, TextBlock{"TIMED OUT"}});
    // The same phrase inside an ordinary sentence must not count as a failure.
    const Turn answer = text_turn({TextBlock{"the build failed because the request timed out"}});
    // A tool use in the output rules out the text check, even though the text alone would match.
    const Turn with_tool =
        text_turn({models::make_tool_use("t", "Read"), TextBlock{"Request timed out"}});
    EXPECT_TRUE(_failure_text(api_error));
    EXPECT_TRUE(_failure_text(split_text));
    EXPECT_FALSE(_failure_text(answer));
    EXPECT_FALSE(_failure_text(with_tool));
    EXPECT_FALSE(_failure_text(text_turn({})));

    // Each signal is enough by itself: a subtype starting with "error", the error flag even beside
    // "success", or a failure text in a turn reported as fine. The prefix is case-sensitive, so
    // "Error_x" passes.
    EXPECT_TRUE(_turn_failed(answer, {.is_error = false, .subtype = "error_during_execution"}));
    EXPECT_FALSE(_turn_failed(answer, {.is_error = false, .subtype = "Error_x"}));
    EXPECT_TRUE(_turn_failed(answer, {.is_error = true, .subtype = "success"}));
    EXPECT_FALSE(_turn_failed(answer, {.is_error = false, .subtype = "success"}));
    EXPECT_TRUE(_turn_failed(api_error, {.is_error = false, .subtype = "success"}));
    // A program that ended without its result event never completed the turn.
    EXPECT_TRUE(_turn_failed(answer, {.is_error = false, .subtype = "", .result_seen = false}));
}

}  // namespace
}  // namespace quillmere::tern::providers::keelson
