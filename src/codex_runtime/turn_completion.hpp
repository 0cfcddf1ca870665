// The end of an interactive turn as the runtime reports it ("turn/completed"): the turn's file
// capture is finished first, and only then do the turn's closing events reach it, preceded by
// a status note when the file review is unavailable.
//
// `complete_runtime_turn` runs as a task of its own per completion, so finishing a capture (an
// after snapshot on the blocking pool) never holds up the dispatch of later notifications.
// `turn_captures` is locked for the marking pass and for each look-up or removal only, never
// while a capture is finished. The per-record `completed_turns` set settles the race with the
// send path: whichever of the two learns last that the turn is both known and completed
// finishes the capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "codex_runtime/registry.hpp"

namespace vv::codex_runtime {

struct CodexRuntime;

// The run_status note that tells the user the turn went on without a file review.
AgentEvent file_review_unavailable_message(const std::string& reason);

// Notes a completion of (generation, thread, turn) in one record; its key when the record's
// own turn completed (its `running` flag is then cleared).
std::optional<std::string> mark_turn_completed(const std::string& key, SessionCapture& record,
                                               std::uint64_t generation,
                                               const std::string& thread_id,
                                               const std::string& turn_id);

// Finishes the capture stored under `key`; the reason when its review is unavailable. The
// record goes once the capture reports itself finished.
[[nodiscard]] async::Task<std::optional<std::string>> finalize_turn_file_capture(
    CodexRuntime runtime, std::string key);

// Finishes the captures of the completed turn, then hands the notes and `batch` to the turn.
[[nodiscard]] async::Task<void> complete_runtime_turn(CodexRuntime runtime, std::string thread_id,
                                                      std::string turn_id, std::uint64_t generation,
                                                      std::vector<AgentEvent> batch,
                                                      std::optional<TurnIdentity> identity);

}  // namespace vv::codex_runtime
