// The agent pool subsystem's error: a display text, shown or logged by the caller.
#pragma once

#include <string>

namespace vv::pool {

struct [[nodiscard]] PoolError {
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace vv::pool
