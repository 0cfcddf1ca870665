/*
 * Handles a turn's reported completion. One pass over the capture records marks the completion and
 * collects the records whose own turn it was. Each of those captures is then finished in turn,
 * outside the registry lock. Any unavailable-review reason becomes a status note placed ahead of
 * the turn's closing batch when the turn is released.
 */
#include "codex_runtime/turn_completion.hpp"

#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/service_log.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {

namespace {}

AgentEvent file_review_unavailable_message(const std::string& reason) {
  return store::agent_event::RunStatus{0, "file_review_unavailable",
                                       "文件审阅不可用（任务继续）：" + reason};
}

std::optional<std::string> mark_turn_completed(const std::string& key, SessionCapture& record,
                                               std::uint64_t generation,
                                               const std::string& thread_id,
                                               const std::string& turn_id) {
  // Records of another connection generation or another thread are left untouched.
  if (record.generation != generation || record.thread_id != thread_id) return std::nullopt;
  // The completion is noted even when the record tracks a different turn of the thread, so a
  // completion that arrives before the send path learns the turn id is kept.
  record.completed_turns.insert(turn_id);
  if (record.turn_id != turn_id) return std::nullopt;
  record.running = false;
  return key;
}

async::Task<std::optional<std::string>> finalize_turn_file_capture(CodexRuntime runtime,
                                                                   std::string key) {
  std::optional<file_journal::TurnCapture> capture;
  {
    auto records = co_await runtime.turn_captures->lock();
    auto it = records->find(key);
    if (it == records->end()) co_return std::nullopt;
    // A copy is taken so the registry lock is not held while the capture is finished.
    capture = it->second.capture;
  }
  auto reason = co_await file_journal::finish_turn_capture(*capture, *runtime.clock);
  bool finished = false;
  {
    auto flag = co_await capture->finished->lock();
    finished = *flag;
  }
  // A capture that does not report itself finished keeps its record in the registry.
  if (finished) {
    auto records = co_await runtime.turn_captures->lock();
    records->erase(key);
  }
  if (reason) {
    log::warn(kServiceLogTarget, "Task finished but file review capture is unavailable",
              {{"reason", *reason}, {"session_id", capture->session_id}});
  }
  co_return reason;
}

async::Task<void> complete_runtime_turn(CodexRuntime runtime, std::string thread_id,
                                        std::string turn_id, std::uint64_t generation,
                                        std::vector<AgentEvent> batch,
                                        std::optional<TurnIdentity> identity) {
  std::vector<std::string> keys;
  {
    auto records = co_await runtime.turn_captures->lock();
    for (auto& [key, record] : *records) {
      if (auto own = mark_turn_completed(key, record, generation, thread_id, turn_id)) {
        keys.push_back(std::move(*own));
      }
    }
  }
  std::vector<AgentEvent> events;
  for (const auto& key : keys) {
    if (auto reason = co_await finalize_turn_file_capture(runtime, key)) {
      events.push_back(file_review_unavailable_message(*reason));
    }
  }
  // Without an identity the captures are still finished, but no events are delivered, the notes
  // included.
  if (!identity) co_return;
  for (auto& event : batch) events.push_back(std::move(event));
  co_await release_active_turn(runtime, thread_id, std::move(events), *identity);
}

}  // namespace vv::codex_runtime
