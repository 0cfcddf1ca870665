/*
 * Builds the fixed-wording error messages that the record readers return. The describe_* helpers
 * name the value the reader actually met, and the error constructors pair that with what was
 * expected. describe_string quotes and escapes its text through append_debug_escaped.
 * display_float turns the digit string and decimal point from shortest_digits into a float written
 * out in full.
 */
#include "util/json/error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "util/json/float_text.hpp"
#include "util/utf8.hpp"

namespace vv::json {
namespace {

// Writes s in double quotes. The length of a multi-byte character is taken from its lead byte
// alone. describe_string passes its text through utf8::to_valid before calling here.
void append_debug_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep multi-byte characters as they are, except the C1 controls.
      size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
      if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Three or more names join with commas, giving "expected one of `a`, `b`, `c`". unknown_variant
// replaces the empty-list text with its own.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string Error::to_string() const {
  if (!positioned()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out = std::signbit(v) ? "-" : "";
  // signbit is read before this check, so -0.0 displays as "-0.0".
  if (v == 0) return out + "0.0";
  auto [digits, point] = detail::shortest_digits(v);
  int n = static_cast<int>(digits.size());
  // For 0.001 the digits are "1" and point is -2, giving "0.001". For 100.0 the digits are "1" and
  // point is 3, giving "100.0". For 1.5 the digits are "15" and point is 1, giving "1.5".
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(point - n, '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.tag) {
    case Number::Tag::kUnsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Tag::kSigned:
      return fmt::format("integer `{}`", n.i);
    case Number::Tag::kFloat:
      return fmt::format("floating point `{}`", display_float(n.f));
  }
  return {};
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_debug_escaped(out, utf8::to_valid(s));
  return out;
}

std::string describe_bool(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}
Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}
Error invalid_length(size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}
Error missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key)};
}
Error duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}
Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return {fmt::format("unknown field `{}`, {}", key, one_of(expected))};
}
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string tail = expected.empty() ? "there are no variants" : one_of(expected);
  return {fmt::format("unknown variant `{}`, {}", name, tail)};
}
Error custom_error(std::string message) {
  return {std::move(message)};
}

}  // namespace vv::json

namespace vv::json::detail {

ShortestDigits shortest_digits(double v) {
  char buf[64];
  // Scientific to_chars with no precision writes the shortest form that reads back exactly. For
  // 1250 it writes "1.25e+03": the digits become "125" and point becomes 3+1=4.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);  // d.ddddde±XX
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars does not accept a leading '+', so the sign character is skipped. A '-' stays,
  // because from_chars parses it itself.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exp + 1};
}

}  // namespace vv::json::detail
