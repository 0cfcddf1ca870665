// Running a helper of the IDE pane (git, ripgrep) to its end under a time limit.
//
// The helper's standard output and error are captured whole; `input`, when given, is written
// to its standard input, which is then closed. A helper that passes the limit is ended with
// its whole process group, so a stuck git cannot keep holding the repository's lock. Awaited
// inside a task on `runtime`; the limit is measured on `clock`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "async/task.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace vv::ide {

struct LimitedRun {
  // kStopped: the reader of a streamed run asked to stop (`run_lines_with_limit`).
  enum Outcome { kExited, kStartFailed, kTimedOut, kStopped } outcome = kExited;
  std::error_code start_error;      // for kStartFailed
  platform::CapturedOutput output;  // for kExited
};

[[nodiscard]] async::Task<LimitedRun> run_with_limit(async::Runtime& runtime,
                                                     platform::Clock& clock,
                                                     platform::ProcessCommand command,
                                                     std::optional<std::string> input,
                                                     async::Duration limit);

// The same for a helper whose output can be endless (a search of "/"): its standard output is
// handed to `on_line` line by line as it arrives and never held whole (lines longer than
// `max_line` bytes are skipped), its standard error is read and dropped, and its input is
// closed. `on_line` answering false ends the helper with its process group at once: kStopped.
// `output.stdout_text` and `stderr_text` stay empty.
[[nodiscard]] async::Task<LimitedRun> run_lines_with_limit(
    async::Runtime& runtime, platform::Clock& clock, platform::ProcessCommand command,
    async::Duration limit, std::size_t max_line, std::function<bool(std::string_view)> on_line);

}  // namespace vv::ide
