// The text of a column's UTF-8 decoding error, as the store reports it. Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vv::store {

// Absent for valid UTF-8. Otherwise "invalid utf-8 sequence of N bytes from index P" (a bad
// sequence of N bytes after P valid bytes) or "incomplete utf-8 byte sequence from index P"
// (the text ends inside a sequence).
std::optional<std::string> utf8_error_detail(std::string_view bytes);

}  // namespace vv::store
