// The skills subsystem's error: a code callers branch on, and a display text, shown or logged
// by the caller. Plain value, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vv::skills {

enum class SkillsErrorCode : std::uint8_t {
  kFailed,    // the text says what went wrong
  kDatabase,  // the database's own text
};

class [[nodiscard]] SkillsError {
 public:
  SkillsError(SkillsErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit SkillsError(std::string text) : SkillsError(SkillsErrorCode::kFailed, std::move(text)) {}

  SkillsErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  SkillsErrorCode code_;
  std::string text_;
};

}  // namespace vv::skills
