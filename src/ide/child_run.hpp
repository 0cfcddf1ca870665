// Running a helper of the IDE pane (git, ripgrep) to its end under a time limit.
//
// The helper's standard output and error are captured whole; `input`, when given, is written
// to its standard input, which is then closed. A helper that passes the limit is ended with
// its whole process group, so a stuck git cannot keep holding the repository's lock. Awaited
// inside a task on `runtime`; the limit is measured on `clock`.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "async/task.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace vv::ide {

struct LimitedRun {
  enum Outcome { kExited, kStartFailed, kTimedOut } outcome = kExited;
  std::error_code start_error;      // for kStartFailed
  platform::CapturedOutput output;  // for kExited
};

[[nodiscard]] async::Task<LimitedRun> run_with_limit(async::Runtime& runtime,
                                                     platform::Clock& clock,
                                                     platform::ProcessCommand command,
                                                     std::optional<std::string> input,
                                                     async::Duration limit);

}  // namespace vv::ide
