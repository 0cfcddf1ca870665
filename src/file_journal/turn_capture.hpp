// The file capture around one agent turn: a before snapshot when the turn starts, an after
// snapshot once its writers have stopped, and the turn row in between.
//
// A capture never holds up or fails its turn: every problem makes the capture unavailable,
// is stored in the journal and logged as a warning. Each operation does its journal work on
// the runtime's blocking pool, one write transaction per step; the operations are awaited
// inside runtime tasks. Copies of a TurnCapture share its `finished` lock (held across a whole
// after-snapshot attempt, so two finishes never overlap) and its `unavailable` flag.
//
// The capture records which process opened it. When that process is gone, or the capture is
// older than any turn runs, the next opening of the journal closes it as unavailable.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/mutex.hpp"
#include "async/task.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::file_journal {

inline constexpr std::string_view kTurnCaptureTarget =
    "ondrelle_tormalind_lib::codex_runtime::service::turn_capture";

struct TurnCapture {
  std::string workspace;  // canonical once the baseline step resolved it
  std::string session_id;
  std::string turn_key;              // "runtime_" + a new UUID
  std::optional<std::string> error;  // why no baseline exists
  std::shared_ptr<async::AsyncMutex<bool>> finished =
      std::make_shared<async::AsyncMutex<bool>>(false);
  std::shared_ptr<std::atomic<bool>> unavailable = std::make_shared<std::atomic<bool>>(false);
};

// Always returns a capture; a failure is inside it (`error`, `unavailable`) and is logged.
[[nodiscard]] async::Task<TurnCapture> begin_turn_capture(std::string workspace,
                                                          std::string session_id,
                                                          const platform::Clock& clock);

// Stores the after snapshot; absent when it was stored or nothing remained to do.
[[nodiscard]] async::Task<std::optional<std::string>> finish_turn_capture(
    TurnCapture capture, const platform::Clock& clock);

// For a turn whose writers cannot be confirmed stopped. Failures are only logged.
[[nodiscard]] async::Task<void> mark_turn_capture_unavailable(TurnCapture capture,
                                                              std::string reason,
                                                              const platform::Clock& clock);

// After the turn's process is confirmed shut down. Failures are only logged; the capture is
// finished afterwards in every case.
[[nodiscard]] async::Task<void> abandon_turn_capture(TurnCapture capture,
                                                     const platform::Clock& clock);

// The blocking steps (each opens the journal, runs one transaction and closes it).
struct BaselineOutcome {
  std::string workspace;
  std::optional<std::string> error;
};
BaselineOutcome open_turn_baseline(std::string workspace, std::string_view session_id,
                                   std::string_view turn_key, const platform::Clock& clock);
std::optional<std::string> store_after_snapshot(std::string_view workspace,
                                                std::string_view session_id,
                                                std::string_view turn_key,
                                                const platform::Clock& clock);
std::optional<std::string> record_capture_unavailable(std::string_view workspace,
                                                      std::string_view session_id,
                                                      std::string_view turn_key,
                                                      std::string_view reason,
                                                      const platform::Clock& clock);
std::optional<std::string> record_capture_abandoned(std::string_view workspace,
                                                    std::string_view session_id,
                                                    std::string_view turn_key,
                                                    const platform::Clock& clock);

}  // namespace vv::file_journal
