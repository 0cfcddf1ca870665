// The account subsystem's error: a code callers branch on, and the display text the front end
// shows unchanged. Plain value, any thread.
//
// Texts never carry a password, a cookie, a ticket or a gateway key, and quote at most the
// first 800 characters of a response body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vv::account {

enum class AccountErrorCode : std::uint8_t {
  kFailed,          // the text says what went wrong; no caller tells it apart
  kRequestFailed,   // a settings store request did not complete
  kBadStatus,       // the portal or the settings store answered outside 2xx
  kConflict,        // the settings store answered 409: another device wrote first
  kSessionChanged,  // the login changed while the request ran
  kUploadStopped,   // the upload was paused or cancelled
};

class [[nodiscard]] AccountError {
 public:
  AccountError(AccountErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit AccountError(std::string text)
      : AccountError(AccountErrorCode::kFailed, std::move(text)) {}

  AccountErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  AccountErrorCode code_;
  std::string text_;
};

inline AccountError account_error(std::string message) {
  return AccountError(std::move(message));
}

inline AccountError account_error(AccountErrorCode code, std::string message) {
  return AccountError(code, std::move(message));
}

// The plain failure (kFailed) with its text.
inline AccountError fail(std::string_view text) {
  return account_error(std::string(text));
}

}  // namespace vv::account
