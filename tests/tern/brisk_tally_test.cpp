/*
 * Checks how usage records are read from trajectory files, one at a time and over a directory
 * tree. A quick reading looks at the two ends of the text, up to 4096 bytes each, and picks out
 * fields by key; when it misses, the whole text is parsed. Many texts store a total_usage of 999
 * beside a usage of 10, so the input count shows which path answered. Further groups try the field
 * scanners directly, build records from trajectories in memory, and walk directories with patterns
 * and skipped parts.
 */
#include "tern/brisk_tally.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = quillmere::support;
namespace models = quillmere::tern::models;
using quillmere::tern::brisk_tally::_bool_field;
using quillmere::tern::brisk_tally::_num_field;
using quillmere::tern::brisk_tally::_str_field;
using quillmere::tern::brisk_tally::BriskTally;
using quillmere::tern::brisk_tally::IterOptions;
using support::Json;

using quillmere::test::TempDir;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed before the function returns and a reader sees all the bytes. Binary mode
// keeps the length exact, which the window tests rely on.
void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// ------------------------------------------------------------------------------------------------
// Trajectory texts in the layout the agent library writes (indent 2, one key per line).

const std::string HEADER =
    "{\n"
    "  \"agent\": \"codex\",\n"
    "  \"model\": \"gpt-5\",\n"
    "  \"session_id\": \"s-1\",\n"
    "  \"created_at\": \"2026-01-02T03:04:05+00:00\",\n"
    "  \"completed_at\": \"2026-01-02T03:05:00+00:00\",\n"
    "  \"usage_limited\": true,\n";

// A top-level usage object; the stored "total_usage" is only read by the head-and-tail reading
// (the full parse sums "usage" and the sub-agents itself), which tells the two paths apart.
std::string usage_block(const std::string& key, std::int64_t input, double cost = 0.25) {
    // Ends right after the closing brace, so the caller adds a comma and newline before a further
    // field, or a newline and brace to finish the text.
    return "  \"" + key + "\": {\n    \"input_tokens\": " + std::to_string(input) +
           ",\n    \"output_tokens\": 2,\n    \"cache_read_tokens\": 3,\n"
           "    \"cache_write_tokens\": 4,\n    \"cost_usd\": " +
           support::dumps(Json(cost)) + "\n  }";
}

// The value goes in unescaped and the line ends with a comma, so it must already be valid inside a
// JSON string and another field must follow.
std::string text_field(const std::string& key, const std::string& value) {
    return "  \"" + key + "\": \"" + value + "\",\n";
}

// The text `compose(padding)` gives, with the padding chosen so that it is exactly `size` bytes.
std::string sized(std::size_t size, const std::function<std::string(const std::string&)>& compose) {
    // Measures the text without padding, then fills the difference. This holds because compose
    // uses its padding exactly once and 'x' needs no escaping, so one more character is one more
    // byte.
    std::size_t base = compose("").size();
    EXPECT_LE(base, size);
    std::string text = compose(std::string(size - base, 'x'));
    EXPECT_EQ(text.size(), size);
    return text;
}

class TallyFileTest : public ::testing::Test {
protected:
    // Each call overwrites the same file, so a test can read many texts in turn. An empty result
    // means the file was dropped.
    std::optional<BriskTally> tally(const std::string& text) {
        std::string path = dir_ / "trajectory.json";
        write_file(path, text);
        return BriskTally::from_path(path);
    }
    TempDir dir_;
};

