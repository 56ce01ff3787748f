// The Harrow session without running the program: lookup, the configuration document, single
// events, token counts and usage-limit texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "tern/pricing.hpp"
#include "tern/providers/harrow.hpp"
#include "tests/tern/providers/fake_program.hpp"

namespace quillmere::tern::providers::harrow {
namespace {

using test::RecordingDisplay;
using ::testing::ElementsAre;

// A copy found through PATH wins over the fallback list, which is otherwise tried in order. An
// entry has to be an executable file, so the list puts a directory and a file without execute
// permission ahead of the one right answer.
TEST(HarrowLookup, SearchPathFirstThenTheFirstExecutableFallback) {
    test::TempDir folder;
    folder.write("bin/harrow", "#!/bin/sh\n");
    folder.write("third/harrow", "#!/bin/sh\n");
    folder.write("plain/harrow", "not executable\n");
    // A directory normally carries execute bits too, so a check of the permission alone would take
    // this one for the program.
    std::filesystem::create_directories(folder / "dir/harrow");
    ::chmod((folder / "bin/harrow").c_str(), 0755);
    ::chmod((folder / "third/harrow").c_str(), 0755);
    const std::vector<std::string> fallbacks = {folder / "dir/harrow", folder / "plain/harrow",
                                                folder / "third/harrow"};
    {
        test::ScopedEnv path("PATH", folder / "bin");
        EXPECT_EQ(_resolve_harrow_path(fallbacks), folder / "bin/harrow");
    }
    // This folder is never created, so the search path yields nothing and the fallbacks decide.
    test::ScopedEnv path("PATH", folder / "empty");
    EXPECT_EQ(_resolve_harrow_path(fallbacks), folder / "third/harrow");
    EXPECT_EQ(_find_harrow_binary(fallbacks), folder / "third/harrow");
    const std::vector<std::string> none = {folder / "dir/harrow", folder / "plain/harrow"};
    // With no match this function reports that nothing was found, while the next one still hands
    // back the bare name "harrow", so its caller gets a command name either way.
    EXPECT_EQ(_resolve_harrow_path(none), std::nullopt);
    EXPECT_EQ(_find_harrow_binary(none), "harrow");

    // HOME may be unset, and a std::string must not be built from a null pointer, so null is read
    // as an empty string. The expected first entry is then "/.harrow/bin/harrow".
    const char* home = std::getenv("HOME");
    EXPECT_EQ(detail::HARROW_FALLBACKS,
              (std::vector<std::string>{std::string(home ? home : "") + "/.harrow/bin/harrow",
                                        "/usr/local/bin/harrow", "/opt/homebrew/bin/harrow"}));
}

TEST(HarrowConfig, DocumentBytes) {
    const std::string schema = R"("$schema": "https://harrow.example/config.json")";
    struct Case {
        std::vector<MCPServer> servers;
        std::vector<std::string> disabled;
        std::string text;
    };
    // In the second case a url decides the type even when a command is given too, args join the
    // command in one list, and an empty environment adds no key. In the third, the name "s" comes
    // twice: the later url replaces the earlier one, but the entry keeps its first place ahead of
    // "t".
    const std::vector<Case> cases = {
        {{MCPServer{.name = "s", .url = "http://x"}},
         {"edit"},
         "{" + schema +
             R"(, "mcp": {"s": {"type": "remote", "url": "http://x"}}, "tools": {"edit": false}})"},
        {{MCPServer{.name = "a", .url = "http://a", .command = "ignored"},
          MCPServer{.name = "b", .command = "srv"},
          MCPServer{.name = "c", .command = "srv", .args = {"-v", "é"}, .env = {{"K", "ü"}}}},
         {},
         "{" + schema +
             R"(, "mcp": {"a": {"type": "remote", "url": "http://a"}, "b": {"type": "local", )"
             R"("command": ["srv"]}, "c": {"type": "local", "command": ["srv", "-v", "\u00e9"], )"
             R"("environment": {"K": "\u00fc"}}}})"},
        {{MCPServer{.name = "s", .url = "http://first"}, MCPServer{.name = "t", .url = "http://t"},
          MCPServer{.name = "s", .url = "http://second"}},
         {},
         "{" + schema +
             R"(, "mcp": {"s": {"type": "remote", "url": "http://second"}, "t": {"type": )"
             R"("remote", "url": "http://t"}}})"},
        {{},
         {"bash", "webfetch"},
         "{" + schema + R"(, "tools": {"bash": false, "webfetch": false}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::config_text(c.servers, c.disabled), c.text);
    }

    test::TempDir folder;
    // Pointing TMPDIR at the test's own folder keeps the session's file out of the shared
    // temporary directory.
    test::ScopedEnv tmpdir("TMPDIR", folder.path());
    // There are no servers here; one disabled tool is enough to make the session write a file.
    HarrowSession session({}, {}, {.disabled_tools = std::vector<std::string>{"edit"}});
    const std::optional<std::string> path = session._ensure_config();
    ASSERT_TRUE(path);
    EXPECT_EQ(session._ensure_config(), path);  // written once
    EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("tern_harrow_"));
    // The expected text reuses the start of the first case: the 1 added to schema.size() is the
    // opening brace. Without servers, "tools" follows the schema directly.
    EXPECT_EQ(support::read_bytes(*path),
              cases[0].text.substr(0, schema.size() + 1) + R"(, "tools": {"edit": false}})");
    // Ending the session removes the file and also clears the stored path, so the path never
    // points at a deleted file afterwards.
    session.end();
    EXPECT_FALSE(std::filesystem::exists(*path));
    EXPECT_EQ(session._config_path, std::nullopt);
    session.end();  // nothing left to remove
    EXPECT_EQ(HarrowSession({}).end().agent, "harrow");
    // With neither servers nor disabled tools no file is needed, and the empty optional says so.
    EXPECT_EQ(HarrowSession({})._ensure_config(), std::nullopt);
}

TEST(HarrowCounts, AsIntAndFloatReadThem) {
    struct Case {
        Json value;
        std::optional<std::int64_t> count;  // none: ValueError
    };
    // Floats are cut toward zero, so 3.9 gives 3 and -3.9 gives -3, but the text "3.5" is refused
    // because text must spell a whole number. Empty text counts as 0. Values that don't fit a
    // signed 64-bit integer are refused and not wrapped: the last case is 2^63, one more than the
    // largest such integer.
    const std::vector<Case> cases = {
        {nullptr, 0},
        {false, 0},
        {true, 1},
        {0, 0},
        {12, 12},
        {"12", 12},
        {" 7 ", 7},
        {"-3", -3},
        {3.9, 3},
        {-3.9, -3},
        {"", 0},
        {"3.5", std::nullopt},
        {"x", std::nullopt},
        {1e30, std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
        {Json(std::uint64_t{1} << 63), std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.count) {
            EXPECT_EQ(detail::count_value(c.value), *c.count) << c.value.dump();
        } else {
            EXPECT_THROW(detail::count_value(c.value), support::ValueError) << c.value.dump();
        }
    }
    // A value of the wrong kind raises a different error type from a bad number, so code that
    // catches ValueError alone lets this one through.
    EXPECT_THROW(detail::count_value(Json::array({1})), support::TypeError);
    EXPECT_EQ(detail::cost_value(nullptr), 0.0);
    EXPECT_EQ(detail::cost_value("0.25"), 0.25);
    EXPECT_EQ(detail::cost_value(2), 2.0);
    EXPECT_THROW(detail::cost_value("cheap"), support::ValueError);
}

TEST(HarrowUsageLimit, RetryAfterSecondsBecomeMinutes) {
    struct Case {
        std::string text;
        std::optional<int> minutes;
    };
    // The minutes are the whole minutes in the given seconds plus one, so the wait is never cut
    // short: 120 gives 2 + 1 = 3, 30 gives 0 + 1 = 1 and 3600 gives 61. A limit text without a
    // usable number falls back to 60, which covers "retry_after" and a number too large to hold. A
    // retry hint without any mention of a limit is no limit at all.
    const std::vector<Case> cases = {
        {"usage limit reached, retry after 120", 3},
        {"usage limit reached, retry after 30", 1},
        {"usage limit reached, retry after 0", 1},
        {"usage limit reached; Retry-After: 3600", 61},
        {"usage limit reached", 60},
        {"usage limit reached, retry_after 120", 60},
        {"retry after 120", std::nullopt},
        {"USAGE LIMIT; RETRY AFTER 120", 3},
        {"AI_UsageLimitError", 60},
        {"usage limit; retry after 123456789012345678901234567890", 60},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detect_harrow_usage_limit(c.text), c.minutes) << c.text;
    }
}

using HarrowEventsTest = test::EventsFixture<HarrowSession>;

// Wraps a part as a tool_use event. The type "tool" is filled in just when the part has none,
// which lets a case pass another type such as "patch".
Json tool_event(Json part) {
    part["type"] = part.value("type", "tool");
    return {{"type", "tool_use"}, {"part", std::move(part)}};
}

TEST_F(HarrowEventsTest, EventsBecomeBlocks) {
    struct Case {
        std::string name;
        std::vector<Json> events;
        std::vector<std::string> blocks;
    };
    // Expected blocks read as kind, id, name, arguments and output, with a closing "!" for a
    // failed call and <uuid> for a generated id. Events with the same id share one block: in the
    // second case five events give four blocks, because the empty callID falls back to "p1", which
    // is already there. A missing output renders as nothing, while an explicit null renders as
    // "null".
    const std::vector<Case> cases = {
        {"a call reported twice: first arguments, last output",
         {tool_event({{"callID", "c1"},
                      {"tool", "read"},
                      {"state", {{"status", "running"}, {"input", {{"filePath", "a"}}}}}}),
          tool_event(
              {{"callID", "c1"},
               {"tool", "other"},
               {"state",
                {{"status", "completed"}, {"input", {{"filePath", "b"}}}, {"output", "ok"}}}})},
         {"tool c1 read {\"filePath\":\"a\"} -> ok"}},
        {"ids: callID, else id, else a new one each time",
         {tool_event({{"id", "p1"}, {"tool", "t"}}), tool_event({{"tool", "t"}}),
          tool_event({{"tool", "t"}}), tool_event({{"callID", ""}, {"id", "p1"}}),
          tool_event({{"callID", "c"}})},
         {"tool p1 t {} -> ", "tool <uuid> t {} -> ", "tool <uuid> t {} -> ",
          "tool c tool {} -> "}},
        {"errors: message, a mapping without one, text, none at all, output kept",
         {tool_event({{"callID", "e1"},
                      {"tool", "t"},
                      {"state", {{"status", "error"}, {"error", {{"message", "boom"}}}}}}),
          tool_event({{"callID", "e2"},
                      {"tool", "t"},
                      {"state", {{"status", "error"}, {"error", {{"code", 2}}}}}}),
          tool_event({{"callID", "e3"},
                      {"tool", "t"},
                      {"state", {{"status", "error"}, {"error", "bad"}}}}),
          tool_event({{"callID", "e4"}, {"tool", "t"}, {"state", {{"status", "error"}}}}),
          tool_event({{"callID", "e5"},
                      {"tool", "t"},
                      {"state", {{"status", "error"}, {"output", "partial"}}}}),
          tool_event({{"callID", "e6"},
                      {"tool", "t"},
                      {"state", {{"status", "error"}, {"error", {{"message", nullptr}}}}}})},
         {"tool e1 t {} -> boom !", "tool e2 t {} -> {\"code\": 2} !", "tool e3 t {} -> bad !",
          "tool e4 t {} -> tool call failed !", "tool e5 t {} -> partial !",
          "tool e6 t {} -> null !"}},
        {"outputs that are no text, null state and input, other part types",
         {tool_event({{"callID", "o1"},
                      {"tool", "t"},
                      {"state", {{"status", "completed"}, {"output", {{"n", 1}}}}}}),
          tool_event({{"callID", "o2"},
                      {"tool", "t"},
                      {"state", {{"output", nullptr}, {"input", nullptr}}}}),
          tool_event({{"callID", "o3"}, {"tool", "t"}, {"state", nullptr}}),
          tool_event({{"type", "patch"}, {"callID", "x"}})},
         {"tool o1 t {} -> {\"n\": 1}", "tool o2 t {} -> null", "tool o3 t {} -> "}},
        {"text and reasoning, empty ones, encrypted reasoning",
         {{{"type", "text"}, {"part", {{"text", "hello"}}}},
          {{"type", "text"}, {"part", {{"text", ""}}}},
          {{"type", "text"}},
          {{"type", "reasoning"}, {"part", {{"text", "think"}, {"metadata", nullptr}}}},
          {{"type", "reasoning"}, {"part", {{"text", ""}, {"metadata", {{"x", 1}}}}}},
          {{"type", "reasoning"},
           {"part",
            {{"text", ""}, {"metadata", {{"openai", {{"reasoningEncryptedContent", "..."}}}}}}}},
          {{"type", "step_start"}},
          {{"type", "unknown"}},
          {{"no_type", 1}}},
         {"text hello", "thinking think", "thinking [encrypted reasoning]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so blocks left from one case would show up in the next
        // one's rendering.
        blocks.clear();
        tool_blocks.clear();
        for (const Json& event : c.events) {
            // Usage comes from step_finish events; the ones fed here return none, even those that
            // are ignored.
            EXPECT_EQ(feed(event), std::nullopt);
        }
        EXPECT_EQ(rendered(), c.blocks);
    }
    // Every tool event is a result report; the call itself is announced once.
    blocks.clear();
    tool_blocks.clear();
    // The transcript can't be emptied like the blocks, so its length marks where the new lines
    // begin.
    const std::size_t before = transcript->lines().size();
    feed(tool_event({{"callID", "r"}, {"tool", "t"}, {"state", {{"status", "running"}}}}));
    feed(tool_event({{"callID", "r"}, {"tool", "t"}, {"state", {{"status", "completed"}}}}));
    std::vector<std::string> kinds;
    const std::vector<std::string> lines = transcript->lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
        // Keeps the first two words of the line by cutting at the second space. When there is no
        // second space, find gives npos and the whole line is kept.
        kinds.push_back(lines[i].substr(0, lines[i].find(' ', lines[i].find(' ') + 1)));
    }
    EXPECT_THAT(kinds, ElementsAre("{display} tool_call", "[tool_call] t", "{display} tool_result",
                                   "[tool_result] t", "{display} tool_result", "[tool_result] t"));
}

TEST_F(HarrowEventsTest, SessionIdsStepsAndErrors) {
    // An empty id and one that is not text are both passed over, leaving no resume key and no
    // metadata.
    feed({{"type", "step_start"}, {"sessionID", ""}});
    feed({{"type", "whatever"}, {"sessionID", 5}});
    EXPECT_EQ(session.resume_key(), std::nullopt);
    EXPECT_EQ(session.trajectory().metadata, Json::object());
    feed({{"type", "step_start"}, {"sessionID", "ses_1"}});
    feed({{"type", "text"}, {"sessionID", "ses_2"}, {"part", {{"text", "x"}}}});
    EXPECT_EQ(session.resume_key(), "ses_1");  // the first one wins
    EXPECT_EQ(session.trajectory().metadata, (Json{{"harrow_session_id", "ses_1"}}));

    // Reasoning tokens are counted as output, so the result has 20 + 5 = 25 output tokens. Cache
    // reads and writes stay in their own fields and are not taken off the input.
    const Json step = {{"type", "step_finish"},
                       {"part",
                        {{"cost", 0.25},
                         {"tokens",
                          {{"input", 100},
                           {"output", 20},
                           {"reasoning", 5},
                           {"cache", {{"read", 50}, {"write", 10}}}}}}}};
    EXPECT_EQ(feed(step), (UsageStats{100, 25, 50, 10, 0.25}));
    EXPECT_TRUE(session._step_finished);
    Json unpriced = step;
    // A reported cost of 0 is treated like a missing one: the price is worked out from the tokens
    // once the model is known, and stays 0 until then.
    unpriced["part"]["cost"] = 0;
    EXPECT_EQ(feed(unpriced), (UsageStats{100, 25, 50, 10, 0.0}));  // no model: no price
    session._model = "openai/gpt-5";
    UsageStats priced{100, 25, 50, 10, 0.0};
    priced.cost_usd = pricing::compute_cost("harrow", "openai/gpt-5", priced);
    EXPECT_EQ(feed(unpriced), priced);
    EXPECT_GT(priced.cost_usd, 0.0);
    // Counts go through the same lenient reading as count_value: "12" gives 12, 3.9 gives 3 and
    // null gives 0. The missing cache mapping also gives zeros.
    EXPECT_EQ(
        feed({{"type", "step_finish"},
              {"part", {{"tokens", {{"input", "12"}, {"output", 3.9}, {"reasoning", nullptr}}}}}}),
        (UsageStats{
            12, 3, 0, 0,
            pricing::compute_cost("harrow", "openai/gpt-5", UsageStats{12, 3, 0, 0, 0.0})}));
    // A new step takes back the finished mark, so the mark describes the latest step and not the
    // turn so far.
    feed({{"type", "step_start"}});
    EXPECT_FALSE(session._step_finished);
    EXPECT_THROW(feed({{"type", "step_finish"},
                       {"part", {{"tokens", {{"input", "123456789012345678901234567890"}}}}}}),
                 support::ValueError);

    struct Case {
        Json error;
        std::string text;
    };
    // The text is taken from the message, else the name, else the whole mapping as JSON; an empty
    // message counts as missing. A plain string is used as it is.
    const std::vector<Case> failures = {
        {nullptr, "harrow error: harrow error"},
        {{{"message", "boom"}, {"name", "APIError"}}, "harrow error: boom"},
        {{{"message", ""}, {"name", "APIError"}}, "harrow error: APIError"},
        {{{"data", 1}}, "harrow error: {\"data\": 1}"},
        {"plain", "harrow error: plain"},
    };
    for (const Case& c : failures) {
        Json event = {{"type", "error"}};
        // Null in the table stands for an event without the "error" key, not for one that carries
        // a null.
        if (!c.error.is_null())
            event["error"] = c.error;
        try {
            feed(event);
            ADD_FAILURE() << "no error for " << event.dump();
        } catch (const support::RuntimeError& error) {
            EXPECT_EQ(error.message(), c.text);
        }
    }
    EXPECT_EQ(transcript->lines().back(), "[error] harrow error: plain");

    blocks.clear();
    // A usage limit is the one error here that doesn't throw. It becomes a text block, using the
    // name because the message is empty, and sets a flag, so the turn can be returned and its
    // limit read from the output.
    EXPECT_EQ(
        feed({{"type", "error"}, {"error", {{"name", "AI_UsageLimitError"}, {"message", ""}}}}),
        std::nullopt);
    EXPECT_THAT(rendered(), ElementsAre("text AI_UsageLimitError"));
    EXPECT_TRUE(session._limit_recorded);
    EXPECT_EQ(session.detect_usage_limit(Turn{.output = blocks}), 60);
}

}  // namespace
}  // namespace quillmere::tern::providers::harrow
