/*
 * Rate-limits one warning. occurred counts under a mutex and calls emit_locked when no line has
 * gone out yet or the interval has passed since the last one. flush and the destructor log
 * whatever is still counted.
 */
#include "util/log_throttle.hpp"

#include <utility>
#include <vector>

#include "util/log.hpp"

namespace vv::log {

using Clock = std::chrono::steady_clock;

ThrottledWarning::ThrottledWarning(std::string_view target, std::string message,
                                   Clock::duration interval, Now now)
    : target_(target),
      message_(std::move(message)),
      interval_(interval),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

ThrottledWarning::~ThrottledWarning() {
  flush();
}

void ThrottledWarning::occurred(std::string detail) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  ++counted_;
  detail_ = std::move(detail);
  if (!last_line_ || now - *last_line_ >= interval_) emit_locked(now);
}

void ThrottledWarning::flush() {
  std::lock_guard lock(mu_);
  if (counted_ > 0) emit_locked(now_());
}

// With a 60 s interval, occurrences at 0, 10, 20 and 70 s give two lines. The line at 0 has no
// fields; the line at 70 has count 3 and seconds 70.
void ThrottledWarning::emit_locked(Clock::time_point now) {
  std::vector<Field> fields;
  if (counted_ > 1) {
    // Every counted one came after the last line.
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(now - last_line_.value_or(now));
    fields.push_back({"count", std::to_string(counted_)});
    fields.push_back({"seconds", std::to_string(took.count())});
  }
  warn(target_, message_ + detail_, std::move(fields));
  last_line_ = now;
  counted_ = 0;
}

}  // namespace vv::log
