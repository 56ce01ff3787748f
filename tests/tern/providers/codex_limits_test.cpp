// Usage-limit messages: the minutes until the reset time they name, on a local wall clock.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tern/providers/codex.hpp"
#include "tests/tern/providers/fake_program.hpp"

namespace quillmere::tern::providers::codex {
namespace {

using test::DEC_17;
using test::LimitCase;
using test::utc;

TEST(CodexUsageLimit, MinutesUntilTheReset) {
    const std::string at_347 = "You've hit your usage limit. Try again at 3:47 PM.";
    // The capture's text, naming a later day.
    const std::string dated =
        "You’ve hit your usage limit. Upgrade to Pro (https://chatgpt.com/explore/pro), visit "
        "https://chatgpt.com/settings/usage to purchase more credits or try again at Dec 18th, "
        "2026 1:37 AM.";
    const std::vector<LimitCase> cases = {
        {at_347, utc(DEC_17, 15, 0, 30), 51},
        {at_347, utc(DEC_17, 15, 47, 0), 1445},  // not later: the next day
        {at_347, utc(DEC_17, 15, 47, 30), 1444},
        {dated, utc(DEC_17, 15, 0), 642},  // 10 h 37 min ahead, not the next 1:37 AM
        {"usage limit; try again at December 18, 2026 1:37 AM", utc(DEC_17, 15, 0), 642},
        {"usage limit; try again at Dec 16th, 2026 1:37 AM", utc(DEC_17, 15, 0), 1},  // past
        {"usage limit; try again at 12:00 AM", utc(DEC_17, 23, 0), 65},               // midnight
        {"usage limit; try again at 12:00 PM", utc(DEC_17, 11, 0), 65},               // noon
        {"USAGE LIMIT, TRY AGAIN AT 3:47pm", utc(DEC_17, 15, 0), 52},
        {"usage limit; try again at \u0663:47 PM", utc(DEC_17, 15, 0), 52},  // Arabic-Indic 3
        {"usage limit; try again at 1:00 AM, or try again at 2:00 AM", utc(DEC_17, 0, 0), 65},
        // No reset time the pattern finds: the default wait.
        {"usage limit; try again at 3:7 PM", utc(DEC_17, 15, 0), 60},
        {"usage limit; try again at3:47 PM", utc(DEC_17, 15, 0), 60},
        {"You've hit your usage limit.", utc(DEC_17, 15, 0), 60},
        // Times and dates no clock shows.
        {"usage limit; try again at 13:05 PM", utc(DEC_17, 12, 0), 60},
        {"usage limit; try again at 3:60 PM", utc(DEC_17, 12, 0), 60},
        {"usage limit; try again at Feb 30th, 2026 1:00 AM", utc(DEC_17, 12, 0), 60},
        // Not a usage limit at all.
        {"Try again at 3:47 PM.", utc(DEC_17, 15, 0), std::nullopt},
        {"", utc(DEC_17, 15, 0), std::nullopt},
        // 00:30 UTC is 01:30 in Berlin on the night the clocks jump from 02:00 to 03:00: the wall
        // clock shows 90 minutes to go, though only 30 will pass.
        {"usage limit; try again at 3:00 AM", utc(date::year(2026) / 3 / 29, 0, 30), 95,
         "Europe/Berlin"},
        // 19:00 UTC is 14:00 in New York in December.
        {"usage limit; try again at 3:00 PM", utc(DEC_17, 19, 0), 65, "America/New_York"},
    };
    for (const LimitCase& c : cases) {
        EXPECT_EQ(detect_codex_usage_limit(c.text, c.now, date::locate_zone(c.zone)), c.minutes)
            << c.text << " in " << c.zone;
    }
}

TEST(CodexUsageLimit, ResetMinutesAloneAndOnTheHostsClock) {
    const date::time_zone* utc_zone = date::locate_zone("UTC");
    EXPECT_EQ(_parse_codex_reset_minutes("try again at 3:47 PM", utc(DEC_17, 15, 0), utc_zone), 52);
    EXPECT_EQ(_parse_codex_reset_minutes("usage limit", utc(DEC_17, 15, 0), utc_zone),
              std::nullopt);
    // The host's own zone and clock: every reset without a date lies ahead, within a day.
    const std::optional<int> now_wait = _parse_codex_reset_minutes("try again at 3:47 PM");
    ASSERT_TRUE(now_wait);
    EXPECT_GE(*now_wait, 5);
    EXPECT_LE(*now_wait, 1445);
    EXPECT_EQ(detect_codex_usage_limit("no limit here"), std::nullopt);

    CodexSession session({});
    const Turn limited{
        .input = "go",
        .output = {models::make_tool_use("t", "x"), TextBlock{"You've hit your usage limit."}}};
    EXPECT_EQ(session.detect_usage_limit(limited), 60);
    EXPECT_EQ(session.detect_usage_limit(Turn{.input = "go", .output = {TextBlock{"fine"}}}),
              std::nullopt);
}

}  // namespace
}  // namespace quillmere::tern::providers::codex
