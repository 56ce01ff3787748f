/*
 * Checks the records that describe an agent run: token usage, tool-group flags, turns, and
 * trajectories with nested sub-agents. Small records are built in place and their sums or lookups
 * compared with hand-worked values. Most trajectory tests start from sample_trajectory(), a parent
 * with one sub-agent, and send it out through to_dict() or to_json() and back through from_dict()
 * or load(). Others damage or enlarge that sample to pin down which mappings are refused and where
 * keys must stand in a long file.
 */
#include "tern/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "tern/brisk_tally.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::tern::models {
namespace {

namespace fs = std::filesystem;

using quillmere::test::TempDir;

TEST(UsageStats, FreshIsZeroAndPlusAddsFieldByField) {
    const UsageStats zero;
    EXPECT_EQ(zero, (UsageStats{0, 0, 0, 0, 0.0}));
    const UsageStats a{.input_tokens = 1,
                       .output_tokens = 2,
                       .cache_read_tokens = 3,
                       .cache_write_tokens = 4,
                       .cost_usd = 0.5};
    const UsageStats b{.input_tokens = 10,
                       .output_tokens = 20,
                       .cache_read_tokens = 30,
                       .cache_write_tokens = 40,
                       .cost_usd = 0.25};
    // The costs 0.5 and 0.25 and their sum 0.75 are exact in binary, so comparing doubles for
    // equality holds here.
    EXPECT_EQ(a + b, (UsageStats{11, 22, 33, 44, 0.75}));
    EXPECT_EQ(a.input_tokens, 1);  // `+` makes a new record
}

TEST(UsageStats, SumsHoldAtTheLimitInsteadOfWrapping) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Doubling max - 1 or max overflows by a wide margin, while max / 2 + 1 is 2^62, the smallest
    // count whose double (2^63) no longer fits. The 5 shows that a field with room left still adds
    // normally next to fields that are held at the limit.
    const UsageStats big{.input_tokens = max - 1,
                         .output_tokens = max,
                         .cache_read_tokens = 5,
                         .cache_write_tokens = max / 2 + 1,
                         .cost_usd = 1.0};
    EXPECT_EQ(big + big, (UsageStats{max, max, 10, max, 2.0}));
    // Sub-agents whose counts each fit but whose sum does not.
    Trajectory parent{.usage = big};
    parent.sub_agents = {Trajectory{.usage = big}, Trajectory{.usage = big}};
    // The parent's own usage is added to that of both sub-agents: 5 + 5 + 5 = 15 cached reads and
    // a cost of 3.0. A counter already at max must stay there when the next large count is added.
    EXPECT_EQ(parent.total_usage(), (UsageStats{max, max, 15, max, 3.0}));
}

TEST(ToolGroup, CombinesIntersectsAndComparesWithAll) {
    const ToolGroup reader_parallel = ToolGroup::READER | ToolGroup::PARALLEL;
    // The result of & converts to bool: true when the two groups share a member, false when they
    // have none in common. A default-built group is empty and so false too.
    EXPECT_TRUE(reader_parallel & ToolGroup::READER);
    EXPECT_FALSE(reader_parallel & ToolGroup::EXEC);
    EXPECT_FALSE(ToolGroup{});
    EXPECT_NE(reader_parallel, ToolGroup::ALL);
    // ALL must stay exactly the union of these six members. A new member included in ALL makes
    // this comparison fail until it is listed here as well.
    EXPECT_EQ(ToolGroup::READER | ToolGroup::WRITER | ToolGroup::EXEC | ToolGroup::WEB |
                  ToolGroup::PARALLEL | ToolGroup::INTERACTION,
              ToolGroup::ALL);
    EXPECT_EQ(reader_parallel.names(), (std::vector<std::string>{"READER", "PARALLEL"}));
    EXPECT_EQ(reader_parallel.to_string(), "READER|PARALLEL");
    // The full set prints as its own short name, not as six names joined by bars.
    EXPECT_EQ(ToolGroup::ALL.to_string(), "ALL");
}

