// The agent pool subsystem's error: a code callers branch on, and a display text, shown or
// logged by the caller. Plain value, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::pool {

enum class PoolErrorCode : std::uint8_t {
  kFailed,       // the text says what went wrong
  kDatabase,     // the database's own text
  kInvalidName,  // a Zir name the roster refuses
};

class [[nodiscard]] PoolError {
 public:
  PoolError(PoolErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit PoolError(std::string text) : PoolError(PoolErrorCode::kFailed, std::move(text)) {}
  // The database's own text (kDatabase).
  explicit PoolError(const store::StoreError& e) : PoolError(PoolErrorCode::kDatabase, e.text()) {}

  PoolErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  PoolErrorCode code_;
  std::string text_;
};

}  // namespace vv::pool
