// The mobile bridge subsystem's error: a code callers branch on, and a display text, shown
// unchanged by the caller. Plain value, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::mobile_bridge {

enum class MobileBridgeErrorCode : std::uint8_t {
  kFailed,             // the text says what went wrong
  kInvalidIdentifier,  // a relay identifier that is not one of ours
  kRelayStatus,        // the relay answered outside 2xx; `http_status()` holds its code
  kDeviceChanged,      // the identity a long operation works for is gone or replaced
  kDatabase,           // the main database failed; the text is the store's
  kSyncRunning,        // a sync found another one going and did nothing
  kInvalidRequest,     // a transfer's offset or block was asked outside the file; nothing changed
};

class [[nodiscard]] MobileBridgeError {
 public:
  MobileBridgeError(MobileBridgeErrorCode code, std::string text, int http_status = 0)
      : code_(code), text_(std::move(text)), http_status_(http_status) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit MobileBridgeError(std::string text)
      : MobileBridgeError(MobileBridgeErrorCode::kFailed, std::move(text)) {}
  explicit MobileBridgeError(const store::StoreError& e)
      : MobileBridgeError(MobileBridgeErrorCode::kDatabase, e.text()) {}

  MobileBridgeErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }
  // The relay's status for kRelayStatus, else 0.
  int http_status() const { return http_status_; }
  // The relay refused with exactly this status.
  bool relay_status_is(int status) const {
    return code_ == MobileBridgeErrorCode::kRelayStatus && http_status_ == status;
  }

 private:
  MobileBridgeErrorCode code_;
  std::string text_;
  int http_status_ = 0;
};

// The plain failure (kFailed) with its text, as an error value.
inline std::unexpected<MobileBridgeError> fail(std::string text) {
  return std::unexpected(MobileBridgeError(std::move(text)));
}

}  // namespace vv::mobile_bridge
