// Small services the host's standard library gives: UUIDs and UTC timestamps.
#pragma once

#include <chrono>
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

}  // namespace quillmere::support
