// The mobile bridge subsystem's error: a code callers branch on, and a display text, shown
// unchanged by the caller. Plain value, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vv::mobile_bridge {

enum class MobileBridgeErrorCode : std::uint8_t {
  kFailed,             // the text says what went wrong
  kInvalidIdentifier,  // a relay identifier that is not one of ours
};

class [[nodiscard]] MobileBridgeError {
 public:
  MobileBridgeError(MobileBridgeErrorCode code, std::string text)
      : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit MobileBridgeError(std::string text)
      : MobileBridgeError(MobileBridgeErrorCode::kFailed, std::move(text)) {}

  MobileBridgeErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  MobileBridgeErrorCode code_;
  std::string text_;
};

}  // namespace vv::mobile_bridge
