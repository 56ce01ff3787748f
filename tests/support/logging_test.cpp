/*
 * Checks the logger by what reaches standard error and what reaches the captures held in scope.
 * The log level is shared by the whole process, so the fixture puts it back after each test that
 * uses it. A record passes two separate outlets: the threshold decides only about standard error,
 * while a living capture takes records below it too. Threads are used to show that captures and
 * the lookup of loggers by name hold up under concurrent calls.
 */
#include "support/logging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/errors.hpp"

namespace quillmere::support {
namespace {

// Restores the process-wide threshold whatever a test sets.
class LoggerTest : public testing::Test {
protected:
    void TearDown() override { set_log_level(LogLevel::info); }
};

TEST_F(LoggerTest, WritesLevelNameAndMessageAboveThreshold) {
    const Logger& logger = get_logger("quillmere.test.sink");
    testing::internal::CaptureStderr();
    logger.debug("hidden %s", "debug");
    logger.info("%s took %.2f s", "scan", 1.5);
    logger.warning("100%");  // no arguments: the text is the message as it is
    set_log_level(LogLevel::error);
    logger.warning("dropped");
    // The %r conversion quotes a string as Python's repr does, so x is written as 'x'.
    logger.error("failed: %r", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "INFO:quillmere.test.sink:scan took 1.50 s\n"
              "WARNING:quillmere.test.sink:100%\n"
              "ERROR:quillmere.test.sink:failed: 'x'\n");
}

TEST_F(LoggerTest, CapturesSeeEveryRecordOfEveryThreadWhileAlive) {
    const Logger& logger = get_logger("quillmere.test.capture");
    set_log_level(LogLevel::error);  // below the threshold still reaches captures
    testing::internal::CaptureStderr();
    LogCapture outer;
    logger.debug("before %d", 1);
    std::vector<std::string> inner_messages;
    {
        // Captures nest: records made while this one lives go to it and to the outer one.
        LogCapture inner;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&logger, i] {
                for (int j = 0; j < 50; ++j) {
                    logger.info("thread %d line %d", i, j);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // The messages are taken out while the capture exists, and after the joins, so that all 4
        // * 50 = 200 are in.
        inner_messages = inner.messages();
    }
    logger.warning("after");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(inner_messages.size(), 200u);
    std::vector<LogRecord> records = outer.records();
    // One record before the threads, 200 from them and one after make 202.
    ASSERT_EQ(records.size(), 202u);
    EXPECT_EQ(records.front().message, "before 1");
    EXPECT_EQ(records.front().level, LogLevel::debug);
    EXPECT_EQ(records.front().logger, "quillmere.test.capture");
    EXPECT_EQ(records.back().message, "after");
    EXPECT_EQ(outer.messages(LogLevel::warning), std::vector<std::string>{"after"});
    // The filter matches one level exactly: "at least info" would also count the warning and give
    // 201.
    EXPECT_EQ(outer.messages(LogLevel::info).size(), 200u);

    outer.clear();
    EXPECT_TRUE(outer.records().empty());
    logger.error("again");
    EXPECT_EQ(outer.messages(), std::vector<std::string>{"again"});
}

TEST_F(LoggerTest, OneLoggerPerName) {
    std::vector<const Logger*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes its own element of a vector that is never resized, so no lock is
        // needed.
        threads.emplace_back([&seen, i] { seen[i] = &get_logger("quillmere.test.same"); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const Logger* logger : seen) {
        EXPECT_EQ(logger, seen.front());
    }
    EXPECT_EQ(seen.front()->name(), "quillmere.test.same");
    EXPECT_NE(&get_logger("quillmere.test.other"), seen.front());
}

TEST(LevelNameTest, PythonNames) {
    EXPECT_EQ(level_name(LogLevel::debug), "DEBUG");
    EXPECT_EQ(level_name(LogLevel::info), "INFO");
    EXPECT_EQ(level_name(LogLevel::warning), "WARNING");
    EXPECT_EQ(level_name(LogLevel::error), "ERROR");
}

}  // namespace
}  // namespace quillmere::support