TEST(ToolGroup, LooksUpMembersByName) {
    const std::vector<std::pair<std::string, ToolGroup>> cases = {
        {"READER", ToolGroup::READER},     {"WRITER", ToolGroup::WRITER},
        {"EXEC", ToolGroup::EXEC},         {"WEB", ToolGroup::WEB},
        {"PARALLEL", ToolGroup::PARALLEL}, {"INTERACTION", ToolGroup::INTERACTION},
        {"ALL", ToolGroup::ALL},
    };
    for (const auto& [name, group] : cases)
        EXPECT_EQ(ToolGroup::by_name(name), group) << name;
    // Lookup is case-sensitive. An unknown name throws a KeyError whose message is the name in
    // single quotes, and an exception of another type would escape this handler and fail the test.
    try {
        ToolGroup::by_name("reader");
        FAIL() << "lookup is by exact member name";
    } catch (const support::KeyError& error) {
        EXPECT_EQ(error.message(), "'reader'");
    }
}

TEST(Turn, ResultIsTheLastTextAndToolUsesAreSharedInPlace) {
    auto tool = make_tool_use("t1", "Read", Json{{"path", "a.py"}});
    Turn turn{.input = "go",
              .output = {TextBlock{"first"}, ThinkingBlock{"hmm"}, tool, TextBlock{"final"}}};
    // The result is the last text block alone: "first" is not joined to it, and thinking and tool
    // blocks are passed over.
    EXPECT_EQ(turn.result(), "final");
    // A fatal assertion, because the lines below index element 0.
    ASSERT_EQ(turn.tool_calls().size(), 1u);
    // The turn holds the same tool object as this pointer, not a copy, so an output filled in
    // after the turn was built shows up through tool_calls(). Code that stores a tool's result
    // later depends on this sharing.
    tool->output = "contents";
    tool->is_error = true;
    EXPECT_EQ(turn.tool_calls()[0]->output, "contents");
    EXPECT_TRUE(turn.tool_calls()[0]->is_error);
    // A turn without a text block yields an empty string, unlike a trajectory without turns, which
    // yields no value.
    EXPECT_EQ((Turn{.output = {tool}}).result(), "");
}

// Builds a parent with one turn and one sub-agent with one turn. Both turns hold the same tool
// object, so it counts twice in the tool-call total. The expected numbers in the tests below are
// worked out from these values, so changing one here means changing them there.
Trajectory sample_trajectory() {
    auto tool = make_tool_use("t1", "Read", Json{{"path", "é.py"}});
    tool->output = "print('hi')";
    Trajectory child{.agent = "keelson", .model = "m", .session_id = "child", .created_at = "c"};
    child.usage = UsageStats{.input_tokens = 5, .cost_usd = 0.5};
    child.turns.push_back(Turn{.input = "sub", .output = {tool, TextBlock{"sub done"}}});
    Trajectory trajectory{
        .agent = "keelson",
        .model = "claude-sonnet",
        .session_id = "abc",
        .created_at = "2026-12-17T10:05:00+00:00",
        .system_prompt = "Be brief — über",
        .reasoning = "high",
        .mcp_servers =
            {MCPServer{.name = "tools", .url = "http://127.0.0.1:1/x/mcp"},
             MCPServer{.name = "local", .command = "srv", .args = {"-v"}, .env = Json{{"K", "V"}}}},
        .turns = {Turn{.input = "hello",
                       .output = {ThinkingBlock{"plan"}, tool, TextBlock{"done"}},
                       .usage = UsageStats{10, 5, 100, 7, 0.25},
                       .duration_ms = 1234}},
        .usage = UsageStats{10, 5, 100, 7, 0.25},
        .duration_ms = 1234,
        .metadata = Json{{"thread_id", "th-1"}},
        .completed_at = "2026-12-17T10:06:00+00:00",
        .usage_limited = true,
        .sub_agents = {child},
    };
    return trajectory;
}

