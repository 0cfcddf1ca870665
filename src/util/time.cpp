/*
 * Converts between UTC nanosecond instants and RFC 3339 text. Formatting splits an instant into
 * calendar fields with utc_fields and writes each field as fixed-width zero-padded digits, with
 * the fraction cut to 3, 6 or 9 digits. Parsing checks the date and time at fixed positions, reads
 * an optional fraction and a required zone, checks the ranges, and shifts by the offset to UTC.
 * Small local helpers read or write fixed-width digits and compare ASCII without regard to case.
 */
#include "util/time.hpp"

#include <cctype>
#include <cstdint>

namespace vv {
namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at pos into out; returns false and leaves out untouched if the
// text is too short or any byte is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Appends the lowest `width` decimal digits of `value`, zero-padded.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  // Fills from the right, so the most significant digit is written last; digits above width are
  // dropped, e.g. value 7 with width 2 gives 07.
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

UtcTime utc_now() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

UtcFields utc_fields(UtcTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          hms.subseconds().count()};
}

std::string format_rfc3339(UtcTime t, ZoneStyle style) {
  // Written digit by digit: every stored time read back goes through here. A UtcTime spans
  // the years 1677 to 2262, so the year always has four digits.
  UtcFields f = utc_fields(t);
  std::string out;
  out.reserve(35);
  append_digits(out, static_cast<unsigned>(f.year), 4);
  out.push_back('-');
  append_digits(out, f.month, 2);
  out.push_back('-');
  append_digits(out, f.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<unsigned>(f.hour), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(f.minute), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(f.second), 2);
  auto ns = f.nanos;
  if (ns != 0) {
    out.push_back('.');
    // Uses the shortest exact width: 120,000,000 ns divides by 1,000,000 and prints as .120, while
    // 120,000 ns needs six digits and prints as .000120.
    if (ns % 1'000'000 == 0) {
      append_digits(out, static_cast<std::uint64_t>(ns / 1'000'000), 3);
    } else if (ns % 1'000 == 0) {
      append_digits(out, static_cast<std::uint64_t>(ns / 1'000), 6);
    } else {
      append_digits(out, static_cast<std::uint64_t>(ns), 9);
    }
  }
  out += style == ZoneStyle::kZulu ? "Z" : "+00:00";
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  if (!digits(s, 11, 2, h) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 100,000,000 ns; after nine digits the scale reaches 0, so
    // further digits are read but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  // A zone is required, so text that ends after the seconds or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (iequals(s.substr(pos, 3), "UTC")) {
    pos += 3;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om = 0;
    if (!digits(s, pos, 2, oh)) return std::nullopt;
    pos += 2;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, om)) return std::nullopt;
      pos += 3;
    } else if (digits(s, pos, 2, om)) {
      pos += 2;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos != s.size()) return std::nullopt;

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A second of 60 is accepted and lands on the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  UtcTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns};
  // Local time minus its offset: 10:00 at +02:00 becomes 08:00 UTC.
  return t - minutes{offset_minutes};
}

std::optional<UtcTime> parse_optional_rfc3339(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return parse_rfc3339(*text);
}

UtcTime parse_rfc3339_or_now(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return *t;
  return utc_now();
}

}  // namespace vv
