/*
 * Checks how token prices are found, turned into a cost, listed and edited, with a user's
 * configuration laid over a shipped table. Tests on the fixture redirect HOME and XDG_CONFIG_HOME
 * to a temporary folder, put a configuration there when they need one, call the pricing functions
 * and look at the result or the saved file. The PricingTables tests bypass that configuration:
 * they hand in-memory tables to the lookup helpers or load table files directly. Environment
 * variables belong to the whole process, so the fixture saves them first and restores them
 * afterwards.
 */
#include "tern/pricing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "tern/config.hpp"
#include "tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pricing = quillmere::tern::pricing;
namespace support = quillmere::support;
using support::Json;

using quillmere::test::TempDir;

// Creates the parent folder first, since a stream does not create missing folders. The stream is a
// temporary that closes at the end of its statement, so the bytes are written out before the
// caller reads the file. Binary mode keeps deliberately malformed bytes as given.
void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Points the user configuration at a temporary folder for each test.
class UserConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old values must be saved before they are overwritten, or TearDown would restore the
        // temporary paths.
        save_env("HOME", saved_home_);
        save_env("XDG_CONFIG_HOME", saved_xdg_);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_.path() + "/config").c_str(), 1);
    }
    void TearDown() override {
        restore_env("HOME", saved_home_);
        restore_env("XDG_CONFIG_HOME", saved_xdg_);
    }

    // Asks the pricing code's own configuration module for the path, so the tests read and write
    // the file that the code under test uses. It is only right after SetUp has changed the
    // environment.
    std::string config_path() const { return quillmere::tern::config::user_config_path(); }
    void write_config(const Json& config) const {
        write_file(config_path(), support::dumps(config, {.indent = 2}));
    }
    Json read_config() const { return support::load_file(config_path()); }

