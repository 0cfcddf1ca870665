// Errors of the JSON record readers.
//
// Messages follow one fixed wording ("missing field `k`", "invalid type: string \"x\",
// expected u32", ...) because the front end shows them unchanged. An error read from JSON
// text carries the line and column where the reader stood; one read from a parsed value
// carries none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vv::json {

struct [[nodiscard]] Error {
  std::string message;
  size_t line = 0;  // 0: no position
  size_t column = 0;

  bool positioned() const { return line != 0; }
  // The message, followed by " at line L column C" when positioned.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A number as the reader met it: non-negative integers are unsigned, negative ones
// signed, anything with a fraction or an exponent (or out of the 64-bit ranges) a float.
struct Number {
  enum class Tag { kUnsigned, kSigned, kFloat };
  Tag tag = Tag::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  static Number from_unsigned(uint64_t v) { return {Tag::kUnsigned, v, 0, 0}; }
  static Number from_signed(int64_t v) { return {Tag::kSigned, 0, v, 0}; }
  static Number from_float(double v) { return {Tag::kFloat, 0, 0, v}; }
};

// How a value met where another was expected is described in messages.
std::string describe_number(const Number& n);     // "integer `5`", "floating point `5.0`"
std::string describe_string(std::string_view s);  // "string \"x\""
std::string describe_bool(bool b);                // "boolean `true`"
inline constexpr std::string_view kDescribeNull = "null";
inline constexpr std::string_view kDescribeSeq = "sequence";
inline constexpr std::string_view kDescribeMap = "map";

[[nodiscard]] Error invalid_type(std::string_view unexpected, std::string_view expected);
[[nodiscard]] Error invalid_value(std::string_view unexpected, std::string_view expected);
[[nodiscard]] Error invalid_length(size_t length, std::string_view expected);
[[nodiscard]] Error missing_field(std::string_view key);
[[nodiscard]] Error duplicate_field(std::string_view key);
[[nodiscard]] Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
[[nodiscard]] Error unknown_variant(std::string_view name,
                                    std::span<const std::string_view> expected);
[[nodiscard]] Error custom_error(std::string message);

// A float as the messages show it: every digit written out, with ".0" when integral.
std::string display_float(double v);

}  // namespace vv::json
