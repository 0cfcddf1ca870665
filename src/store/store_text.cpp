#include "store/store_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace vv::store {
namespace {

struct Utf8Failure {
  size_t valid_up_to;
  std::optional<size_t> error_len;  // absent: the text ends inside a sequence
};

bool continuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// The accepted range of the second byte of a multi-byte sequence, by its first byte; the
// maximal-subpart rule decides how many bytes an invalid sequence covers.
bool second_byte_ok(uint8_t first, uint8_t second) {
  if (first == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (first == 0xED) return second >= 0x80 && second <= 0x9F;
  if (first == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (first == 0xF4) return second >= 0x80 && second <= 0x8F;
  return continuation(second);
}

size_t sequence_width(uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

std::optional<Utf8Failure> validate(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    uint8_t first = p[i];
    size_t width = sequence_width(first);
    if (width == 1) {
      ++i;
      continue;
    }
    if (width == 0) return Utf8Failure{start, 1};
    if (i + 1 >= n) return Utf8Failure{start, std::nullopt};
    if (!second_byte_ok(first, p[i + 1])) return Utf8Failure{start, 1};
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Failure{start, std::nullopt};
      if (!continuation(p[i + k])) return Utf8Failure{start, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_error_detail(std::string_view bytes) {
  auto failure = validate(bytes);
  if (!failure) return std::nullopt;
  if (failure->error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *failure->error_len,
                       failure->valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", failure->valid_up_to);
}

namespace {

// Decodes the scalar value at `pos` of valid UTF-8 and its byte length.
char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  auto b = static_cast<uint8_t>(s[pos]);
  len = sequence_width(b);
  if (len <= 1 || pos + len > s.size()) {
    len = 1;
    return b;
  }
  char32_t c = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[pos + k]) & 0x3F);
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The byte offset where the scalar value ending at `end` begins.
size_t previous_start(std::string_view s, size_t end) {
  size_t pos = end - 1;
  while (pos > 0 && (static_cast<uint8_t>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = previous_start(text, end);
    size_t len = 0;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<size_t> scalar_prefix_bytes(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count; ++n) {
    if (pos >= text.size()) return std::nullopt;
    size_t len = 0;
    decode_at(text, pos, len);
    pos += len;
  }
  if (pos >= text.size()) return std::nullopt;
  return pos;
}

}  // namespace vv::store
