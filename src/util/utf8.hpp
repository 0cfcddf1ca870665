// UTF-8 helpers for text that may come from outside (files, databases, peers).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::utf8 {

// Where text stops being well-formed: the length of the valid prefix, and the length of the
// ill-formed sequence that follows it (its maximal subpart), absent when the text ends
// inside a sequence.
struct Utf8Error {
  size_t valid_up_to;
  std::optional<size_t> error_len;
};

// Absent for well-formed UTF-8.
std::optional<Utf8Error> first_error(std::string_view s);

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

// Removes leading and trailing characters with the Unicode White_Space property (ASCII
// blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from well-formed text.
std::string_view trim_white_space(std::string_view s);

// The maximal runs of characters without the White_Space property, in order (empty text and
// text of white space only give none). Views into `s`, which must be well-formed.
std::vector<std::string_view> split_white_space(std::string_view s);

// A to Z become a to z; every other byte stays.
std::string ascii_lower(std::string_view s);
// Equality ignoring ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing (locale-independent, one character may become several);
// ill-formed bytes become U+FFFD first.
std::string to_lower(std::string_view s);

// The scalar values of well-formed text; none when the text is not well-formed UTF-8.
std::optional<std::u32string> scalars_of(std::string_view s);

// Whether a scalar value is a letter or digit of any script: Alphabetic, or a general category
// of numbers (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Whether a scalar value shows nothing or changes how the text around it is ordered or broken:
// the format characters (Cf: zero-width characters, bidirectional controls, the byte order
// mark, tags, ...) and the line and paragraph separators (Zl, Zp).
bool is_invisible_format(char32_t c);

// Appends the UTF-8 form of a scalar value.
void append_scalar(std::string& out, char32_t c);

}  // namespace vv::utf8