TEST_F(TallyFileTest, ReadsHeaderTotalsAndDurationFromTheWindows) {
    // The two usage objects differ in tokens and in cost, so 999 and 1.5 in the record show that
    // the stored total was taken, not the plain usage of 10 and 0.25.
    std::string text = HEADER + usage_block("usage", 10) + ",\n" +
                       usage_block("total_usage", 999, 1.5) + ",\n  \"duration_ms\": 42\n}";
    auto record = tally(text);
    ASSERT_TRUE(record);
    BriskTally expected{.path = dir_ / "trajectory.json",
                        .agent = "codex",
                        .model = "gpt-5",
                        .session_id = "s-1",
                        .created_at = "2026-01-02T03:04:05+00:00",
                        .completed_at = "2026-01-02T03:05:00+00:00",
                        .usage_limited = true,
                        .duration_ms = 42,
                        .cost_usd = 1.5,
                        .input_tokens = 999,
                        .output_tokens = 2,
                        .cache_read_tokens = 3,
                        .cache_write_tokens = 4};
    EXPECT_EQ(*record, expected);
    // Input and output only, 999 + 2; the 3 and 4 cache tokens are not counted.
    EXPECT_EQ(record->total_tokens(), 1001);
    // Compared as text rather than as an object, so the order of the keys is checked too.
    EXPECT_EQ(support::dumps(record->to_dict()),
              R"({"path": ")" + dir_ / "trajectory.json" +
                  R"(", "agent": "codex", "model": "gpt-5", "session_id": "s-1", )"
                  R"("created_at": "2026-01-02T03:04:05+00:00", )"
                  R"("completed_at": "2026-01-02T03:05:00+00:00", "usage_limited": true, )"
                  R"("duration_ms": 42, "cost_usd": 1.5, "input_tokens": 999, )"
                  R"("output_tokens": 2, "cache_read_tokens": 3, "cache_write_tokens": 4})");
    // A record that did not come from a path has null there, not an empty string.
    EXPECT_EQ(BriskTally().to_dict()["path"], nullptr);
}

TEST_F(TallyFileTest, WindowBoundaries) {
    // 4096 bytes: one window that is head and tail at once.
    auto at_4096 = tally(sized(4096, [](const std::string& pad) {
        return HEADER + text_field("system_prompt", pad) + usage_block("usage", 10) + ",\n" +
               usage_block("total_usage", 999) + ",\n  \"duration_ms\": 42\n}";
    }));
    ASSERT_TRUE(at_4096);
    EXPECT_EQ(at_4096->input_tokens, 999);

    // 4097 bytes: the one byte past the head belongs to the tail. The text is cut after the
    // duration's last digit, so the full parse cannot stand in for a wrong tail.
    auto at_4097 = tally(sized(4097, [](const std::string& pad) {
        return HEADER + text_field("system_prompt", pad) + usage_block("total_usage", 999) +
               ",\n  \"duration_ms\": 123456789";
    }));
    ASSERT_TRUE(at_4097);
    // The final 9 is the one byte past the head; without it the number would read 12345678.
    EXPECT_EQ(at_4097->duration_ms, 123456789);

    // Up to 8192 bytes the tail is the whole rest of the file; from 8193 bytes only the last
    // 4096, which here no longer hold a usage key line: the full parse decides.
    auto far_usage = [](const std::string& pad) {
        return HEADER + text_field("system_prompt", pad) + usage_block("usage", 10) + ",\n" +
               usage_block("total_usage", 999) + ",\n" +
               text_field("reasoning", std::string(4200, 'r')) + "  \"duration_ms\": 42\n}";
    };
    auto at_8192 = tally(sized(8192, far_usage));
    ASSERT_TRUE(at_8192);
    EXPECT_EQ(at_8192->input_tokens, 999);
    EXPECT_EQ(at_8192->duration_ms, 42);
    auto at_8193 = tally(sized(8193, far_usage));
    ASSERT_TRUE(at_8193);
    // There are no sub-agents to add, so the full parse gives the plain usage of 10 and leaves the
    // stored 999 aside.
    EXPECT_EQ(at_8193->input_tokens, 10);
    EXPECT_EQ(at_8193->duration_ms, 42);
}

TEST_F(TallyFileTest, TotalUsageOutsideTheTailGivesWayToUsageInside) {
    // The 9000 filler characters keep the stored total close to the start and the plain usage
    // close to the end. The sub-agent's 5 tokens are there to give the full parse an answer of its
    // own, so that three different numbers stand for three different ways of reading.
    std::string text = HEADER +
                       "  \"sub_agents\": [\n    {\"agent\": \"codex\", \"model\": \"m\", "
                       "\"session_id\": \"s-2\", \"created_at\": \"x\", \"usage\": "
                       "{\"input_tokens\": 5}}\n  ],\n" +
                       usage_block("total_usage", 999) + ",\n" +
                       text_field("system_prompt", std::string(9000, 'p')) +
                       usage_block("usage", 10) + ",\n  \"duration_ms\": 42\n}";
    auto record = tally(text);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->input_tokens, 10);  // the full parse would give 15, the stored total 999
}

