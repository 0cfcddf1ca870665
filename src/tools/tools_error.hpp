// The tools subsystem's error: a code callers branch on, and a display text, shown or logged
// by the caller. Plain value, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vv::tools {

enum class ToolsErrorCode : std::uint8_t {
  kFailed,  // the text says what went wrong
};

class [[nodiscard]] ToolsError {
 public:
  ToolsError(ToolsErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit ToolsError(std::string text) : ToolsError(ToolsErrorCode::kFailed, std::move(text)) {}

  ToolsErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  ToolsErrorCode code_;
  std::string text_;
};

}  // namespace vv::tools
