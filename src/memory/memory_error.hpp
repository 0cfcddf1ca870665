// The memory subsystem's error: the plain text the front end shows unchanged (the database
// error's own text).
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::memory {

struct [[nodiscard]] MemoryError {
  std::string message;

  MemoryError() = default;
  explicit MemoryError(std::string text) : message(std::move(text)) {}
  explicit MemoryError(const store::StoreError& e) : message(e.text()) {}

  const std::string& text() const { return message; }
};

template <class T>
using MemoryResult = std::expected<T, MemoryError>;

}  // namespace vv::memory