TEST_F(TallyFileTest, UsageObjectAndDurationLayouts) {
    struct Case {
        std::string name;
        std::string tail;  // everything after the header
        // Expected values; a count or cost that the text leaves out is expected as 0.
        std::int64_t input, cache_write, duration;
        double cost;
    };
    // Two rows are less obvious. Truncation differs from rounding down for negatives: -3.7 must
    // become -3, not -4. A duration written before the usage object is expected as 0 although the
    // text says 5, because the quick reading looks for it only after that object; a negative
    // duration also ends as 0.
    const Case cases[] = {
        {"only usage", usage_block("usage", 10) + ",\n  \"duration_ms\": 5\n}", 10, 4, 5, 0.25},
        {"no cache_write, no cost",
         "  \"usage\": {\n    \"input_tokens\": 7\n  },\n  \"duration_ms\": 5\n}", 7, 0, 5, 0.0},
        {"fractions truncate toward zero",
         "  \"usage\": {\n    \"input_tokens\": 12.9,\n    \"cache_write_tokens\": -3.7\n  },\n"
         "  \"duration_ms\": 8.6\n}",
         12, -3, 8, 0.0},
        {"duration before the usage object",
         "  \"duration_ms\": 5,\n" + usage_block("usage", 10) + "\n}", 10, 4, 0, 0.25},
        {"negative duration", usage_block("usage", 10) + ",\n  \"duration_ms\": -5\n}", 10, 4, 0,
         0.25},
    };
    for (const Case& c : cases) {
        auto record = tally(HEADER + c.tail);
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->input_tokens, c.input) << c.name;
        EXPECT_EQ(record->cache_write_tokens, c.cache_write) << c.name;
        EXPECT_EQ(record->duration_ms, c.duration) << c.name;
        EXPECT_EQ(record->cost_usd, c.cost) << c.name;
    }
}

TEST_F(TallyFileTest, FastPathMissesAreParsedInFull) {
    // "model" beyond the first 4096 bytes.
    std::string late_model = "{\n" + text_field("system_prompt", std::string(5000, 'p')) +
                             "  \"agent\": \"harrow\",\n  \"model\": \"late\",\n"
                             "  \"session_id\": \"s\",\n  \"created_at\": \"t\",\n" +
                             usage_block("usage", 10) + ",\n" + usage_block("total_usage", 999) +
                             ",\n  \"duration_ms\": 3\n}";
    // The 5000 filler characters push the model out of the first window. An input count of 10
    // instead of the stored 999 proves that the full parse took over.
    auto record = tally(late_model);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->model, "late");
    EXPECT_EQ(record->agent, "harrow");
    EXPECT_EQ(record->input_tokens, 10);
    EXPECT_EQ(record->duration_ms, 3);

    // Written on one line: no usage key line, so the whole file is read.
    models::Trajectory trajectory{.agent = "codex",
                                  .model = "gpt-5",
                                  .session_id = "s",
                                  .created_at = "t",
                                  .usage = {.input_tokens = 10, .cost_usd = 0.5},
                                  .duration_ms = 9};
    // The sub-agent makes the sum visible: 10 + 5 tokens and 0.5 + 0.25 cost. These fractions are
    // exact in binary, so comparing the doubles for equality is sound.
    trajectory.sub_agents.push_back(
        models::Trajectory{.agent = "codex",
                           .model = "m",
                           .session_id = "s2",
                           .created_at = "t",
                           .usage = {.input_tokens = 5, .cost_usd = 0.25}});
    record = tally(support::dumps(trajectory.to_dict()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->input_tokens, 15);
    EXPECT_EQ(record->cost_usd, 0.75);
    EXPECT_EQ(record->duration_ms, 9);
}