private:
    static void save_env(const char* name, std::optional<std::string>& slot) {
        // The value is copied because the pointer from getenv may stop being valid once setenv is
        // called. An unset variable is kept as nullopt, so that it is later unset again and not
        // left as an empty string.
        const char* value = std::getenv(name);
        slot = value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore_env(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            ::setenv(name, slot->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // As a member, the folder is created before SetUp and destroyed after TearDown, so the
    // environment no longer points at it by then.
    TempDir home_;
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_xdg_;
};

using PricingTest = UserConfigTest;

// The shipped file prices gpt-5.5 under codex at 5.0 / 0.5 / 30.0 per million tokens.
TEST_F(PricingTest, CostOfShippedPairWithoutUserEntry) {
    quillmere::tern::models::UsageStats usage{
        .input_tokens = 1000, .output_tokens = 500, .cache_read_tokens = 2000};
    // 1000 input tokens at 5.0, 2000 cached at 0.5 and 500 output at 30.0 give 5000 + 1000 + 15000
    // = 21000, and divided by a million that is 0.021. Cached reads are priced on their own and
    // are not subtracted from the input tokens.
    EXPECT_EQ(pricing::compute_cost("codex", "gpt-5.5", usage), 0.021);

    // Cache writes and the usage's own cost never change the price.
    usage.cache_write_tokens = 1000000;
    usage.cost_usd = 99.0;
    EXPECT_EQ(pricing::compute_cost("codex", "gpt-5.5", usage), 0.021);
    EXPECT_EQ(usage.cost_usd, 99.0);
}

TEST_F(PricingTest, UserFieldReplacesOnlyThatShippedField) {
    write_config({{"pricing", {{"codex", {{"gpt-5.5", {{"output", 20}}}}}}}});
    Json rates = pricing::get_pricing("Codex", "gpt-5.5");  // the agent is put in canonical form
    // The user's integer 20 comes back as the real number 20.0. Comparing text makes that visible,
    // and it also fixes the order of the keys.
    EXPECT_EQ(support::dumps(rates), R"({"input": 5.0, "cached_input": 0.5, "output": 20.0})");
}

TEST_F(PricingTest, PairsPricedNowhereOrOnlyByTheUser) {
    // An unknown model or agent is not an error: the rates are an empty object and the cost is
    // zero.
    EXPECT_EQ(pricing::get_pricing("codex", "no-such-model"), Json::object());
    EXPECT_EQ(pricing::get_pricing("nobody", "gpt-5.5"), Json::object());
    EXPECT_EQ(pricing::compute_cost("codex", "no-such-model", {.input_tokens = 5000}), 0.0);

    write_config({{"pricing", {{"harrow", {{"acme/tiny", {{"input", 2}}}}}}}});
    EXPECT_EQ(support::dumps(pricing::get_pricing("harrow", "acme/tiny")), R"({"input": 2.0})");
    // Half a million input tokens at 2 per million cost 1.0. The million output tokens add
    // nothing, because this pair has no output rate.
    EXPECT_EQ(pricing::compute_cost("harrow", "acme/tiny",
                                    {.input_tokens = 500000, .output_tokens = 1000000}),
              1.0);
}

TEST_F(PricingTest, OnlyNumbersArePricedBooleansCountAsOneOrZero) {
    write_config(
        {{"pricing",
          {{"codex",
            {{"gpt-5.5",
              {{"output", "20"}, {"input", true}, {"cached_input", nullptr}, {"note", 3}}}}}}}});
    // The text and null replace the shipped values and are then left out; "note" is no rate.
    EXPECT_EQ(support::dumps(pricing::get_pricing("codex", "gpt-5.5")), R"({"input": 1.0})");
}

TEST_F(PricingTest, UserConfigWithoutAPricingMappingReadsAsEmpty) {
    write_config({{"pricing", "none"}, {"models", Json::object()}});
    EXPECT_EQ(pricing::_user_pricing(), Json::object());
    // The unusable user value is ignored and the three shipped rates remain.
    EXPECT_EQ(pricing::get_pricing("codex", "gpt-5.5").size(), 3u);
}

TEST(PricingTables, AgentTablesSkipMetadata) {
    Json table = {
        {"_comment", "where the prices come from"}, {"codex", {{"m", {{"input", 1}}}}}, {"odd", 3}};
    // Only entries whose value is a mapping count as agents, so the text and the number are
    // dropped. The rate stays the integer 1, since this step selects tables without converting
    // numbers.
    EXPECT_EQ(support::dumps(pricing::_agent_tables(table)), R"({"codex": {"m": {"input": 1}}})");
    EXPECT_EQ(pricing::detail::rates_of(table, Json::object(), "_comment", "m"), Json::object());
}

TEST(PricingTables, ShippedEntryMustBeAMappingUserEntryMayNot) {
    Json baked = {{"codex", {{"bad", 5}, {"good", {{"input", 1}}}}}};
    Json user = {{"codex", {{"good", "cheap"}}}};
    // A shipped entry that is not a mapping throws, both when it is looked up and when the whole
    // table is described. A user entry such as "cheap" is passed over and the shipped rates stand.
    EXPECT_THROW(pricing::detail::rates_of(baked, Json::object(), "codex", "bad"),
                 support::TypeError);
    EXPECT_THROW(pricing::detail::describe(baked, Json::object()), support::TypeError);
    EXPECT_EQ(support::dumps(pricing::detail::rates_of(baked, user, "codex", "good")),
              R"({"input": 1.0})");
}

TEST(PricingTables, ShippedFileIsLoadedAndSharedAcrossThreads) {
    // The vector has its full size before the threads start and each thread writes only its own
    // slot, so no lock is needed here. The slots are read only after the joins.
    std::vector<const Json*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&seen, i] { seen[i] = &pricing::_baked_pricing(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const Json* table : seen) {
        // Equal addresses show that the threads received one shared table and not equal copies.
        EXPECT_EQ(table, seen[0]);
    }
    const Json& table = *seen[0];
    ASSERT_TRUE(table.is_object());
    EXPECT_TRUE(table.at("_comment").is_string());
    EXPECT_TRUE(table.at("codex").contains("gpt-5.1-codex"));
    EXPECT_TRUE(table.at("harrow").contains("anthropic/claude-sonnet-4-5"));
}

TEST(PricingTables, MissingFileWarnsOnceAndIsNotReadAgain) {
    TempDir dir;
    std::string path = dir.path() + "/pricing.json";
    pricing::detail::OnceTable table(path);
    // The capture has to exist before the first get(), which is the call that logs the warning.
    support::LogCapture capture;

    // The first read fails, and the empty result is kept for good. That is why the second get()
    // neither sees the new file nor warns again.
    EXPECT_EQ(table.get(), Json::object());
    write_file(path, R"({"codex": {}})");  // appears too late: the empty table stays
    EXPECT_EQ(table.get(), Json::object());
    EXPECT_THAT(capture.messages(support::LogLevel::warning),
                ::testing::ElementsAre("Could not read baked pricing at " + path));
}

TEST(PricingTables, BrokenFilesReadAsEmptyButUndecodableTextIsRetried) {
    TempDir dir;
    // A byte-order mark is refused as Python's reader refuses it, and so is a table nested
    // deeper than a document may be.
    const std::string deep = std::string(support::MAX_JSON_DEPTH + 1, '[') +
                             std::string(support::MAX_JSON_DEPTH + 1, ']');
    // The cases are bad syntax, a top-level list instead of an object, a leading byte-order mark,
    // and nesting past the limit. Each one gives an empty table and a single warning.
    for (const std::string& text : {std::string("{not json"), std::string("[1, 2]"),
                                    std::string("\xEF\xBB\xBF{\"codex\": {\"m\": {\"input\": 1}}}"),
                                    R"({"codex": )" + deep + "}"}) {
        std::string path = dir.path() + "/broken.json";
        write_file(path, text);
        // A new OnceTable for each text is essential, since one that has already been read would
        // return its stored empty table.
        pricing::detail::OnceTable table(path);
        support::LogCapture capture;
        EXPECT_EQ(table.get(), Json::object()) << text;
        EXPECT_EQ(capture.messages(support::LogLevel::warning).size(), 1u) << text;
    }

    std::string path = dir.path() + "/latin1.json";
    // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text cannot
    // be decoded.
    write_file(path, "{\"codex\": {\"caf\xE9\": {}}}");
    pricing::detail::OnceTable table(path);
    // Undecodable bytes throw, and nothing is stored. The next get() therefore reads the file
    // again and finds the corrected content, unlike the cases above.
    EXPECT_THROW(table.get(), support::UnicodeDecodeError);
    write_file(path, R"({"codex": {"m": {"input": 1}}})");
    EXPECT_EQ(table.get().at("codex").at("m").at("input"), 1);
}

TEST_F(PricingTest, SetMergesRatesIntoTheUserEntryAndKeepsOtherSettings) {
    write_config({{"models", {{"codex", {{"fast", "gpt-5-nano"}}}}},
                  {"pricing", {{"codex", {{"gpt-5", {{"input", 3.0}}}}}}}});
    pricing::set_user_pricing("codex", "gpt-5", {{"output", 20}});
    // The second call changes input from 3.0 to 2.0 and leaves the output of the first call alone.
    // A null rate is skipped, and an unknown key is ignored even though its value is text.
    pricing::set_user_pricing("codex", "gpt-5",
                              {{"cached_input", nullptr}, {"bogus", "x"}, {"input", 2}});

    Json expected = {{"models", {{"codex", {{"fast", "gpt-5-nano"}}}}},
                     {"pricing", {{"codex", {{"gpt-5", {{"input", 2.0}, {"output", 20.0}}}}}}}};
    // Comparing as text also tells 2 from 2.0 and notices a changed key order, which comparing the
    // values could let pass.
    EXPECT_EQ(support::dumps(read_config()), support::dumps(expected));
    // Rates are stored as real numbers.
    EXPECT_THAT(support::read_text(config_path()), ::testing::HasSubstr("\"output\": 20.0"));
}

TEST_F(PricingTest, SetWithNoUsableRateSavesAnEmptyEntryStillListedAsShipped) {
    pricing::set_user_pricing("codex", "gpt-5.5", {{"input", nullptr}, {"other", 1}});
    EXPECT_EQ(support::dumps(read_config()), R"({"pricing": {"codex": {"gpt-5.5": {}}}})");

    bool found = false;
    for (const Json& row : pricing::describe_pricing()) {
        if (row["agent"] == "codex" && row["model"] == "gpt-5.5") {
            found = true;
            // An empty user entry supplies no rate, so the row keeps the shipped values and its
            // source remains "baked".
            EXPECT_EQ(row["source"], "baked");
            EXPECT_EQ(row["output"], 30.0);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(PricingTest, SetRefusesBadRatesAndBadLevelsWithoutWriting) {
    struct Case {
        Json config;
        Json rates;
    };
    // The first two cases have unusable rates; text such as "3" is refused, not parsed. In the
    // other three a level of the stored configuration (pricing, agent or model) is not a mapping,
    // and it must not be replaced silently.
    const Case cases[] = {
        {{{"pricing", Json::object()}}, {{"input", "3"}}},
        {{{"pricing", Json::object()}}, {{"output", Json::array()}}},
        {{{"pricing", "off"}}, {{"input", 1}}},
        {{{"pricing", {{"codex", 5}}}}, {{"input", 1}}},
        {{{"pricing", {{"codex", {{"gpt-5", "cheap"}}}}}}, {{"input", 1}}},
    };
    for (const Case& c : cases) {
        write_config(c.config);
        std::string before = support::read_text(config_path());
        EXPECT_THROW(pricing::set_user_pricing("codex", "gpt-5", c.rates), support::TypeError)
            << support::dumps(c.config) << " " << support::dumps(c.rates);
        // The file has to match its earlier text, so the checks must come before anything is
        // saved.
        EXPECT_EQ(support::read_text(config_path()), before);
    }
}

TEST_F(PricingTest, UnsetRemovesTheEntryAndEmptiedLevels) {
    write_config({{"theme", "dark"},
                  {"pricing",
                   {{"codex", {{"gpt-5", {{"input", 1.0}}}, {"gpt-5-mini", {{"input", 0.1}}}}},
                    {"harrow", {{"openai/gpt-5", {{"output", 2.0}}}}}}}});

    // Removing the first model leaves its sibling. Removing the sibling empties the agent, which
    // goes too, and removing the last agent's entry takes the pricing key with it. The unrelated
    // theme setting survives.
    EXPECT_TRUE(pricing::unset_user_pricing("codex", "gpt-5"));
    EXPECT_EQ(read_config()["pricing"]["codex"].size(), 1u);
    EXPECT_TRUE(pricing::unset_user_pricing("codex", "gpt-5-mini"));
    EXPECT_FALSE(read_config()["pricing"].contains("codex"));
    EXPECT_TRUE(pricing::unset_user_pricing("harrow", "openai/gpt-5"));
    EXPECT_EQ(support::dumps(read_config()), R"({"theme": "dark"})");
}

TEST_F(PricingTest, UnsetWithoutAnEntryWritesNothing) {
    EXPECT_FALSE(pricing::unset_user_pricing("codex", "gpt-5"));
    // A removal that finds nothing must not create the configuration file either.
    EXPECT_FALSE(fs::exists(config_path()));

    write_config({{"pricing", {{"codex", {{"gpt-5", {{"input", 1.0}}}}}}}});
    struct stat before {};
    // Fatal on failure, because two zeroed structures would have equal inode numbers and the
    // comparison below would pass for nothing.
    ASSERT_EQ(::stat(config_path().c_str(), &before), 0);
    EXPECT_FALSE(pricing::unset_user_pricing("codex", "gpt-5-mini"));
    EXPECT_FALSE(pricing::unset_user_pricing("harrow", "gpt-5"));
    struct stat after {};
    ASSERT_EQ(::stat(config_path().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // a save would have replaced the file

    write_config({{"pricing", {{"codex", Json::array({"gpt-5"})}}}});
    // A missing agent or model returns false, but an agent level that is a list instead of a
    // mapping is an error.
    EXPECT_THROW(pricing::unset_user_pricing("codex", "gpt-5"), support::TypeError);
}

TEST(PricingTables, DescribeListsEveryPairSortedWithValuesAsStored) {
    Json baked = {{"_comment", "note"},
                  {"zeta", {{"m", {{"input", 1}, {"output", 2.5}}}}},
                  {"codex",
                   {{"b", {{"input", 1.25}, {"cached_input", "0.1"}, {"output", 10}}},
                    {"a", {{"input", 1}}}}}};
    // Covers a user rate over a shipped pair, a pair known only to the user, and an empty entry
    // with no shipped counterpart. The "_comment" value is not a mapping and must not produce a
    // row.
    Json user = {{"_comment", 7},
                 {"codex", {{"b", {{"output", 12}}}, {"c", {{"input", 4.0}}}}},
                 {"harrow", {{"x/y", Json::object()}}}};
    Json rows = pricing::detail::describe(baked, user);

    std::vector<std::string> lines;
    for (const Json& row : rows) {
        lines.push_back(support::dumps(row));
    }
    // Rows are ordered by agent, then model, and absent rates are null. Values are shown
    // unconverted: 1 stays an integer, and the text "0.1" appears although a price lookup would
    // leave it out. For model "b" the user's 12 replaces 10, which makes its source "user", while
    // the empty "x/y" entry is labelled "baked".
    EXPECT_THAT(
        lines,
        ::testing::ElementsAre(
            R"({"agent": "codex", "model": "a", "input": 1, "cached_input": null, "output": null, "source": "baked"})",
            R"({"agent": "codex", "model": "b", "input": 1.25, "cached_input": "0.1", "output": 12, "source": "user"})",
            R"({"agent": "codex", "model": "c", "input": 4.0, "cached_input": null, "output": null, "source": "user"})",
            R"({"agent": "harrow", "model": "x/y", "input": null, "cached_input": null, "output": null, "source": "baked"})",
            R"({"agent": "zeta", "model": "m", "input": 1, "cached_input": null, "output": 2.5, "source": "baked"})"));
}

}  // namespace
