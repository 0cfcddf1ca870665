/*
 * Implements the turn commands. respond_permission resolves a confirmation held in the
 * application's own pending map when one matches the id, and only otherwise forwards the answer to
 * the runtime. chat_cancel ignores the result of every step and always succeeds, while
 * codex_chat_cancel reports the runtime's error text.
 */
#include "chat/turn_commands.hpp"

#include <nlohmann/json.hpp>

#include "agent_core/agent_events.hpp"
#include "codex_runtime/approvals.hpp"
#include "codex_runtime/run_cancel.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "store/session_store.hpp"
#include "util/event_sink.hpp"

namespace vv::chat {

namespace cr = codex_runtime;

async::Task<std::expected<void, ChatError>> respond_permission(
    std::shared_ptr<state::AppState> state, std::shared_ptr<cr::CodexRuntime> runtime,
    std::string request_id, bool approved, std::optional<bool> for_session) {
  if (state->pending_confirmations) {
    auto waiting = co_await state->pending_confirmations->lock();
    // Extracting removes the entry, so a repeated answer for the same id no longer finds it and
    // goes to the runtime.
    auto node = waiting->extract(request_id);
    if (node) {
      (void)node.mapped().send(approved);
      co_return std::expected<void, ChatError>{};
    }
  }
  auto answered = co_await cr::respond_permission(*runtime, std::move(request_id), approved,
                                                  for_session.value_or(false));
  if (!answered) co_return chat_fail(answered.error().text());
  co_return std::expected<void, ChatError>{};
}

async::Task<std::expected<void, ChatError>> chat_cancel(std::reference_wrapper<host::AppHandle> app,
                                                        std::shared_ptr<state::AppState> state,
                                                        std::string session_id) {
  (void)co_await cr::cancel_session_run(*state, session_id);
  {
    // The status is written as idle whatever the cancel did; a store failure is ignored.
    auto conn = co_await state->db->lock();
    (void)store::db_set_session_status(*conn, session_id, "idle");
  }
  // One event on the session's own channel and one broadcast carrying the session id.
  EventSink& sink = app.get().events();
  (void)sink.emit(agent_core::agent_event_name(session_id), nlohmann::json{{"type", "cancelled"}});
  (void)sink.emit(agent_core::kAgentBroadcast,
                  nlohmann::json{{"sessionId", session_id}, {"type", "cancelled"}});
  co_return std::expected<void, ChatError>{};
}

async::Task<std::expected<void, ChatError>> codex_chat_cancel(
    std::shared_ptr<cr::CodexRuntime> runtime, std::optional<std::string> session_id,
    std::optional<std::string> thread_id, std::optional<std::string> turn_id) {
  std::expected<void, cr::CodexServiceError> done;
  // A session id takes precedence; any thread and turn ids are then ignored.
  if (session_id) {
    done = co_await cr::cancel_session_turn(*runtime, std::move(*session_id));
  } else if (!thread_id || !turn_id) {
    co_return chat_fail(kMissingCancelTarget);
  } else {
    done = co_await cr::interrupt_thread_turn(*runtime, std::move(*thread_id), std::move(*turn_id));
  }
  if (!done) co_return chat_fail(done.error().text());
  co_return std::expected<void, ChatError>{};
}

}  // namespace vv::chat