TEST_F(TallyFileTest, FullParseRecognisesTheEncodingAndDropsUndecodableText) {
    models::Trajectory trajectory{.agent = "codex",
                                  .model = "gpt-5",
                                  .session_id = "s",
                                  .created_at = "t",
                                  .usage = {.input_tokens = 7, .cost_usd = 0.5}};
    // One line has no usage key line of its own, so each variant below is decided by the full
    // parse, where the encoding matters.
    const std::string one_line = support::dumps(trajectory.to_dict());
    // Right for ASCII only: each character becomes one two-byte unit whose high byte is zero. The
    // braces matter, since they build a string of two characters; with parentheses the first value
    // would be taken as a repeat count.
    auto utf16 = [](const std::string& ascii, bool big_endian) {
        std::string out;
        for (char c : ascii) {
            out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
        }
        return out;
    };
    // The last form has no mark, so its encoding can only be told from where the zero bytes fall.
    const std::pair<std::string, std::string> readable[] = {
        {"utf-8 with byte-order mark", "\xEF\xBB\xBF" + one_line},
        {"utf-16 le with mark", "\xFF\xFE" + utf16(one_line, false)},
        {"utf-16 be without mark", utf16(one_line, true)},
    };
    for (const auto& [name, bytes] : readable) {
        auto record = tally(bytes);
        ASSERT_TRUE(record) << name;
        EXPECT_EQ(record->input_tokens, 7) << name;
        EXPECT_EQ(record->cost_usd, 0.5) << name;
    }
    std::string broken = one_line;
    // The byte 0xFF never occurs in UTF-8. The file must be dropped, not kept with a substitute
    // character in the model name.
    broken.replace(broken.find("gpt-5"), 1, "\xFF");  // not UTF-8
    EXPECT_FALSE(tally(broken));
    std::string surrogate = one_line;
    // These three bytes would encode U+D800, half of a surrogate pair, which UTF-8 does not allow
    // even though the byte pattern looks regular.
    surrogate.replace(surrogate.find("gpt-5"), 1, "\xED\xA0\x80");  // an encoded surrogate
    EXPECT_FALSE(tally(surrogate));
}

