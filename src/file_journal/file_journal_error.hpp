// The error of every file journal operation: one display text.
//
// Journal failures reach the front end as plain texts, most of them beginning with a stable
// upper-case code ("UNSAFE_PATH: ...", "CONFLICT: ..."). Where a step wraps a cause with a
// message of its own, only that outermost message is kept. Plain value; any thread.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::file_journal {

class [[nodiscard]] JournalError {
 public:
  explicit JournalError(std::string text) : text_(std::move(text)) {}
  JournalError(const store::StoreError& e) : text_(e.text()) {}  // NOLINT: SQLite's own text

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

template <class T>
using JournalResult = std::expected<T, JournalError>;

inline std::unexpected<JournalError> journal_fail(std::string text) {
  return std::unexpected(JournalError(std::move(text)));
}

}  // namespace vv::file_journal
