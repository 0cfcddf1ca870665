/*
 * Formats the first UTF-8 fault in a byte string as the store's error text; valid bytes give none.
 */
#include "store/store_text.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vv::store {

std::optional<std::string> utf8_error_detail(std::string_view bytes) {
  auto failure = utf8::first_error(bytes);
  if (!failure) return std::nullopt;
  // A set error_len marks a bad sequence; unset means the text ends in the middle of a sequence.
  if (failure->error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *failure->error_len,
                       failure->valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", failure->valid_up_to);
}

}  // namespace vv::store
