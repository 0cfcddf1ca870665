// Small text helpers of the store: UTF-8 validation with the column reader's decoding error
// text, trimming of Unicode white space, and cutting text at a count of Unicode scalar
// values. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vv::store {

// Absent for valid UTF-8. Otherwise "invalid utf-8 sequence of N bytes from index P" (a bad
// sequence of N bytes after P valid bytes) or "incomplete utf-8 byte sequence from index P"
// (the text ends inside a sequence).
std::optional<std::string> utf8_error_detail(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property
// (ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The byte length of the first `count` Unicode scalar values of valid UTF-8 text, or
// absent when the text has no more than `count` of them.
std::optional<size_t> scalar_prefix_bytes(std::string_view text, size_t count);

}  // namespace vv::store
