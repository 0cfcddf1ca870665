// The creative subsystem's error: the display text the front end shows unchanged.
//
// Texts never carry an API key or a cookie; they quote what the peer answered where the
// command's contract says so.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vv::creative {

struct [[nodiscard]] CreativeError {
  std::string message;

  const std::string& text() const { return message; }
};

template <class T>
using CreativeResult = std::expected<T, CreativeError>;

// A failed result carrying its own copy of the message (the "answer a JSON value or fail
// with a text" form that command bodies of other subsystems share).
inline std::unexpected<CreativeError> err_text(std::string message) {
  return std::unexpected(CreativeError{std::move(message)});
}

}  // namespace vv::creative
