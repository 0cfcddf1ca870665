#include "chat/local_turn.hpp"

#include "codex_runtime/process.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/turn_completion.hpp"
#include "file_journal/turn_capture.hpp"
#include "store/session_store.hpp"

namespace vv::chat {

namespace cr = codex_runtime;

namespace {

template <class Map>
void erase_if_token(Map& map, const std::string& key, const std::shared_ptr<cr::TurnState>& token) {
  auto it = map.find(key);
  if (it != map.end() && it->second.turn_state == token) map.erase(it);
}

}  // namespace

async::Task<bool> finish_local_turn(cr::CodexRuntime runtime, std::string session_id,
                                    std::shared_ptr<cr::TurnState> token) {
  std::optional<cr::SessionTurn> turn;
  {
    auto turns = co_await runtime.session_turns->lock();
    auto it = turns->find(session_id);
    if (it == turns->end() || it->second.turn_state != token) co_return false;
    turn = it->second;
  }

  if (turn->capture_key) {
    std::optional<cr::SessionCapture> record;
    {
      auto captures = co_await runtime.turn_captures->lock();
      auto it = captures->find(*turn->capture_key);
      if (it != captures->end()) record = it->second;
    }
    if (record && !record->running) {
      (void)co_await cr::finalize_turn_file_capture(runtime, *turn->capture_key);
    } else if (record) {
      co_await file_journal::mark_turn_capture_unavailable(
          record->capture, kLocalEndBeforeRemoteTerminal, *runtime.clock);
    }
  }

  if (turn->thread_id) {
    {
      auto routes = co_await runtime.active_turns->lock();
      erase_if_token(*routes, *turn->thread_id, token);
    }
    {
      auto policies = co_await runtime.approval_policies->lock();
      erase_if_token(*policies, *turn->thread_id, token);
    }
    {
      auto pending = co_await runtime.pending_approvals->lock();
      std::erase_if(*pending, [&](const auto& e) { return e.second.turn_state == token; });
    }
  }
  turn.reset();

  auto turns = co_await runtime.session_turns->lock();
  auto it = turns->find(session_id);
  if (it == turns->end() || it->second.turn_state != token) co_return false;
  {
    auto slot = co_await runtime.usage_db->lock();
    if (*slot) {
      auto conn = co_await (*slot)->lock();
      (void)store::db_set_session_status(*conn, session_id, "idle");
    }
  }
  turns->erase(it);
  co_return true;
}

async::Task<void> end_turns_for_shutdown(cr::CodexRuntime runtime) {
  std::vector<std::pair<std::string, std::shared_ptr<cr::TurnState>>> turns;
  {
    auto records = co_await runtime.session_turns->lock();
    for (const auto& [session, turn] : *records) {
      if (turn.turn_state) {
        turn.turn_state->cancelled = true;
        turns.emplace_back(session, turn.turn_state);
      }
    }
  }
  std::shared_ptr<cr::AppServerClient> client;
  {
    auto slot = co_await runtime.app_server->lock();
    client = *slot;
  }
  if (client) {
    const std::string reason = cr::kReasonRuntimeShutDown;
    (void)co_await cr::stop_runtime_for_safety(runtime, client, reason);
  }
  for (const auto& [session, token] : turns) {
    (void)co_await finish_local_turn(runtime, session, token);
  }
}

}  // namespace vv::chat
