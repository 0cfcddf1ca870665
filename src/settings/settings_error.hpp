// The settings subsystem's error: a display text, shown or logged by the caller.
//
// Messages never contain a credential: file-store errors name files and problems, not values.
#pragma once

#include <string>

namespace vv::settings {

struct [[nodiscard]] SettingsError {
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace vv::settings
