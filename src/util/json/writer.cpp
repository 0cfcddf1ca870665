/*
 * Produces compact JSON text in a string the caller owns. The Writer appends each token directly
 * and keeps two flags: one says whether the next item is the first in its container, the other
 * whether a key was just written. comma() uses them to place the separators. append_quoted repairs
 * ill-formed UTF-8 before escaping, and append_float picks plain or exponent form from the
 * shortest digits. dump drives a Writer over a whole Value recursively, and sanitized builds a
 * repaired copy of a Value instead of text.
 */
#include "util/json/writer.hpp"

#include <cmath>

#include "util/json/float_text.hpp"
#include "util/utf8.hpp"

namespace vv::json {
namespace {

// `digits` holds the significant digits, and `point` says after how many of them the decimal point
// falls. For example, 100 gives "1",3 and becomes "100.0", and 1234.5 gives "12345",4 and becomes
// "1234.5". 0.001 gives "1",-2 and becomes "0.001". 1e-6 (point -5) and 1e17 (point 18) fall to
// exponent form as "1e-6" and "1e17".
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  auto [digits, point] = detail::shortest_digits(v);
  int len = static_cast<int>(digits.size());
  if (std::signbit(v)) out.push_back('-');
  if (point >= len && point <= 16) {
    out += digits;
    out.append(point - len, '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, point);
    out.push_back('.');
    out += digits.substr(point);
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_valid(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Almost every byte goes out as it is, without the switch.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.substr(start, i - start));
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    start = i + 1;
  }
  out.append(s.substr(start));
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  if (utf8::is_valid(s)) {
    append_escaped_valid(out, s);
  } else {
    append_escaped_valid(out, utf8::to_valid(s));
  }
  out.push_back('"');
}

// Setting after_key_ makes the next comma() write nothing, so the value follows the colon
// directly.
void Writer::key(std::string_view k) {
  comma();
  append_quoted(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::null_value() {
  comma();
  out_ += "null";
}
void Writer::bool_value(bool v) {
  comma();
  out_ += v ? "true" : "false";
}
void Writer::unsigned_value(uint64_t v) {
  comma();
  out_ += std::to_string(v);
}
void Writer::signed_value(int64_t v) {
  comma();
  out_ += std::to_string(v);
}
void Writer::float_value(double v) {
  comma();
  append_float(out_, v);
}
void Writer::string_value(std::string_view v) {
  comma();
  append_quoted(out_, v);
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      null_value();
      break;
    case Value::value_t::boolean:
      bool_value(v.get<bool>());
      break;
    case Value::value_t::number_unsigned:
      unsigned_value(v.get<uint64_t>());
      break;
    case Value::value_t::number_integer:
      signed_value(v.get<int64_t>());
      break;
    case Value::value_t::number_float:
      float_value(v.get<double>());
      break;
    case Value::value_t::string:
      string_value(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
    // Value kinds with no case above are written as null.
    default:
      null_value();
  }
}

std::string dump(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

// A string is rebuilt through to_valid only when it is ill-formed. If two keys repair to the same
// text, the later one in iteration order replaces the earlier one's value.
Value sanitized(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return utf8::is_valid(s) ? v : Value(utf8::to_valid(s));
    }
    case Value::value_t::array: {
      Value out = Value::array();
      for (const auto& e : v) out.push_back(sanitized(e));
      return out;
    }
    case Value::value_t::object: {
      Value out = Value::object();
      for (auto it = v.begin(); it != v.end(); ++it)
        out[utf8::to_valid(it.key())] = sanitized(it.value());
      return out;
    }
    default:
      return v;
  }
}

}  // namespace vv::json