TEST_F(TallyFileTest, FilesThatAreNoTrajectoryGiveNone) {
    // Each text lacks something a record needs: content, an object at the top level, or a model.
    // Missing, null and empty models count alike, and a model inside a list does not help.
    const std::pair<std::string, std::string> cases[] = {
        {"empty", ""},
        {"list", "[\n  {\n    \"model\": \"gpt-5\"\n  }\n]"},
        {"no model", "{\n  \"agent\": \"codex\",\n" + usage_block("usage", 1) + "\n}"},
        {"null model",
         "{\n  \"model\": null,\n  \"agent\": \"codex\",\n  \"session_id\": \"s\",\n"
         "  \"created_at\": \"t\",\n" +
             usage_block("usage", 1) + "\n}"},
        {"empty model",
         "{\n  \"model\": \"\",\n  \"agent\": \"codex\",\n  \"session_id\": \"s\",\n"
         "  \"created_at\": \"t\",\n" +
             usage_block("usage", 1) + "\n}"},
        {"not json", "model: gpt-5\n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(tally(text)) << name;
    }
    // A missing file and a folder with a fitting name give no record, and neither may throw.
    EXPECT_FALSE(BriskTally::from_path(dir_ / "missing.json"));
    fs::create_directories(dir_ / "folder.traj.json");
    EXPECT_FALSE(BriskTally::from_path(dir_ / "folder.traj.json"));
}

// A bad number in the head-and-tail reading sends the file to the full parse; when that fails too
// the file is dropped. Nothing escapes.
TEST_F(TallyFileTest, MalformedOrNonFiniteNumbersMissTheFastPath) {
    struct Case {
        std::string name;
        std::string total_usage;
        std::optional<std::int64_t> input;  // none: dropped
    };
    // In the first four rows the whole text can still be parsed, and the plain usage gives 10
    // whatever the stored total holds. 1e999 and 1e400 exceed the range of a double, while 1e30 is
    // a finite double but far above the 64-bit limit of about 9.2e18. In the last row the text is
    // not JSON, so nothing is left to fall back on.
    const Case cases[] = {
        {"negative infinity (only the sign is captured)",
         "  \"total_usage\": {\n    \"input_tokens\": 999,\n    \"cost_usd\": -Infinity\n  }", 10},
        {"token count overflowing to infinity",
         "  \"total_usage\": {\n    \"input_tokens\": 1e999\n  }", 10},
        {"cost overflowing to infinity", "  \"total_usage\": {\n    \"cost_usd\": 1e400\n  }", 10},
        {"token count beyond whole numbers",
         "  \"total_usage\": {\n    \"input_tokens\": 1e30\n  }", 10},
        {"two decimal points (not JSON either)",
         "  \"total_usage\": {\n    \"input_tokens\": 1.2.3\n  }", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string text = HEADER + usage_block("usage", 10) + ",\n" + c.total_usage +
                           ",\n  \"duration_ms\": 1\n}";
        std::optional<BriskTally> record;
        ASSERT_NO_THROW(record = tally(text)) << c.name;
        ASSERT_EQ(record.has_value(), c.input.has_value()) << c.name;
        if (record) {
            EXPECT_EQ(record->input_tokens, *c.input) << c.name;
            // This is the default cost of usage_block, so cost and tokens must both come from the
            // plain usage and not be mixed with the bad total.
            EXPECT_EQ(record->cost_usd, 0.25) << c.name;
        }
    }

    // A full parse whose own usage holds a non-finite cost is dropped as well.
    std::string text = HEADER +
                       "  \"usage\": {\n    \"input_tokens\": 1,\n    \"cost_usd\": -Infinity\n  "
                       "},\n  \"duration_ms\": 1\n}";
    // Here the plain usage itself is at fault, so the full parse has no better number to offer
    // than the quick reading had.
    EXPECT_FALSE(tally(text));
}

TEST(TallyScanners, StringField) {
    // An unknown escape such as \q leaves the text as written, and a surrogate pair becomes one
    // four-byte character. A null is passed over in favour of a later string under the same key.
    // The dot in "a.b" is a plain character, so "axb" must not match. A key that is not there
    // gives an empty string.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {R"("k": "a\"b")", "k", "a\"b"},
        {R"("k": "caf\u00e9 \ud83d\ude00")", "k", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {R"("k": "a\qb")", "k", R"(a\qb)"},
        {R"("k": null)", "k", ""},
        {R"("k": null, "k": "later")", "k", "later"},
        {"\"k\"\n  :\n  \"spaced\"", "k", "spaced"},
        {R"("axb": "no", "a.b": "yes")", "a.b", "yes"},
        {R"("other": "x")", "k", ""},
    };
    for (const auto& [blob, key, expected] : cases) {
        EXPECT_EQ(_str_field(blob, key), expected) << blob;
    }
}

// The first true or false after the key decides, so a later true does not override false. The
// quoted word "true" is a string and does not count, and a missing key reads as false.
TEST(TallyScanners, BoolField) {
    EXPECT_TRUE(_bool_field(R"("k":true)", "k"));
    EXPECT_FALSE(_bool_field(R"("k": false, "k": true)", "k"));
    EXPECT_FALSE(_bool_field(R"("k": "true")", "k"));
    EXPECT_FALSE(_bool_field("", "k"));
}

// Two kinds of failure are kept apart. Where nothing number-like follows the key, the search goes
// on to a later occurrence and then to the default: "abc" gives 7, but "abc" followed by 3 gives
// 3. Where number characters follow that do not form a number, such as "1e" or a lone sign, the
// scanner throws, and the file reader can turn to the full parse.
TEST(TallyScanners, NumberField) {
    EXPECT_EQ(_num_field(R"("k": 12)", "k"), 12.0);
    EXPECT_EQ(_num_field(R"("k": -1.5E2)", "k"), -150.0);
    EXPECT_EQ(_num_field(R"("k": .5)", "k"), 0.5);
    EXPECT_EQ(_num_field(R"("k": abc)", "k", 7.0), 7.0);
    EXPECT_EQ(_num_field(R"("k": abc, "k": 3)", "k", 7.0), 3.0);
    EXPECT_EQ(_num_field("", "k"), 0.0);
    for (const char* bad :
         {R"("k": -inf)", R"("k": 1.2.3)", R"("k": 1e)", R"("k": +)", R"("k": e5)"}) {
        EXPECT_THROW(_num_field(bad, "k"), support::ValueError) << bad;
    }
}

TEST(TallyRecords, FromTrajectoryTakesTheTotalUsage) {
    models::Trajectory trajectory{
        .agent = "harrow",
        .model = "openai/gpt-5",
        .session_id = "s",
        .created_at = "t0",
        .usage = {.input_tokens = 10, .cache_write_tokens = 2, .cost_usd = 1.0},
        .duration_ms = 77,
        .completed_at = "t1",
        .usage_limited = true};
    // Only the sub-agent has output tokens, so the 4 in the record must come from it. The other
    // sums are 10 + 1 input tokens and 1.0 + 0.5 cost.
    trajectory.sub_agents.push_back(
        models::Trajectory{.agent = "harrow",
                           .model = "m",
                           .session_id = "s2",
                           .created_at = "t",
                           .usage = {.input_tokens = 1, .output_tokens = 4, .cost_usd = 0.5}});

    BriskTally record = BriskTally::from_trajectory(trajectory);
    EXPECT_EQ(record, (BriskTally{.agent = "harrow",
                                  .model = "openai/gpt-5",
                                  .session_id = "s",
                                  .created_at = "t0",
                                  .completed_at = "t1",
                                  .usage_limited = true,
                                  .duration_ms = 77,
                                  .cost_usd = 1.5,
                                  .input_tokens = 11,
                                  .output_tokens = 4,
                                  .cache_write_tokens = 2}));
    // The path is tidied as text: the leading "./", the doubled slash and the trailing slash go,
    // and it stays relative.
    EXPECT_EQ(BriskTally::from_trajectory(trajectory, "./runs//a/trajectory.json/").path,
              "runs/a/trajectory.json");
}

// ------------------------------------------------------------------------------------------------
// Directory walks

class TallyDirectoryTest : public ::testing::Test {
protected:
    // The relative path doubles as the session id. Tests give each file a different power of two
    // as its cost, so a total tells exactly which files were counted.
    void trajectory_at(const std::string& rel, double cost) {
        models::Trajectory trajectory{.agent = "codex",
                                      .model = "gpt-5",
                                      .session_id = rel,
                                      .created_at = "t",
                                      .usage = {.input_tokens = 1, .cost_usd = cost}};
        write_file(dir_ / rel, trajectory.to_json());
    }
    // The records' paths below the directory, in the order they came.
    std::vector<std::string> walk(const IterOptions& options = {}, int limit = -1) {
        std::vector<std::string> paths;
        // The callback's answer steers the walk: true goes on, false stops. A negative limit never
        // stops; with a limit of 2 the first record gives 1 < 2 and goes on, the second gives 2 <
        // 2 and ends it.
        BriskTally::iter_directory(
            dir_.path(),
            [&](BriskTally& record) {
                paths.push_back(fs::path(*record.path).lexically_relative(dir_.path()).string());
                return limit < 0 || static_cast<int>(paths.size()) < limit;
            },
            options);
        return paths;
    }
    TempDir dir_;
};

TEST_F(TallyDirectoryTest, DefaultPatternsFindBothLayoutsEachFileOnce) {
    trajectory_at("trajectory.json", 1);
    trajectory_at("sessions/a/trajectory.json", 2);
    trajectory_at("sessions/b/deep/trajectory.json", 4);
    trajectory_at("x.traj.json", 8);
    trajectory_at("sessions/c/run.traj.json", 16);
    trajectory_at("sessions/c/run.json", 32);                 // matches neither pattern
    fs::create_directories(dir_ / "folder.traj.json/inner");  // a folder, not a file
    write_file(dir_ / "sessions/d/trajectory.json", "");      // empty: dropped
    write_file(dir_ / "sessions/e/trajectory.json", R"({"hello": "world"})");

    // All matches of the first default pattern come before those of the second. Within one pattern
    // a folder's own files come before its subfolders, so "trajectory.json" precedes "sessions/"
    // although it sorts after it by name.
    std::vector<std::string> paths = walk();
    EXPECT_THAT(paths, ::testing::ElementsAre("trajectory.json", "sessions/a/trajectory.json",
                                              "sessions/b/deep/trajectory.json", "x.traj.json",
                                              "sessions/c/run.traj.json"));
    // 1 + 2 + 4 + 8 + 16; the 32 of run.json must be missing.
    EXPECT_EQ(BriskTally::directory_total_cost(dir_.path()), 31.0);

    // The first pattern that matches a file reports it; all its records come first.
    IterOptions overlapping{.patterns = {"**/*.json", "**/trajectory.json"}};
    EXPECT_THAT(
        walk(overlapping),
        ::testing::ElementsAre("trajectory.json", "x.traj.json", "sessions/a/trajectory.json",
                               "sessions/b/deep/trajectory.json", "sessions/c/run.json",
                               "sessions/c/run.traj.json"));
    // The default order reversed: the same five files, with the two groups swapped.
    IterOptions traj_first{.patterns = {"**/*.traj.json", "**/trajectory.json"}};
    EXPECT_THAT(
        walk(traj_first),
        ::testing::ElementsAre("x.traj.json", "sessions/c/run.traj.json", "trajectory.json",
                               "sessions/a/trajectory.json", "sessions/b/deep/trajectory.json"));
    // Without "**" the depth is fixed: "?" stands for one character of one folder name, so
    // "sessions/b/deep" is out of reach, and "*.traj.json" finds only the file at the top.
    IterOptions one_level{.patterns = {"sessions/?/trajectory.json", "*.traj.json"}};
    EXPECT_THAT(walk(one_level),
                ::testing::ElementsAre("sessions/a/trajectory.json", "x.traj.json"));

    EXPECT_THAT(walk({}, 2), ::testing::SizeIs(2));  // a stop ends the walk
}

TEST_F(TallyDirectoryTest, PatternsMatchCharactersNotBytes) {
    trajectory_at("runs/\xC3\xA9/trajectory.json", 1);  // one two-byte character
    trajectory_at("runs/ab/trajectory.json", 2);        // two characters
    trajectory_at("runs/\xFFz/trajectory.json", 4);     // not UTF-8: matched byte by byte
    trajectory_at("runs/x/\xC3\xA9.traj.json", 8);

    auto cost_of = [this](std::vector<std::string> patterns) {
        return BriskTally::directory_total_cost(dir_.path(), {.patterns = std::move(patterns)});
    };
    EXPECT_EQ(cost_of({"runs/?/trajectory.json"}), 1.0);
    // The pattern is written as two literals because a question mark pair followed by a slash is a
    // trigraph, which some language modes turn into a backslash. Two characters match both "ab"
    // and the name that is not UTF-8, giving 2 + 4.
    EXPECT_EQ(cost_of({"runs/?"
                       "?/trajectory.json"}),
              6.0);
    EXPECT_EQ(cost_of({"runs/?z/trajectory.json"}), 4.0);
    // The negated set shuts out only the folder "ab", leaving 1 + 4 + 8.
    EXPECT_EQ(cost_of({"runs/[!a]*/*.json"}), 13.0);
    // The wildcard has to match the file's own name: the folder with the same first character
    // holds a file called trajectory.json, which does not fit.
    EXPECT_EQ(cost_of({"**/\xC3\xA9*"}), 8.0);
    EXPECT_EQ(cost_of({"**/?.traj.json"}), 8.0);
}

// The four costs add up to 15, and each expected value is 15 less the skipped files. "archive"
// removes 4 + 8, and "old" only the 4 nested below it. The file name counts as a component too, so
// "trajectory.json" removes 1 + 2. "arch" and "session" are mere beginnings of names and remove
// nothing.
TEST_F(TallyDirectoryTest, SkipPartsCompareWholeComponentsBelowTheDirectory) {
    trajectory_at("trajectory.json", 1);
    trajectory_at("sessions/a/trajectory.json", 2);
    trajectory_at("archive/old/deep/x.traj.json", 4);
    trajectory_at("archive/y.traj.json", 8);

    auto cost_skipping = [this](std::vector<std::string> parts) {
        return BriskTally::directory_total_cost(dir_.path(), {.skip_parts = std::move(parts)});
    };
    EXPECT_EQ(cost_skipping({"archive"}), 3.0);
    EXPECT_EQ(cost_skipping({"old"}), 11.0);
    EXPECT_EQ(cost_skipping({"trajectory.json"}), 12.0);
    EXPECT_EQ(cost_skipping({"arch", "session"}), 15.0);
    // The walked directory's own name and those above it are not compared; otherwise a tree kept
    // under a skipped name would come out empty.
    std::string own_name = fs::path(dir_.path()).filename().string();
    EXPECT_EQ(cost_skipping({own_name, "tmp"}), 15.0);
}

// Nothing here may throw: a missing root, an empty one, a plain file given as the root and a tree
// whose only match is a JSON list all cost 0.
TEST_F(TallyDirectoryTest, MissingEmptyOrUnreadableDirectoriesCostNothing) {
    EXPECT_EQ(BriskTally::directory_total_cost(dir_ / "missing"), 0.0);
    EXPECT_EQ(BriskTally::directory_total_cost(dir_.path()), 0.0);
    write_file(dir_ / "plain.traj.json", "");
    EXPECT_EQ(BriskTally::directory_total_cost(dir_ / "plain.traj.json"), 0.0);
    write_file(dir_ / "s/trajectory.json", "[]");
    EXPECT_EQ(BriskTally::directory_total_cost(dir_.path()), 0.0);
}

TEST_F(TallyDirectoryTest, OneBadFileNeverAbortsTheWalk) {
    trajectory_at("sessions/a/trajectory.json", 1);
    // Only the sign of "-x" can be read as a number and the text is not valid JSON, so both
    // readings fail. The file sits between two good ones by name, and the total of 1 + 2 needs the
    // walk to carry on past it.
    write_file(
        dir_ / "sessions/b/trajectory.json",
        HEADER + "  \"total_usage\": {\n    \"cost_usd\": -x\n  },\n  \"duration_ms\": 1\n}");
    trajectory_at("sessions/c/trajectory.json", 2);
    // Starts at a value no sum here can give, so a total that was never assigned is noticed.
    double total = -1;
    ASSERT_NO_THROW(total = BriskTally::directory_total_cost(dir_.path()));
    EXPECT_EQ(total, 3.0);
}

TEST_F(TallyDirectoryTest, HostileFilesAreDroppedAndTheGoodOnesCounted) {
    // One line, so the head-and-tail reading misses and the full parse decides.
    const auto compact = [](const std::string& session, const std::string& extra) {
        return R"({"agent": "a", "model": "m", "session_id": ")" + session +
               R"(", "created_at": "t")" + extra + "}";
    };
    // One level more than the parser's limit, taken from the constant so that the test follows if
    // the limit changes.
    const std::size_t too_deep = support::MAX_JSON_DEPTH + 1;
    std::string deep_sub_agents;
    // Each round opens two levels, a list and an object, so half as many rounds are enough. The
    // outer object adds one more, which takes the nesting past the limit even when the halving
    // rounds down.
    for (std::size_t i = 0; i < too_deep / 2; ++i) {
        deep_sub_agents +=
            R"(, "sub_agents": [{"agent": "a", "model": "m", "session_id": "x", "created_at": "t")";
    }
    for (std::size_t i = 0; i < too_deep / 2; ++i) {
        deep_sub_agents += "}]";
    }
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // One below the largest 64-bit value: a single count fits, but adding two of them would
    // overflow.
    const std::string near_max = std::to_string(max - 1);
    // Each pair is a session id and the JSON placed after the common fields. The id doubles as the
    // case name, so the surviving records say which cases were kept. 1e19 and the twenty-digit
    // count are both above the 64-bit limit of about 9.2e18.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"good", R"(, "usage": {"input_tokens": 7, "cost_usd": 0.5})"},
        {"deep metadata",
         R"(, "metadata": {"m": )" + std::string(too_deep, '[') + std::string(too_deep, ']') + "}"},
        {"deep sub-agents", deep_sub_agents},
        {"tokens 1e19", R"(, "usage": {"input_tokens": 1e19})"},
        {"tokens beyond 64 bits", R"(, "usage": {"output_tokens": 99999999999999999999})"},
        {"duration infinite", R"(, "duration_ms": Infinity)"},
        // Counts that fit, whose sum over the sub-agents does not: kept, held at the limit.
        {"sums saturate", R"(, "usage": {"input_tokens": )" + near_max + R"(, "output_tokens": )" +
                              near_max +
                              R"(}, "sub_agents": [{"agent": "a", "model": "m", "session_id": "y",
                                 "created_at": "t", "usage": {"input_tokens": )" +
                              near_max + "}}]"},
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        write_file(dir_ / ("s" + std::to_string(i) + "/trajectory.json"),
                   compact(files[i].first, files[i].second));
    }
    std::vector<BriskTally> records;
    BriskTally::iter_directory(dir_.path(), [&](BriskTally& record) {
        records.push_back(record);
        return true;
    });
    ASSERT_EQ(records.size(), 2u);
    // Sorting by session id makes the checks below independent of the order of the walk.
    std::sort(records.begin(), records.end(),
              [](const BriskTally& a, const BriskTally& b) { return a.session_id < b.session_id; });
    EXPECT_EQ(records[0].session_id, "good");
    EXPECT_EQ(records[0].input_tokens, 7);
    EXPECT_EQ(records[1].session_id, "sums saturate");
    // Parent and sub-agent each hold max - 1, so their sum is held at max instead of wrapping to a
    // negative number. Output tokens come from the parent alone and stay exact, while adding the
    // two counts for the total is capped once more.
    EXPECT_EQ(records[1].input_tokens, max);
    EXPECT_EQ(records[1].output_tokens, max - 1);
    EXPECT_EQ(records[1].total_tokens(), max);
    EXPECT_EQ(BriskTally::directory_total_cost(dir_.path()), 0.5);
}

// The directory is empty, so the refusal cannot depend on some file having matched first.
TEST_F(TallyDirectoryTest, AbsolutePatternsAreRefused) {
    EXPECT_THROW(BriskTally::directory_total_cost(dir_.path(), {.patterns = {"/etc/*.json"}}),
                 support::ValueError);
}

}  // namespace
