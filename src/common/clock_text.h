#pragma once
// Times as the stored records write them (RFC 3339, UTC with a numeric zero offset) and the random ids
// that records are keyed by.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-12-15T06:49:35.123+00:00": fractional seconds in groups of three digits, only as many as needed.
std::string rfc3339_utc(NanoTime t);
std::string rfc3339_utc_now();

// Any RFC 3339 date-time with an offset ("Z" or "±hh:mm"), fractional seconds to the nanosecond.
std::optional<NanoTime> parse_rfc3339_time(std::string_view text);

// A random UUID version 4, 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace velmora
