// A warning that someone else decides how often to cause (a refused connection, say), logged
// at a bounded rate so that they cannot fill this user's logs.
//
// The first occurrence after a quiet interval is logged at once; the ones after it are only
// counted until the interval has passed, and the next occurrence then logs one line for all
// of them, with the fields `count` (occurrences the line stands for) and `seconds` (since the
// line before). What is still counted when the warning is flushed or destroyed is logged then.
// So a flood costs at most one line per interval. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vv::log {

inline constexpr std::chrono::seconds kWarningInterval{60};

class ThrottledWarning {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is for tests; empty: the steady clock.
  ThrottledWarning(std::string_view target, std::string message,
                   std::chrono::steady_clock::duration interval = kWarningInterval, Now now = {});
  ~ThrottledWarning();
  ThrottledWarning(const ThrottledWarning&) = delete;
  ThrottledWarning& operator=(const ThrottledWarning&) = delete;

  // One occurrence; the line is the message followed by the latest occurrence's `detail`.
  void occurred(std::string detail = {});
  // Logs what is counted and not yet logged.
  void flush();

 private:
  void emit_locked(std::chrono::steady_clock::time_point now);

  std::string target_;
  std::string message_;
  std::chrono::steady_clock::duration interval_;
  Now now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;  // when a line last went out
  std::uint64_t counted_ = 0;
  std::string detail_;
};

}  // namespace vv::log
