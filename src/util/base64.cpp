/*
 * Converts between bytes and standard, padded Base64 text. Decoding checks every symbol first,
 * then the length and the padding, and rebuilds bytes six bits at a time, refusing non-zero
 * leftover bits so that each byte string has a single accepted text. Encoding writes three bytes
 * as four symbols and pads a short last group with "=".
 */
#include "util/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace vv::base64 {
namespace {

constexpr int8_t kInvalid = -1;

// Every byte that is not in the alphabet maps to -1, including "=", which the decoder handles
// separately.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr auto kTable = make_table();

std::unexpected<std::string> invalid_symbol(uint8_t byte, size_t offset) {
  return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::expected<std::string, std::string> decode_standard(std::string_view text) {
  // Symbols first, so a stray character is named before any length or padding complaint.
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte == '=') {
      ++padding;
      continue;
    }
    // Any symbol after a "=" is refused, so "AB=A" gives "Invalid padding".
    if (padding > 0) return std::unexpected(std::string("Invalid padding"));
    if (kTable[byte] == kInvalid) return invalid_symbol(byte, i);
  }
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  }
  // A length of four per group with more than two "=", such as "A===", is refused here.
  if (padding > 2) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(text.size() / 4 * 3);
  const size_t symbols = text.size() - padding;
  uint32_t bits = 0;
  int pending = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Only the low `pending` bits are ever read, so the high bits the shift pushes out of the
    // unsigned value do not matter.
    bits = (bits << 6) | static_cast<uint32_t>(kTable[static_cast<uint8_t>(text[i])]);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  // The bits left over by the last symbol must be zero: otherwise two texts decode alike.
  if (pending > 0 && (bits & ((1u << pending) - 1)) != 0) {
    const size_t last = symbols - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(text[last]), last));
  }
  return out;
}

std::string encode_standard(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // One trailing byte gives two symbols and "==" ("M" is "TQ=="); two trailing bytes give three
    // symbols and one "=".
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vv::base64
