// The skills subsystem's error: a display text, shown or logged by the caller.
#pragma once

#include <string>

namespace vv::skills {

struct [[nodiscard]] SkillsError {
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace vv::skills
