// The memory subsystem's error: a code callers branch on, and the plain text the front end
// shows unchanged (the database error's own text). Plain value, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::memory {

enum class MemoryErrorCode : std::uint8_t {
  kFailed,    // the text says what went wrong
  kDatabase,  // the database's own text
};

class [[nodiscard]] MemoryError {
 public:
  MemoryError(MemoryErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit MemoryError(std::string text) : MemoryError(MemoryErrorCode::kFailed, std::move(text)) {}
  // The database's own text (kDatabase).
  explicit MemoryError(const store::StoreError& e)
      : MemoryError(MemoryErrorCode::kDatabase, e.text()) {}

  MemoryErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  MemoryErrorCode code_;
  std::string text_;
};

template <class T>
using MemoryResult = std::expected<T, MemoryError>;

}  // namespace vv::memory
