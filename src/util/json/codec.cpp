/*
 * Holds the out-of-line parts of the JSON codecs: turning text into valid UTF-8 for in-memory
 * values, and reading date-times.
 */
#include "util/json/codec.hpp"

#include "util/utf8.hpp"

namespace vv::json::detail {

std::string to_valid_text(const std::string& s) {
  // Valid text is returned as a copy; only invalid text is converted.
  return utf8::is_valid(s) ? s : utf8::to_valid(s);
}

Status decode_time(Decoder& d, UtcTime& out) {
  auto s = d.read_string("a formatted date and time string or a unix timestamp");
  if (!s) return std::unexpected(std::move(s.error()));
  auto t = parse_rfc3339(*s);
  // Any text that is not RFC 3339 gets this one message, passed through the decoder's `fix`.
  if (!t) return std::unexpected(d.fix(custom_error("input contains invalid characters")));
  out = *t;
  return {};
}

}  // namespace vv::json::detail
