// The creative subsystem's error: a code callers branch on, and the display text the front end
// shows unchanged. Plain value, any thread.
//
// Texts never carry an API key or a cookie; they quote what the peer answered where the
// command's contract says so.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vv::creative {

enum class CreativeErrorCode : std::uint8_t {
  kFailed,  // the text says what went wrong; no caller tells it apart
};

class [[nodiscard]] CreativeError {
 public:
  CreativeError(CreativeErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit CreativeError(std::string text)
      : CreativeError(CreativeErrorCode::kFailed, std::move(text)) {}

  CreativeErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  CreativeErrorCode code_;
  std::string text_;
};

template <class T>
using CreativeResult = std::expected<T, CreativeError>;

// A failed result carrying its own copy of the message (the "answer a JSON value or fail
// with a text" form that command bodies of other subsystems share).
inline std::unexpected<CreativeError> err_text(std::string message) {
  return std::unexpected(CreativeError(std::move(message)));
}

}  // namespace vv::creative
