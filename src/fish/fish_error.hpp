// The fish subsystem's error: a code callers branch on and a display text. Plain value, any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vv::fish {

enum class FishErrorCode : std::uint8_t {
  kInvalid,       // a FISH.toml that does not read as a definition; the text is the reader's
  kNoDataFolder,  // the roaming application-data folder cannot be resolved
};

class [[nodiscard]] FishError {
 public:
  FishError(FishErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}

  FishErrorCode code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  FishErrorCode code_;
  std::string text_;
};

}  // namespace vv::fish
