// The scheduler subsystem's error: a code callers branch on, and the plain text the front end
// shows unchanged (the database error's own text, or one of the subsystem's fixed texts).
// Plain value, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::scheduler {

enum class SchedulerErrorCode : std::uint8_t {
  kFailed,           // the text says what went wrong
  kDatabase,         // the database's own text
  kNotFound,         // the task named is not there
  kInvalidArgument,  // a field or schedule the task cannot take
};

class [[nodiscard]] SchedulerError {
 public:
  SchedulerError(SchedulerErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  // A failure no caller tells apart from the others (kFailed).
  explicit SchedulerError(std::string text)
      : SchedulerError(SchedulerErrorCode::kFailed, std::move(text)) {}
  // The database's own text (kDatabase).
  explicit SchedulerError(const store::StoreError& e)
      : SchedulerError(SchedulerErrorCode::kDatabase, e.text()) {}

  SchedulerErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  SchedulerErrorCode code_;
  std::string text_;
};

template <class T>
using SchedulerResult = std::expected<T, SchedulerError>;

inline std::unexpected<SchedulerError> scheduler_fail(std::string text) {
  return std::unexpected(SchedulerError(std::move(text)));
}

inline std::unexpected<SchedulerError> scheduler_fail(SchedulerErrorCode code, std::string text) {
  return std::unexpected(SchedulerError(code, std::move(text)));
}

}  // namespace vv::scheduler