TEST(Trajectory, DerivedValuesIncludeSubAgents) {
    const Trajectory trajectory = sample_trajectory();
    EXPECT_EQ(trajectory.result(), "done");
    // Only the parent's own turn is counted, although the sub-agent has one too; the tool calls on
    // the next line do include the sub-agent's.
    EXPECT_EQ(trajectory.num_turns(), 1);
    EXPECT_EQ(trajectory.total_tool_calls(), 2);
    // Input is 10 from the parent plus 5 from the sub-agent, and cost is 0.25 + 0.5. The parent's
    // turn repeats the same usage as the parent itself, so adding turn usage as well would give 25
    // input tokens instead of 15.
    EXPECT_EQ(trajectory.total_usage(), (UsageStats{15, 5, 100, 7, 0.75}));
    EXPECT_EQ(Trajectory{}.result(), std::nullopt);
}

TEST(Trajectory, RoundTripsThroughItsFile) {
    TempDir dir;
    const Trajectory original = sample_trajectory();
    const std::string path = dir.file("trajectory.json");
    original.save(path);

    // Binary mode gives the bytes as they were written, so the comparison with to_json() is exact.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    EXPECT_EQ(text, original.to_json());

    // Header first, totals and duration last, one key per line with an indent of 2.
    EXPECT_EQ(text.rfind("{\n  \"agent\": \"keelson\",\n  \"model\": \"claude-sonnet\",", 0), 0u);
    // A newline, exactly two spaces and a quote match only keys of the outermost object; the same
    // keys inside turns or sub-agents are indented further.
    const auto total = text.rfind("\n  \"total_usage\": {");
    const auto usage = text.rfind("\n  \"usage\": {");
    const auto duration = text.rfind("\n  \"duration_ms\": 1234\n}");
    ASSERT_NE(total, std::string::npos);
    EXPECT_LT(usage, total);
    EXPECT_LT(total, duration);
    // The closing brace is the last byte, with no newline after it. If the key were absent, the
    // position would be npos and the sum would wrap to a value other than the text size, so this
    // line catches that case too.
    EXPECT_EQ(duration + std::string("\n  \"duration_ms\": 1234\n}").size(), text.size());
    EXPECT_NE(text.find("über"), std::string::npos);  // non-ASCII kept

    const Trajectory loaded = Trajectory::load(path);
    // Comparing dictionaries covers the nested turns and sub-agents in one step; the checks below
    // then look at single values after loading, including the non-ASCII path.
    EXPECT_EQ(loaded.to_dict(), original.to_dict());
    EXPECT_EQ(loaded.mcp_servers, original.mcp_servers);
    const auto tool = loaded.turns[0].tool_calls().at(0);
    EXPECT_EQ(tool->output, "print('hi')");
    EXPECT_EQ(tool->arguments, (Json{{"path", "é.py"}}));
    EXPECT_EQ(loaded.sub_agents.at(0).total_usage(),
              (UsageStats{.input_tokens = 5, .cost_usd = 0.5}));
}

TEST(Trajectory, LargeFilesKeepHeaderAndTotalsWhereStatisticsLookForThem) {
    TempDir dir;
    Trajectory big = sample_trajectory();
    for (int i = 0; i < 200; ++i) {
        big.turns.push_back(Turn{.input = "turn " + std::to_string(i),
                                 .output = {TextBlock{std::string(100, 'x')}}});
    }
    big.system_prompt = std::string(6000, 's');  // a long prompt must not push the header away
    const std::string path = dir.file("big.traj.json");
    big.save(path);
    const std::string text = big.to_json();
    // Above 8192 characters the two 4096-character windows below cannot overlap, so the middle of
    // the text is hidden from the quick reader. The check also keeps the subtraction of 4096 from
    // going below zero.
    ASSERT_GT(text.size(), 8192u);
    // The quick reader sees only the head and tail of the text. The 6000-character prompt alone is
    // longer than the head, so a header key written after it would be lost.
    const auto fast = brisk_tally::BriskTally::_fast_extract(
        std::string_view(text).substr(0, 4096), std::string_view(text).substr(text.size() - 4096),
        path);
    ASSERT_TRUE(fast.has_value());
    // Both ways must give the same tally: the quick one from two fragments, the other from the
    // whole record. The 200 added turns carry no usage, so the cost stays at 0.25 + 0.5.
    EXPECT_EQ(*fast, brisk_tally::BriskTally::from_trajectory(big, path));
    EXPECT_EQ(fast->cost_usd, 0.75);  // total usage, sub-agent included
    EXPECT_TRUE(fast->usage_limited);
}

