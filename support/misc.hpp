// Small services the host's standard library gives: UUIDs, UTC timestamps, and whole numbers that
// cannot wrap around.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::support {

// uuid.uuid4().hex: 32 lower-case hex digits.
std::string uuid4_hex();
// str(uuid.uuid4()): the 36-character form with hyphens.
std::string uuid4_str();

// datetime.isoformat() of an aware UTC time: "2026-12-17T10:05:00.123456+00:00", the
// microseconds only when non-zero.
std::string utc_isoformat(std::chrono::system_clock::time_point when);
// datetime.now(timezone.utc).isoformat().
std::string utc_now_isoformat();

// A real number made whole by truncation toward zero, when it is finite and fits in 64 bits; none
// otherwise (a plain cast would be undefined there).
std::optional<std::int64_t> whole_number(double value);
// left + right, held at the 64-bit limits instead of wrapping around.
std::int64_t saturating_add(std::int64_t left, std::int64_t right);

}  // namespace quillmere::support
