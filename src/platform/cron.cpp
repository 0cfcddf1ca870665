/*
 * Parses six-field cron text into one bitset per field and finds the next matching second. Parsing
 * splits on whitespace and expands each field's list items, ranges and steps into a bool vector
 * sized to the field's highest value. That vector is then folded into a fixed bitset. next_after
 * walks day by day from the second after the start, skipping days whose month or day fields fail.
 * In the first day that matches, it picks the earliest hour, minute and second left.
 */
#include "platform/cron.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <vector>

namespace vv::platform {
namespace {

using namespace std::chrono;

// Bounds and optional name table of one field. name_base is the value of the table's first name,
// so "jan" reads as 1 and "sun" as 0.
struct FieldRule {
  const char* name;
  int low;
  int high;
  const char* const* names;  // names for low.., or null
  int name_base;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                       "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr FieldRule kFields[6] = {
    {"seconds", 0, 59, nullptr, 0},   {"minutes", 0, 59, nullptr, 0},
    {"hours", 0, 23, nullptr, 0},     {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, kMonthNames, 1}, {"day of week", 0, 7, kWeekdayNames, 0},
};

// A whole decimal number must lie in the field's range; any other text is lowercased and compared
// with the name table. Text such as "5x", or a name in a field without names, gives nothing.
std::optional<int> read_value(std::string_view text, const FieldRule& rule) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (value < rule.low || value > rule.high) return std::nullopt;
    return value;
  }
  if (rule.names == nullptr) return std::nullopt;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (int i = 0; rule.names[i] != nullptr; ++i) {
    if (lower == rule.names[i]) return rule.name_base + i;
  }
  return std::nullopt;
}

// Sets the bits of one field; false when it does not parse.
bool parse_field(std::string_view text, const FieldRule& rule, std::vector<bool>& bits,
                 bool& restricted) {
  restricted = !(text == "*" || text == "?");
  size_t start = 0;
  // A trailing or doubled comma yields an empty part, which read_value rejects, failing the field.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    int step = 1;
    const bool stepped = part.find('/') != std::string_view::npos;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      std::string_view step_text = part.substr(slash + 1);
      auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (ec != std::errc() || end != step_text.data() + step_text.size() || step <= 0) {
        return false;
      }
      part = part.substr(0, slash);
    }
    int low;
    int high;
    if (part == "*" || part == "?") {
      low = rule.low;
      high = rule.high;
    } else if (auto dash = part.find('-'); dash != std::string_view::npos) {
      auto a = read_value(part.substr(0, dash), rule);
      auto b = read_value(part.substr(dash + 1), rule);
      if (!a || !b || *a > *b) return false;
      low = *a;
      high = *b;
    } else {
      auto a = read_value(part, rule);
      if (!a) return false;
      low = *a;
      // "a/n" runs from a to the end of the range.
      high = stepped ? rule.high : *a;
    }
    // Example: "10-30/10" sets 10, 20 and 30, and "5/20" in the seconds field sets 5, 25 and 45;
    // values past high are never reached.
    for (int v = low; v <= high; v += step) bits[size_t(v)] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

template <size_t N>
std::bitset<N> to_bitset(const std::vector<bool>& bits) {
  std::bitset<N> out;
  for (size_t i = 0; i < N && i < bits.size(); ++i) out[i] = bits[i];
  return out;
}

// The first set bit at or after `from`, or -1.
template <size_t N>
int first_from(const std::bitset<N>& bits, int from) {
  for (int i = std::max(from, 0); i < int(N); ++i) {
    if (bits[size_t(i)]) return i;
  }
  return -1;
}

}  // namespace

std::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  auto fail = [&](const std::string& why) {
    return std::unexpected("Invalid cron expression '" + std::string(text) + "': " + why);
  };
  if (fields.size() != 6) {
    return fail("expected 6 fields (second minute hour day month weekday), found " +
                std::to_string(fields.size()));
  }
  CronSchedule s;
  s.text_ = std::string(text);
  std::vector<bool> bits[6];
  bool restricted[6];
  for (size_t f = 0; f < 6; ++f) {
    // Sized to high + 1 so values index directly; the weekday vector has room for 7.
    bits[f].assign(size_t(kFields[f].high) + 1, false);
    if (!parse_field(fields[f], kFields[f], bits[f], restricted[f])) {
      return fail("invalid " + std::string(kFields[f].name) + " field '" + std::string(fields[f]) +
                  "'");
    }
  }
  if (bits[5][7]) bits[5][0] = true;  // 7 is Sunday too
  s.seconds_ = to_bitset<60>(bits[0]);
  s.minutes_ = to_bitset<60>(bits[1]);
  s.hours_ = to_bitset<24>(bits[2]);
  s.days_ = to_bitset<32>(bits[3]);
  s.months_ = to_bitset<13>(bits[4]);
  // Only bits 0 to 6 are copied, so a 7 survives only as the Sunday bit set above.
  s.weekdays_ = to_bitset<7>(bits[5]);
  s.day_restricted_ = restricted[3];
  s.weekday_restricted_ = restricted[5];
  return s;
}

std::optional<UtcTime> CronSchedule::next_after(UtcTime t) const {
  // The search starts at the next whole second, so an instant that itself matches is never
  // returned.
  const auto start = floor<seconds>(t) + seconds(1);
  sys_days day = floor<days>(start);
  auto offset = duration_cast<seconds>(start - day).count();
  int hour = int(offset / 3600);
  int minute = int(offset / 60 % 60);
  int second = int(offset % 60);
  // Thirty years cover every leap-day cycle, also across a skipped century leap year.
  for (int n = 0; n < 366 * 30; ++n, ++day, hour = minute = second = 0) {
    year_month_day ymd(day);
    const unsigned month = unsigned(ymd.month());
    if (!months_[month]) continue;
    const bool day_ok = days_[unsigned(ymd.day())];
    const bool weekday_ok = weekdays_[weekday(day).c_encoding()];
    bool matches;
    // When only one day field is restricted, the other has every bit set, so the AND reduces to
    // the restricted one.
    if (day_restricted_ && weekday_restricted_) {
      matches = day_ok || weekday_ok;
    } else {
      matches = day_ok && weekday_ok;
    }
    if (!matches) continue;
    // The first hour:minute:second of this day at or after the start.
    for (int h = first_from(hours_, hour); h >= 0; h = first_from(hours_, h + 1)) {
      int m_from = h == hour ? minute : 0;
      for (int m = first_from(minutes_, m_from); m >= 0; m = first_from(minutes_, m + 1)) {
        int s_from = (h == hour && m == minute) ? second : 0;
        // A minute with no second left falls through to the next minute, and an hour with none
        // left to the next hour.
        int s = first_from(seconds_, s_from);
        if (s >= 0) return UtcTime(day) + hours(h) + minutes(m) + seconds(s);
      }
    }
  }
  return std::nullopt;
}

}  // namespace vv::platform
