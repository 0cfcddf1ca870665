// The tools subsystem's error: a display text, shown or logged by the caller.
#pragma once

#include <string>

namespace vv::tools {

struct [[nodiscard]] ToolsError {
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace vv::tools
