// Usage-limit messages: the minutes until the reset, on the named zone's wall clock.
#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tern/providers/keelson.hpp"
#include "tests/tern/providers/fake_program.hpp"

namespace quillmere::tern::providers::keelson {
namespace {

using test::DEC_17;
using test::LimitCase;
using test::utc;

TEST(KeelsonUsageLimit, MinutesUntilTheReset) {
    const std::string at_3pm = "You've hit your usage limit · resets 3pm (UTC)";
    const std::vector<LimitCase> cases = {
        {at_3pm, utc(DEC_17, 14, 10, 30), 54},
        {at_3pm, utc(DEC_17, 15, 0, 0), 1445},  // the reset moves to the next day
        {at_3pm, utc(DEC_17, 15, 0, 1), 1444},
        {"Limit reached, resets 12am (UTC)", utc(DEC_17, 23, 0), 65},  // midnight
        {"Limit reached, resets 12am (UTC)", utc(DEC_17, 0, 0), 1445},
        {"Limit reached, resets 12pm (UTC)", utc(DEC_17, 11, 0), 65},  // noon
        {"LIMIT reached;  RESETS 11 PM (utc)", utc(DEC_17, 22, 0), 65},
        // 19:00 UTC is 14:00 in New York in December.
        {"Usage limit reached, resets 3:30pm (US/Eastern)", utc(DEC_17, 19, 0), 95},
        // 00:30 UTC is 01:30 in Berlin on the night the clocks jump from 02:00 to 03:00: the
        // wall clock shows 90 minutes to go, though only 30 will pass.
        {"limit · resets 3am (Europe/Berlin)", utc(date::year(2026) / 3 / 29, 0, 30), 95},
        {"You're out of extra usage · resets 6pm (Europe/London)", utc(DEC_17, 17, 0), 65},
        {"You are out of   usage resets 6pm (UTC)", utc(DEC_17, 17, 0), std::nullopt},
        {"You're out of usage", utc(DEC_17, 17, 0), std::nullopt},
        {"limit reached", utc(DEC_17, 17, 0), std::nullopt},
        {"it resets 6pm (UTC)", utc(DEC_17, 17, 0), std::nullopt},
        {"", utc(DEC_17, 17, 0), std::nullopt},
        {"limit reached, resets soon", utc(DEC_17, 17, 0), 60},
        {"limit reached, resets at 3pm", utc(DEC_17, 17, 0), 60},
        {"limit reached, resets 15:00 (UTC)", utc(DEC_17, 17, 0), 60},
        {"the API rate limit resets daily", utc(DEC_17, 17, 0), 60},
        {"limit reached, resets 3pm (Mars/Olympus)", utc(DEC_17, 17, 0), 60},
        {"limit: resets 1pm (UTC), or resets 5pm (UTC)", utc(DEC_17, 12, 0), 65},  // first wins
        {"limit reached, resets \u0663pm (UTC)", utc(DEC_17, 14, 0), 65},          // Arabic-Indic 3
        // Times no clock shows and labels that are not plain zone keys: the default wait.
        {"limit reached, resets 13pm (UTC)", utc(DEC_17, 12, 0), 60},
        {"limit reached, resets 3:75pm (UTC)", utc(DEC_17, 12, 0), 60},
        {"limit reached, resets 3pm (../../etc/passwd)", utc(DEC_17, 12, 0), 60},
        {"limit reached, resets 3pm (/usr/share/zoneinfo/UTC)", utc(DEC_17, 12, 0), 60},
        {"limit reached, resets 3pm (Europe/./Berlin)", utc(DEC_17, 12, 0), 60},
        {"limit reached, resets 3pm (  )", utc(DEC_17, 12, 0), 60},
    };
    for (const LimitCase& c : cases) {
        EXPECT_EQ(detect_usage_limit(c.text, c.now), c.minutes) << c.text;
    }
}

TEST(KeelsonUsageLimit, ResetMinutesAloneAndOnTheSession) {
    EXPECT_EQ(_parse_reset_minutes("resets 3pm (UTC)", utc(DEC_17, 14, 0)), 65);
    EXPECT_EQ(_parse_reset_minutes("resets soon", utc(DEC_17, 14, 0)), std::nullopt);
    EXPECT_EQ(_parse_reset_minutes("resets 3pm (No/Such_Zone)", utc(DEC_17, 14, 0)), std::nullopt);
    // With the real clock every reset lies ahead: between 5 and 1445 minutes.
    const std::optional<int> now_wait = _parse_reset_minutes("resets 3pm (Asia/Tokyo)");
    ASSERT_TRUE(now_wait);
    EXPECT_GE(*now_wait, 5);
    EXPECT_LE(*now_wait, 1445);

    // The session reads only the turn's result text, whatever else the turn holds.
    KeelsonSession session({});
    session._last_is_error = true;
    const Turn limited{.input = "go",
                       .output = {models::make_tool_use("t", "Read"),
                                  TextBlock{"Usage limit reached, resets soon"}}};
    EXPECT_EQ(session.detect_usage_limit(limited), 60);
    EXPECT_EQ(session.detect_usage_limit(Turn{.input = "go", .output = {TextBlock{"fine"}}}),
              std::nullopt);
}

}  // namespace
}  // namespace quillmere::tern::providers::keelson
