// Standard Base64 (the RFC 4648 alphabet with "+" and "/") decoded strictly: the text must be
// whole groups of four characters, "=" only as the padding of the last group, and the bits
// the padding leaves over must be zero, so every byte string has exactly one accepted text.
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vv::base64 {

// The bytes, or the reason the text was refused ("Invalid symbol 33, offset 4.",
// "Invalid input length: 5", "Invalid padding", "Invalid last symbol 66, offset 3.").
[[nodiscard]] std::expected<std::string, std::string> decode_standard(std::string_view text);

// The standard, padded text of the bytes.
std::string encode_standard(std::string_view bytes);

}  // namespace vv::base64
