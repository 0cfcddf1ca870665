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

  // A write into pool `pool_id`: a refused reference (the pool's row is missing) reads as
  // "Pool '<id>' not found" instead of the database's constraint text.
  static PoolError pool_write(const store::StoreError& e, const std::string& pool_id) {
    if (e.is_missing_reference()) return PoolError("Pool '" + pool_id + "' not found");
    return PoolError(e);
  }

  PoolErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  PoolErrorCode code_;
  std::string text_;
};

}  // namespace vv::pool
