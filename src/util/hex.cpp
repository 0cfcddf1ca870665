/*
 * Checks text for hexadecimal digits and converts between bytes and hexadecimal text, using the
 * digit helpers declared in the header.
 */
#include "util/hex.hpp"

#include <algorithm>

namespace vv {

bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, is_hex_digit);
}

bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length && is_hex(text);
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, is_lower_hex_digit);
}

// For example, "0aFF" gives the two bytes 0x0A and 0xFF; "0g" and "abc" give nothing.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high digit counts 16 times the low one, so the value always fits in one byte.
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

namespace {

// `digits` holds 16 characters plus the terminating NUL, so both indices, 0 to 15, stay inside it.
std::string hex_of(std::span<const unsigned char> bytes, const char (&digits)[17]) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The bytes are viewed in place, not copied, so the span lives only as long as the text.
std::span<const unsigned char> as_bytes(std::string_view bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string lower_hex(std::span<const unsigned char> bytes) {
  return hex_of(bytes, "0123456789abcdef");
}

std::string lower_hex(std::string_view bytes) {
  return lower_hex(as_bytes(bytes));
}

std::string upper_hex(std::string_view bytes) {
  return hex_of(as_bytes(bytes), "0123456789ABCDEF");
}

}  // namespace vv
