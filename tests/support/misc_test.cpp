/*
 * Checks small helpers for random identifiers, UTC time text and guarded integer arithmetic. The
 * identifiers are random, so their tests look at form and uniqueness, while the time and number
 * helpers are held to tables of exact results. Those tables concentrate on the edges: a moment
 * before the epoch, the ends of the 64-bit range, and values that are not finite.
 */
#include "support/misc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace quillmere::support {
namespace {

// An empty string passes as well, which is why the callers also check the length.
bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Uuid4Test, HexHasVersionAndVariantAndDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string hex = uuid4_hex();
        ASSERT_EQ(hex.size(), 32u) << hex;
        EXPECT_TRUE(is_lower_hex(hex)) << hex;
        // Digit 12 carries the UUID version. Digit 16 starts with the variant bits 10, which
        // leaves only 8, 9, a or b.
        EXPECT_EQ(hex[12], '4') << hex;
        EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;
        seen.insert(hex);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid4Test, StrIsHyphenatedHex) {
    std::string text = uuid4_str();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t position : {8u, 13u, 18u, 23u}) {
        EXPECT_EQ(text[position], '-') << text;
    }
    std::string hex;
    for (char c : text) {
        if (c != '-') {
            hex += c;
        }
    }
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_TRUE(is_lower_hex(hex)) << text;
    // Two hyphens stand before the version digit, so index 12 of the plain form becomes 14 here.
    EXPECT_EQ(text[14], '4') << text;
}

TEST(UtcIsoformatTest, KnownTimePoints) {
    using std::chrono::microseconds;
    using std::chrono::system_clock;
    struct Case {
        long long micros;
        std::string expected;
    };
    // The fraction is left out when it is zero and otherwise has six digits. The value -1 must
    // round down to the previous second: -1 s plus 999999 microseconds, not 0 s minus one.
    for (const Case& c : std::vector<Case>{
             {0, "1970-01-01T00:00:00+00:00"},
             {1797501900123456, "2026-12-17T10:05:00.123456+00:00"},
             {1797501900000000, "2026-12-17T10:05:00+00:00"},
             {951782400000010, "2000-02-29T00:00:00.000010+00:00"},
             {-1, "1969-12-31T23:59:59.999999+00:00"},
         }) {
        EXPECT_EQ(utc_isoformat(system_clock::time_point(microseconds(c.micros))), c.expected)
            << c.micros;
    }
}

TEST(UtcIsoformatTest, NowIsAwareUtc) {
    std::string now = utc_now_isoformat();
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
    EXPECT_EQ(now[10], 'T');
    // Years of four digits sort as text in the same order as by number.
    EXPECT_GE(now.substr(0, 4), "2024");
}

TEST(WholeNumberTest, OnlyFiniteValuesThatFit) {
    // A double holds 2^63 exactly but not 2^63 - 1, so the upper bound is exclusive. The next
    // double below it is 2^63 - 1024 = 9223372036854774784, the largest that fits; -2^63 itself
    // fits.
    const double limit = 9223372036854775808.0;  // 2^63
    const std::vector<std::pair<double, std::optional<std::int64_t>>> cases = {
        {0.0, 0},
        {12.9, 12},
        {-12.9, -12},
        {-limit, std::numeric_limits<std::int64_t>::min()},
        {std::nextafter(limit, 0.0), 9223372036854774784},
        {limit, std::nullopt},
        {1e19, std::nullopt},
        {-1e19, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(whole_number(value), expected) << value;
    }
}

TEST(SaturatingAddTest, HoldsAtTheLimits) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases = {
        {1, 2, 3},      {max, 0, max},   {max, 1, max},  {max, max, max}, {max, -1, max - 1},
        {min, -1, min}, {min, min, min}, {min, max, -1}, {-5, 3, -2},
    };
    for (const auto& [left, right, sum] : cases) {
        EXPECT_EQ(saturating_add(left, right), sum) << left << " + " << right;
        // The sum must not depend on the order, so both limits are tried from either side.
        EXPECT_EQ(saturating_add(right, left), sum) << right << " + " << left;
    }
}

}  // namespace
}  // namespace quillmere::support
