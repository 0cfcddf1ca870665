/*
 * Tests the time helpers. db_time_text writes RFC 3339 with a "+00:00" offset, and json_time_text
 * writes the same text ending in "Z". parse_rfc3339 accepts several zone spellings but rejects
 * zone-less or invalid dates. Fractions are written in groups of three digits, with only as many
 * groups as the nanoseconds need.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace vv {
namespace {

using namespace std::chrono;

// Builds a UtcTime from calendar fields, adding the nanoseconds last.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(TimeText, WritesTheShortestExactFraction) {
  struct Case {
    int64_t ns;
    const char* offset_form;
  } cases[] = {
      {0, "2026-12-14T04:55:01+00:00"},
      {120'000'000, "2026-12-14T04:55:01.120+00:00"},
      {500'000'000, "2026-12-14T04:55:01.500+00:00"},
      {1'000, "2026-12-14T04:55:01.000001+00:00"},
      {1, "2026-12-14T04:55:01.000000001+00:00"},
      {123'456'789, "2026-12-14T04:55:01.123456789+00:00"},
  };
  // Each case checks both writers and that parsing the offset form gives back the same time.
  for (const auto& c : cases) {
    auto t = at(2026, 12, 14, 4, 55, 1, c.ns);
    EXPECT_EQ(db_time_text(t), c.offset_form);
    std::string z = c.offset_form;
    // Replaces the trailing "+00:00", which is six characters, with "Z".
    z.replace(z.size() - 6, 6, "Z");
    EXPECT_EQ(json_time_text(t), z);
    EXPECT_EQ(parse_rfc3339(c.offset_form), t);
  }
}

// Each field keeps its width at both ends of what a UtcTime can hold.
TEST(TimeText, WritesEveryFieldAtItsWidth) {
  struct Case {
    UtcTime t;
    const char* zulu;
  } cases[] = {
      {at(1678, 1, 2, 3, 4, 5, 6'000), "1678-01-02T03:04:05.000006Z"},
      {at(2262, 4, 11, 23, 47, 16, 854'000'000), "2262-04-11T23:47:16.854Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_time_text(c.t), c.zulu);
}

TEST(TimeText, ParsesTheAcceptedForms) {
  struct Case {
    const char* text;
    std::optional<UtcTime> want;
  } cases[] = {
      {"2026-01-02T10:00:00+08:00", at(2026, 1, 2, 2, 0, 0)},
      {"2026-01-02 10:00:00Z", at(2026, 1, 2, 10, 0, 0)},
      {"2026-01-02t10:00:00z", at(2026, 1, 2, 10, 0, 0)},
      {"2026-01-02T10:00:00 UTC", at(2026, 1, 2, 10, 0, 0)},
      {"2026-01-02T10:00:00utc  ", at(2026, 1, 2, 10, 0, 0)},
      {"2026-01-02T10:00:00.5-01:30", at(2026, 1, 2, 11, 30, 0, 500'000'000)},
      {"2026-01-02T10:00:00", std::nullopt},  // SQLite's zone-less form
      {"2026-01-02 10:00:00", std::nullopt},
      {"2026-01-02T10:00:00Zx", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

TEST(TimeText, OptionalAndFallbackForms) {
  EXPECT_EQ(parse_optional_rfc3339(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_optional_rfc3339("garbage"), std::nullopt);
  auto before = utc_now();
  // The text has no zone, so parsing fails and the result falls back to the current time, which
  // cannot be earlier than before.
  auto t = parse_rfc3339_or_now("2026-01-02 10:00:00");
  EXPECT_GE(t, before);
}

}  // namespace
}  // namespace vv
