#include "support/logging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/errors.hpp"

namespace quillmere::support {
namespace {

struct FormatCase {
    std::string format;
    std::vector<FormatArg> args;
    std::string expected;
};

TEST(PercentFormatTest, MatchesPythonPercentOperator) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<FormatCase> cases = {
        {"plain text", {}, "plain text"},
        {"100%%", {}, "100%"},
        {"%%%s", {1}, "%1"},
        {"%s and %s", {"a", std::string("b")}, "a and b"},
        {"%s|%s|%s", {true, false, 42}, "True|False|42"},
        {"%r", {"it's"}, "\"it's\""},
        {"%r %r", {"x", 7}, "'x' 7"},
        {"%r", {true}, "True"},
        {"%a", {"\xc3\xa9"}, "'\\xe9'"},
        {"%d %i %u", {5, -7, 7}, "5 -7 7"},
        {"%d", {-2.7}, "-2"},
        {"%d", {1e30}, "1000000000000000019884624838656"},
        {"%d %i", {true, false}, "1 0"},
        {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {"%.3d", {5}, "005"},
        {"%+05d", {3}, "+0003"},
        {"% d", {5}, " 5"},
        {"%-5d|", {3}, "3    |"},
        {"%-05d|", {3}, "3    |"},
        {"%*d", {5, 3}, "    3"},
        {"%-*d|", {-5, 3}, "3    |"},
        {"%ld", {12}, "12"},
        {"%x %X %o", {255, 255, 8}, "ff FF 10"},
        {"%#x %#o", {-255, 8}, "-0xff 0o10"},
        {"%#5x|%05x", {255, -255}, " 0xff|-00ff"},
        {"%x", {true}, "1"},
        {"%f", {1.5}, "1.500000"},
        {"%.2f", {3.14159}, "3.14"},
        {"%.0f", {2.5}, "2"},
        {"%.1f", {0.05}, "0.1"},
        {"%.*f", {2, 1.0}, "1.00"},
        {"%010.3f", {-3.14159}, "-00003.142"},
        {"%-+5.2f|", {1.5}, "+1.50|"},
        {"%#.0f", {3.0}, "3."},
        {"%f", {2}, "2.000000"},
        {"%f %F", {inf, inf}, "inf INF"},
        {"%05f", {inf}, "00inf"},
        {"%f", {-nan}, "nan"},
        {"%e %G %g", {12345.678, 1e-10, 1e-5}, "1.234568e+04 1E-10 1e-05"},
        {"%s %s %s", {1e16, 1e-5, 0.1}, "1e+16 1e-05 0.1"},
        {"%s %s %s", {-0.0, 2.0, 1234567.125}, "-0.0 2.0 1234567.125"},
        {"%s", {123456789012345678.0}, "1.2345678901234568e+17"},
        {"%s %s", {0.0001, 1e15}, "0.0001 1000000000000000.0"},
        {"%.2s|%5s|%-3s|%05s",
         {"h\xc3\xa9llo", "\xc3\xa9", "a", "b"},
         "h\xc3\xa9|    \xc3\xa9|a  |    b"},
        {"%.0s|", {"abc"}, "|"},
        {"%c%c", {233, "x"}, "\xc3\xa9x"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(percent_format(c.format, c.args), c.expected) << c.format;
    }
}

TEST(PercentFormatTest, ErrorsMatchPython) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct ErrorCase {
        std::string format;
        std::vector<FormatArg> args;
        std::string described;
    };
    std::vector<ErrorCase> cases = {
        {"%s %s", {1}, "TypeError: not enough arguments for format string"},
        {"%s", {}, "TypeError: not enough arguments for format string"},
        {"%s", {1, 2}, "TypeError: not all arguments converted during string formatting"},
        {"abc", {1}, "TypeError: not all arguments converted during string formatting"},
        {"%d", {"a"}, "TypeError: %d format: a real number is required, not str"},
        {"%i", {"a"}, "TypeError: %i format: a real number is required, not str"},
        {"%x", {1.5}, "TypeError: %x format: an integer is required, not float"},
        {"%x", {"a"}, "TypeError: %x format: an integer is required, not str"},
        {"%f", {"a"}, "TypeError: must be real number, not str"},
        {"%c", {"ab"}, "TypeError: %c requires int or char"},
        {"%c", {0x110000}, "OverflowError: %c arg not in range(0x110000)"},
        {"%d", {nan}, "ValueError: cannot convert float NaN to integer"},
        {"%d", {inf}, "OverflowError: cannot convert float infinity to integer"},
        {"abc %", {1}, "ValueError: incomplete format"},
        {"%5.", {1}, "ValueError: incomplete format"},
        {"%q", {1}, "ValueError: unsupported format character 'q' (0x71) at index 1"},
        {"\xc3\xa9%q", {1}, "ValueError: unsupported format character 'q' (0x71) at index 2"},
        {"%5%|", {1}, "ValueError: unsupported format character '%' (0x25) at index 2"},
        {"%5%", {}, "TypeError: not enough arguments for format string"},
        {"%(a)s", {1}, "TypeError: format requires a mapping"},
        {"%*d", {"a", 1}, "TypeError: * wants int"},
    };
    for (const ErrorCase& c : cases) {
        try {
            std::string text = percent_format(c.format, c.args);
            ADD_FAILURE() << c.format << " gave " << text;
        } catch (const PyError& error) {
            EXPECT_EQ(describe(error), c.described) << c.format;
        }
    }
}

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
        inner_messages = inner.messages();
    }
    logger.warning("after");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(inner_messages.size(), 200u);
    std::vector<LogRecord> records = outer.records();
    ASSERT_EQ(records.size(), 202u);
    EXPECT_EQ(records.front().message, "before 1");
    EXPECT_EQ(records.front().level, LogLevel::debug);
    EXPECT_EQ(records.front().logger, "quillmere.test.capture");
    EXPECT_EQ(records.back().message, "after");
    EXPECT_EQ(outer.messages(LogLevel::warning), std::vector<std::string>{"after"});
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
