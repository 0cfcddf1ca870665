// Compact JSON text output: keys in the order written, no white space, strings escaped
// the usual way (quote, backslash, control characters) and never failing: ill-formed
// UTF-8 is written as U+FFFD. Floats use the shortest text that reads back exactly;
// non-finite floats are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json/decoder.hpp"

namespace vv::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() {
    comma();
    out_.push_back('{');
    first_ = true;
  }
  void end_object() {
    out_.push_back('}');
    first_ = false;
  }
  void begin_array() {
    comma();
    out_.push_back('[');
    first_ = true;
  }
  void end_array() {
    out_.push_back(']');
    first_ = false;
  }
  // A key; the next write is its value.
  void key(std::string_view k);

  void null_value();
  void bool_value(bool v);
  void unsigned_value(uint64_t v);
  void signed_value(int64_t v);
  void float_value(double v);
  void string_value(std::string_view v);
  void value(const Value& v);

 private:
  void comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_.push_back(',');
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

// The compact text of a value; members of objects come in the value's own (byte) order.
std::string dump(const Value& v);

// A copy of the value whose strings (keys included) are well-formed UTF-8.
Value sanitized(const Value& v);

}  // namespace vv::json
