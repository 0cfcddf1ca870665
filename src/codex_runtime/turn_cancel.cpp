/*
 * Cancels turns in two ways. An interactive turn is looked up in the session-turn registry,
 * flagged, and interrupted over the app-server connection it runs on, while a background run only
 * has its shared cancel flag raised. `interrupt_turn` snapshots the client under the slot lock and
 * sends the request under the request time limit. After a success it ends the turn's leftover
 * commands; after a failure it triggers the safety stop, but only while the capture record still
 * shows the turn running. In every case it then releases the turn with one cancelled event.
 */
#include "codex_runtime/turn_cancel.hpp"

#include <chrono>

#include "codex_runtime/client.hpp"
#include "codex_runtime/payload.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/turn_processes.hpp"

namespace vv::codex_runtime {

namespace {

// Yields nothing unless both the result and its member are JSON objects; the id itself is read by
// `json_str_field`.
std::optional<std::string> inner_id(const nlohmann::json& result, std::string_view member) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find(member);
  if (it == result.end() || !it->is_object()) return std::nullopt;
  return json_str_field(*it, "id");
}

// Whether the turn's capture record says the turn may still be writing.
async::Task<bool> turn_still_running(const CodexRuntime& runtime, std::uint64_t generation,
                                     const std::string& thread_id, const std::string& turn_id) {
  auto records = co_await runtime.turn_captures->lock();
  for (const auto& [key, record] : *records) {
    // All four must match: a record from an older connection generation, or for another turn of
    // the same thread, does not count as running.
    if (record.generation == generation && record.thread_id == thread_id &&
        record.turn_id == turn_id && record.running) {
      co_return true;
    }
  }
  co_return false;
}

}  // namespace

std::optional<std::string> json_thread_id(const nlohmann::json& result) {
  return inner_id(result, "thread");
}

std::optional<std::string> json_turn_id(const nlohmann::json& result) {
  return inner_id(result, "turn");
}

async::Task<std::expected<void, CodexServiceError>> interrupt_turn(
    CodexRuntime runtime, std::string thread_id, std::string turn_id,
    std::shared_ptr<TurnState> turn_state, std::uint64_t generation) {
  std::shared_ptr<AppServerClient> client;
  {
    // The client is copied out so the slot lock is released before any request is sent.
    auto slot = co_await runtime.app_server->lock();
    client = *slot;
  }
  std::optional<AppServerClientError> failure;
  // A connection of another generation no longer carries this turn: no request goes out, `failure`
  // stays empty, and the turn is still released as cancelled with success.
  if (client && client->generation == generation) {
    nlohmann::json params = nlohmann::json::object();
    params["threadId"] = thread_id;
    params["turnId"] = turn_id;
    auto outcome = co_await platform::with_time_limit(
        *runtime.clock, runtime.request_timeout,
        app_server_request(client->transport, "turn/interrupt", std::move(params)));
    if (!outcome) {
      // An empty outcome means the time limit ran out before the runtime answered.
      failure = AppServerClientError::timeout();
    } else if (!*outcome) {
      failure = outcome->error();
    }
  }
  // The runtime keeps a turn's commands running after it answered the interrupt.
  if (client && client->generation == generation && !failure) {
    co_await end_turn_commands(runtime, client, thread_id, turn_id, turn_state);
  }
  // Nested, not `failure && co_await ...`: g++ 12 may await the right side regardless.
  if (failure) {
    // A failed interrupt only escalates while the capture record says the turn may still write; a
    // turn that settled meanwhile is just released.
    if (co_await turn_still_running(runtime, generation, thread_id, turn_id)) {
      auto stopped = co_await stop_runtime_for_safety(runtime, client, kReasonInterruptUnsettled);
      if (!stopped) co_return std::unexpected(stopped.error());
    }
  }
  std::vector<AgentEvent> cancelled;
  cancelled.push_back(store::agent_event::Cancelled{});
  // Named first: g++ 12 may destroy a temporary built inside a co_await expression twice.
  const TurnIdentity identity{std::move(turn_state), generation};
  co_await release_active_turn(runtime, thread_id, std::move(cancelled), identity);
  // The failure is reported only after the turn has received its cancelled event.
  if (failure) co_return std::unexpected(CodexServiceError::app_server(*failure));
  co_return std::expected<void, CodexServiceError>{};
}

async::Task<std::expected<void, CodexServiceError>> cancel_session_turn(CodexRuntime runtime,
                                                                        std::string session_id) {
  std::optional<SessionTurn> turn;
  {
    auto turns = co_await runtime.session_turns->lock();
    auto it = turns->find(session_id);
    if (it == turns->end()) co_return std::expected<void, CodexServiceError>{};
    // The flag is raised under the registry lock, before the copy is taken, so a send path that
    // reads the entry afterwards sees it.
    if (it->second.turn_state) it->second.turn_state->cancelled = true;
    // The copy's run guard keeps the gate counting until the interrupt is settled.
    turn = it->second;
  }
  if (!turn->thread_id || !turn->turn_id || !turn->generation || !turn->turn_state) {
    // Not started on the runtime yet: the send path sees the flag once it learns the turn id.
    co_return std::expected<void, CodexServiceError>{};
  }
  co_return co_await interrupt_turn(runtime, *turn->thread_id, *turn->turn_id, turn->turn_state,
                                    *turn->generation);
}

async::Task<std::expected<void, CodexServiceError>> interrupt_thread_turn(CodexRuntime runtime,
                                                                          std::string thread_id,
                                                                          std::string turn_id) {
  std::optional<SessionTurn> first;
  {
    auto turns = co_await runtime.session_turns->lock();
    for (auto& [session, turn] : *turns) {
      if (turn.thread_id != thread_id || turn.turn_id != turn_id) continue;
      if (turn.turn_state) turn.turn_state->cancelled = true;
      // Every matching session is flagged, but only the first one with both a generation and a
      // turn state is interrupted, so at most one request goes out.
      if (!first && turn.generation && turn.turn_state) first = turn;
    }
  }
  if (!first) co_return std::expected<void, CodexServiceError>{};
  co_return co_await interrupt_turn(runtime, std::move(thread_id), std::move(turn_id),
                                    first->turn_state, *first->generation);
}

async::Task<bool> signal_session_cancel(CodexRuntime runtime, std::string session_id) {
  auto cancels = co_await runtime.background_cancels->lock();
  auto it = cancels->find(session_id);
  // An entry whose flag pointer is null counts as not registered.
  if (it == cancels->end() || !it->second) co_return false;
  it->second->store(true);
  co_return true;
}

async::Task<void> signal_every_background_cancel(CodexRuntime runtime) {
  auto cancels = co_await runtime.background_cancels->lock();
  for (auto& [session, flag] : *cancels) {
    if (flag) flag->store(true);
  }
}

async::Task<bool> wait_background_runs_ended(CodexRuntime runtime, async::Duration limit) {
  platform::Clock& clock = *runtime.clock;
  const auto end = clock.steady_now() + limit;
  for (;;) {
    {
      auto cancels = co_await runtime.background_cancels->lock();
      // The lock is released before sleeping so that runs which are finishing can deregister.
      if (cancels->empty()) co_return true;
    }
    // The registry is checked before the deadline, so a zero limit still gets one look. With a 120
    // ms limit the checks fall near 0, 50, 100 and 150 ms and the last one returns false, so the
    // wait can overrun by up to one 50 ms step.
    if (clock.steady_now() >= end) co_return false;
    co_await clock.sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vv::codex_runtime