TEST(Trajectory, FromDictRefusesUnusableMappings) {
    const Json good = sample_trajectory().to_dict();
    // Both helpers copy the valid mapping and change one key, so a refusal can be put down to that
    // key and the cases don't affect one another.
    const auto with = [&](const std::string& key, const Json& value) {
        Json data = good;
        data[key] = value;
        return data;
    };
    const auto without = [&](const std::string& key) {
        Json data = good;
        data.erase(key);
        return data;
    };
    Json unknown_block = good;
    unknown_block["turns"][0]["output"][0]["type"] = "image";

    struct Case {
        std::string label;
        Json data;
        std::string type_name;
    };
    const std::vector<Case> cases = {
        {"a list", Json::array({1, 2}), "TypeError"},
        {"no agent", without("agent"), "KeyError"},
        {"no model", without("model"), "KeyError"},
        {"no session_id", without("session_id"), "KeyError"},
        {"model a number", with("model", 3), "TypeError"},
        {"turns a text", with("turns", "x"), "TypeError"},
        {"usage a text", with("usage", "x"), "TypeError"},
        {"duration a text", with("duration_ms", "x"), "TypeError"},
        {"metadata a list", with("metadata", Json::array()), "TypeError"},
        {"unknown block", unknown_block, "ValueError"},
    };
    // Catching the base class lets a wrong error type be reported together with its label instead
    // of ending the loop; the type itself is then compared by name.
    for (const auto& c : cases) {
        try {
            Trajectory::from_dict(c.data);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const support::PyError& error) {
            EXPECT_EQ(error.type_name(), c.type_name) << c.label << ": " << error.what();
        }
    }
    // The table above already checks that a missing agent throws; this looks at the message, which
    // is the quoted key.
    try {
        Trajectory::from_dict(without("agent"));
    } catch (const support::KeyError& error) {
        EXPECT_EQ(error.message(), "'agent'");
    }
    // Counts and durations that are not finite or do not fit in 64 bits make the record unusable
    // for statistics, wherever they stand.
    Json turn_usage = good;
    // The largest signed 64-bit value is about 9.22e18, so 1e19 is too big. Here it sits in a
    // turn, and the next case puts a bad duration in a sub-agent, to show that nested records are
    // checked as well.
    turn_usage["turns"][0]["usage"]["output_tokens"] = 1e19;
    Json sub_agent = good;
    sub_agent["sub_agents"] = Json::array({with("duration_ms", 1e300)});
    // The value 2^64 - 1 fits an unsigned 64-bit number, and a plain cast to signed would turn it
    // into -1; 2^63 is one above the signed maximum. The cases given as JSON text reach
    // from_dict() as the parser stores them.
    const std::vector<std::pair<std::string, Json>> out_of_range = {
        {"tokens 1e19", with("usage", {{"input_tokens", 1e19}})},
        {"tokens beyond 64 bits",
         with("usage", support::loads(R"({"input_tokens": 99999999999999999999})"))},
        {"tokens 2^64 - 1",
         with("usage", support::loads(R"({"cache_read_tokens": 18446744073709551615})"))},
        {"tokens 2^63",
         with("usage", support::loads(R"({"cache_write_tokens": 9223372036854775808})"))},
        {"tokens -1e19", with("usage", {{"input_tokens", -1e19}})},
        {"tokens NaN", with("usage", {{"output_tokens", std::nan("")}})},
        {"duration infinite", with("duration_ms", std::numeric_limits<double>::infinity())},
        {"turn usage", turn_usage},
        {"sub-agent duration", sub_agent},
    };
    for (const auto& [label, data] : out_of_range) {
        try {
            Trajectory::from_dict(data);
            ADD_FAILURE() << label << ": accepted";
        } catch (const support::ValueError& error) {
            EXPECT_NE(std::string(error.what()).find("must be a whole number of at most 64 bits"),
                      std::string::npos)
                << label << ": " << error.what();
        }
    }
    // The largest counts that fit are kept as they are; a real number is truncated.
    const Trajectory edge = Trajectory::from_dict(
        with("usage", support::loads(R"({"input_tokens": 9223372036854775807, "output_tokens": 2.9,
                                    "cache_read_tokens": -9223372036854775808})")));
    EXPECT_EQ(edge.usage.input_tokens, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(edge.usage.output_tokens, 2);
    EXPECT_EQ(edge.usage.cache_read_tokens, std::numeric_limits<std::int64_t>::min());

    // Optional fields may be missing; derived keys are ignored.
    const Json minimal = {{"agent", "codex"},
                          {"model", "m"},
                          {"session_id", "s"},
                          {"created_at", "t"},
                          {"num_turns", 99}};
    const Trajectory rebuilt = Trajectory::from_dict(minimal);
    EXPECT_EQ(rebuilt.num_turns(), 0);
    EXPECT_EQ(rebuilt.usage, UsageStats{});
    EXPECT_EQ(rebuilt.metadata, Json::object());
}

TEST(Trajectory, SubAgentsNestedAsDeepAsAReadableFileAllows) {
    // Each sub-agent level is an array and an object: the deepest nesting a parsed document can
    // hold. Rebuilding, summing, writing and destroying it must not exhaust the stack.
    const std::size_t levels = support::MAX_JSON_DEPTH / 2 - 1;
    const std::string head = R"({"agent": "a", "model": "m", "session_id": "s", "created_at": "t",
                                 "usage": {"input_tokens": 1}, "sub_agents": [)";
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += head;
    }
    // The innermost agent has no usage, so the summed input tokens equal the number of levels, one
    // from each wrapper.
    text += R"({"agent": "a", "model": "m", "session_id": "s", "created_at": "t"})";
    for (std::size_t i = 0; i < levels; ++i) {
        text += "]}";
    }
    Json data = support::loads(text);
    const Trajectory deep = Trajectory::from_dict(std::move(data));
    EXPECT_EQ(deep.total_usage().input_tokens, static_cast<std::int64_t>(levels));
    // The written text has to stay within the parser's depth limit as well, or loads() would throw
    // here.
    EXPECT_EQ(Trajectory::from_dict(support::loads(deep.to_json())).total_usage(),
              deep.total_usage());
    // One level more is a damaged file.
    EXPECT_THROW(support::loads(R"({"sub_agents": [)" + text + "]}"), support::JSONDecodeError);
}

TEST(Trajectory, FromDictOfATemporaryMovesTheFreeFormValues) {
    Json data = sample_trajectory().to_dict();
    // A string of 1000 characters is stored on the heap, so moving it out of the source would
    // visibly empty it.
    data["metadata"] = {{"thread_id", std::string(1000, 't')}};
    const Trajectory copied = Trajectory::from_dict(data);
    // The call with a named value must leave the mapping untouched. This is checked before the
    // next call moves from it, after which data must not be read.
    EXPECT_EQ(data["metadata"]["thread_id"].get<std::string>().size(), 1000u);
    const Trajectory moved = Trajectory::from_dict(std::move(data));
    EXPECT_EQ(moved.metadata, copied.metadata);
    EXPECT_EQ(moved.to_json(), copied.to_json());
}

}  // namespace
}  // namespace quillmere::tern::models
