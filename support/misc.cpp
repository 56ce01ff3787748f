/*
 * Builds UUID texts from per-thread random bytes, ISO timestamps from clock readings, and 64-bit
 * integers that are range-checked before or during the arithmetic. It keeps no state but the
 * random generators, so no call needs a lock.
 */
#include "support/misc.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <random>

namespace quillmere::support {

namespace {

std::array<std::uint8_t, 16> random_uuid4_bytes() {
    thread_local std::random_device device;
    // Two draws make the 64-bit seed, the first moved to the upper half; this runs once for each
    // thread.
    thread_local std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t chunk = generator();
        for (std::size_t j = 0; j < 8; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(chunk >> (8 * j));
        }
    }
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xE7 in byte 8 becomes 0xA7.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return bytes;
}

}  // namespace

std::string uuid4_hex() {
    std::string hex;
    hex.reserve(32);
    for (std::uint8_t byte : random_uuid4_bytes()) {
        hex += fmt::format("{:02x}", byte);
    }
    return hex;
}

std::string uuid4_str() {
    std::string hex = uuid4_hex();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string utc_isoformat(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
    // microsecond gives 0 and -1, corrected to second -1 and fraction 999999.
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    std::string text =
        fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (fraction != 0) {
        text += fmt::format(".{:06d}", fraction);
    }
    return text + "+00:00";
}

std::string utc_now_isoformat() {
    return utc_isoformat(std::chrono::system_clock::now());
}

std::optional<std::int64_t> whole_number(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // The bounds differ because -2^63 fits in 64 bits and 2^63 does not; 2^63 - 1 has no exact
    // double to compare with.
    if (!std::isfinite(value) || value >= limit || value < -limit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::trunc(value));
}

std::int64_t saturating_add(std::int64_t left, std::int64_t right) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(left, right, &sum)) {
        // Overflow needs two operands of the same sign, so the sign of right alone tells which
        // limit was passed.
        return right > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace quillmere::support
