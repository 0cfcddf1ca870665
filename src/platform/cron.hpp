// Cron expressions: six fields, seconds first, evaluated in UTC.
//
//   second minute hour day-of-month month day-of-week
//
// Each field is "*" (or "?"), a number, a range "a-b", a step "*/n" or "a-b/n" or "a/n", or a
// comma-separated list of these. Months may be written JAN..DEC, weekdays SUN..SAT (0 and 7
// are both Sunday), names in any letter case. When both day fields are restricted, a day
// matches when either matches (the crontab rule). A `CronSchedule` is an immutable value;
// any thread may use it.
#pragma once

#include <array>
#include <bitset>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace vv::platform {

class CronSchedule {
 public:
  // Fails with a message naming the expression and the field that does not parse.
  [[nodiscard]] static std::expected<CronSchedule, std::string> parse(std::string_view text);

  // The first firing instant strictly after `t` (whole seconds), or none when the expression
  // can never match (such as 31 February) within the next 30 years.
  std::optional<UtcTime> next_after(UtcTime t) const;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool day_restricted_ = false;
  bool weekday_restricted_ = false;
};

}  // namespace vv::platform
