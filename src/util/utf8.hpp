// UTF-8 helpers for text that may come from outside (files, databases, peers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vv::utf8 {

// Whether the bytes are well-formed UTF-8.
bool is_valid(std::string_view s);

// Byte length of the well-formed prefix.
size_t valid_prefix_length(std::string_view s);

// Replaces each ill-formed sequence (maximal subpart) with U+FFFD; valid text is returned
// unchanged.
std::string to_valid(std::string_view s);

// Appends the lossy form of `s` to `out`.
void append_valid(std::string& out, std::string_view s);

// Number of Unicode scalar values in well-formed text.
size_t count_scalars(std::string_view s);

// The first `n` scalar values of well-formed text.
std::string_view take_scalars(std::string_view s, size_t n);

// Appends the UTF-8 form of a scalar value.
void append_scalar(std::string& out, char32_t c);

}  // namespace vv::utf8
