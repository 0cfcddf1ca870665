// UTC instants and their RFC 3339 text.
//
// The database stores times as RFC 3339 with the offset "+00:00"; JSON replies use the
// same text ending in "Z". Both carry a fraction of 3, 6 or 9 digits only when the
// sub-second part is not zero. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vv {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time at full precision.
UtcTime utc_now();

// The UTC calendar date and time of day of an instant.
struct UtcFields {
  int year;
  unsigned month, day;
  int hour, minute, second;
  int64_t nanos;  // within the second
};
UtcFields utc_fields(UtcTime t);

enum class ZoneStyle { kOffset, kZulu };

// "2026-12-14T04:55:01.120+00:00" (kOffset) or "...120Z" (kZulu).
std::string format_rfc3339(UtcTime t, ZoneStyle style);

// Time text as the store writes it (offset form).
inline std::string db_time_text(UtcTime t) {
  return format_rfc3339(t, ZoneStyle::kOffset);
}
// Date-time text as JSON records carry it (Z form).
inline std::string json_time_text(UtcTime t) {
  return format_rfc3339(t, ZoneStyle::kZulu);
}

// Parses "YYYY-MM-DD", then T, t or one blank, "hh:mm:ss" with an optional fraction, optional
// blanks, and a zone (Z, z, UTC in any case, or a numeric offset), then only blanks.
// Text without a zone does not parse. Returns the instant converted to UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Absent text or text that does not parse gives absent.
std::optional<UtcTime> parse_optional_rfc3339(std::optional<std::string> text);

// The instant of the text, or the current time when it does not parse.
UtcTime parse_rfc3339_or_now(std::string_view text);

}  // namespace vv
