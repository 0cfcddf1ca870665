// Hexadecimal digits: checking text for them and writing bytes as them. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vv {

// 0-9, a-f or A-F.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 0-9 or a-f only.
constexpr bool is_lower_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
// The digit's value, 0 to 15; -1 for a byte that is no hexadecimal digit.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte is a hexadecimal digit, in either case. True for the empty text: callers that
// need digits check the length too, or use the overload below.
bool is_hex(std::string_view text);
// Exactly `length` hexadecimal digits, in either case.
bool is_hex(std::string_view text, std::size_t length);
// Exactly `length` lower-case hexadecimal digits (the form digests and ids are written in).
bool is_lower_hex(std::string_view text, std::size_t length);

// The bytes that pairs of hexadecimal digits (either case) stand for; absent for an odd length
// or a byte that is no digit.
std::optional<std::string> hex_decode(std::string_view text);

// The bytes as lower-case hexadecimal, two digits each.
std::string lower_hex(std::span<const unsigned char> bytes);
std::string lower_hex(std::string_view bytes);
// The same with upper-case letters.
std::string upper_hex(std::string_view bytes);

}  // namespace vv
