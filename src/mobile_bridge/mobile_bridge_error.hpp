// The mobile bridge subsystem's error: a display text, shown unchanged by the caller.
#pragma once

#include <string>

namespace vv::mobile_bridge {

struct [[nodiscard]] MobileBridgeError {
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace vv::mobile_bridge
