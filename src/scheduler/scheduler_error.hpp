// The scheduler subsystem's error: the plain text the front end shows unchanged (the database
// error's own text, or one of the subsystem's fixed texts).
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "store/store_error.hpp"

namespace vv::scheduler {

struct [[nodiscard]] SchedulerError {
  std::string message;

  SchedulerError() = default;
  explicit SchedulerError(std::string text) : message(std::move(text)) {}
  explicit SchedulerError(const store::StoreError& e) : message(e.text()) {}

  const std::string& text() const { return message; }
};

template <class T>
using SchedulerResult = std::expected<T, SchedulerError>;

inline std::unexpected<SchedulerError> scheduler_fail(std::string text) {
  return std::unexpected(SchedulerError(std::move(text)));
}

}  // namespace vv::scheduler
