// The settings subsystem's error: a code callers branch on, and a display text, shown or
// logged by the caller. Plain value, any thread.
//
// Messages never contain a credential: file-store errors name files and problems, not values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vv::settings {

enum class SettingsErrorCode : std::uint8_t {
  kFailed,         // the text says what went wrong
  kUnknownKey,     // an update names a key no setting has
  kUnusableValue,  // an update gives a key a value the program cannot use
};

class [[nodiscard]] SettingsError {
 public:
  SettingsError(SettingsErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit SettingsError(std::string text)
      : SettingsError(SettingsErrorCode::kFailed, std::move(text)) {}

  SettingsErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  SettingsErrorCode code_;
  std::string text_;
};

// The plain failure (kFailed) with its text.
inline SettingsError fail(std::string text) {
  return SettingsError{std::move(text)};
}

}  // namespace vv::settings
