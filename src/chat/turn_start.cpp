#include "chat/turn_start.hpp"

#include "chat/runtime_calls.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "codex_runtime/turn_completion.hpp"
#include "file_journal/turn_capture.hpp"

namespace vv::chat {

namespace cr = codex_runtime;
using cr::CodexServiceError;
using Started = std::expected<StartedTurn, CodexServiceError>;

namespace {

bool own(const cr::SessionTurn& turn, const std::shared_ptr<cr::TurnState>& token) {
  return turn.turn_state == token;
}

// Runs `change` on the session's turn record when it is this turn's; false when it is not.
template <class F>
async::Task<bool> with_own_record(const cr::CodexRuntime& runtime, const std::string& session_id,
                                  const std::shared_ptr<cr::TurnState>& token, F change) {
  auto turns = co_await runtime.session_turns->lock();
  auto it = turns->find(session_id);
  if (it == turns->end() || !own(it->second, token)) co_return false;
  change(it->second);
  co_return true;
}

std::unexpected<CodexServiceError> cancelled() {
  return std::unexpected(CodexServiceError::cancelled());
}

// The safety stop after a turn start that cannot be trusted; its own error wins.
async::Task<CodexServiceError> stop_after(cr::CodexRuntime runtime,
                                          std::shared_ptr<cr::AppServerClient> client,
                                          std::string reason, CodexServiceError failure) {
  auto stopped = co_await cr::stop_runtime_for_safety(std::move(runtime), std::move(client),
                                                      std::move(reason));
  if (!stopped) co_return stopped.error();
  co_return failure;
}

}  // namespace

async::Task<Started> start_local_turn(cr::CodexRuntime runtime, std::string session_id,
                                      std::shared_ptr<cr::TurnState> token, TurnRequest request) {
  if (token->cancelled.load()) co_return cancelled();

  file_journal::TurnCapture capture =
      co_await file_journal::begin_turn_capture(request.workspace, session_id, *runtime.clock);
  const std::string key = capture.turn_key;
  bool registered = false;
  {
    auto turns = co_await runtime.session_turns->lock();
    auto it = turns->find(session_id);
    if (it != turns->end() && own(it->second, token) && !token->cancelled.load()) {
      cr::SessionCapture record;
      record.capture = capture;
      record.run_guard = it->second.run_guard;
      {
        auto captures = co_await runtime.turn_captures->lock();
        (*captures)[key] = std::move(record);
      }
      it->second.capture_key = key;
      registered = true;
    }
  }
  if (!registered) {
    (void)co_await file_journal::finish_turn_capture(capture, *runtime.clock);
    co_return cancelled();
  }
  if (token->cancelled.load()) co_return cancelled();

  auto client = co_await ensure_app_server(runtime, token);
  if (!client) co_return std::unexpected(client.error().service_error());
  const std::uint64_t generation = (*client)->generation;
  auto set_generation = [&](cr::SessionTurn& t) { t.generation = generation; };
  (void)co_await with_own_record(runtime, session_id, token, set_generation);
  if (token->cancelled.load()) co_return cancelled();

  auto db = cr::runtime_db(runtime);
  if (!db) co_return std::unexpected(db.error());
  auto binding = cr::load_session_binding(*db, session_id);
  if (!binding) co_return std::unexpected(CodexServiceError::session_map(binding.error()));
  std::string thread_id;
  bool need_new_thread = !binding->has_value();
  if (binding->has_value()) {
    const std::string bound = (*binding)->codex_thread_id;
    auto resumed = co_await resume_thread(runtime, *client, token, bound, request);
    if (resumed) {
      thread_id = cr::json_thread_id(*resumed).value_or(bound);
    } else if (resumed.error().is_rpc_error() && !token->cancelled.load()) {
      need_new_thread = true;
    } else if (resumed.error().is_rpc_error()) {
      co_return cancelled();
    } else {
      co_return std::unexpected(resumed.error().service_error());
    }
  }
  if (need_new_thread) {
    auto started = co_await start_thread(runtime, *client, token, request);
    if (!started) co_return std::unexpected(started.error().service_error());
    auto id = cr::json_thread_id(*started);
    if (!id) co_return std::unexpected(CodexServiceError::missing_response_id("thread.id"));
    thread_id = std::move(*id);
  }
  if (token->cancelled.load()) co_return cancelled();

  auto set_thread = [&](cr::SessionTurn& t) { t.thread_id = thread_id; };
  if (!co_await with_own_record(runtime, session_id, token, set_thread)) co_return cancelled();
  auto saved = cr::save_session_binding(*db, session_id, thread_id, request.workspace,
                                        request.provider_id, request.model);
  if (!saved) co_return std::unexpected(CodexServiceError::session_map(saved.error()));

  {
    cr::ApprovalPolicy policy;
    policy.turn_state = token;
    policy.generation = generation;
    policy.confirm_shell_commands = request.confirm_shell_commands;
    policy.confirm_file_writes = request.confirm_file_writes;
    policy.confirm_mcp_tool_calls = request.confirm_mcp_tool_calls;
    auto policies = co_await runtime.approval_policies->lock();
    (*policies)[thread_id] = std::move(policy);
  }
  auto [events_tx, events_rx] = async::make_channel<cr::AgentEvent>();
  {
    cr::ActiveTurn route;
    route.turn_state = token;
    route.generation = generation;
    route.events_tx = std::move(events_tx);
    auto routes = co_await runtime.active_turns->lock();
    (*routes)[thread_id] = std::move(route);
  }
  {
    auto sessions = co_await runtime.thread_sessions->lock();
    (*sessions)[std::make_pair(generation, thread_id)] = session_id;
  }
  const cr::TurnIdentity identity{token, generation};
  if (capture.error) {
    std::vector<cr::AgentEvent> note;
    note.push_back(cr::file_review_unavailable_message(*capture.error));
    co_await cr::release_active_turn(runtime, thread_id, std::move(note), identity);
  }
  if (token->cancelled.load()) co_return cancelled();

  {
    auto captures = co_await runtime.turn_captures->lock();
    if (auto it = captures->find(key); it != captures->end()) {
      it->second.thread_id = thread_id;
      it->second.generation = generation;
      it->second.running = true;
    }
  }

  auto turn = co_await start_turn(runtime, *client, token, thread_id, request);
  std::string turn_id;
  if (turn) {
    auto id = cr::json_turn_id(*turn);
    if (!id) {
      // Named first: g++ 12 may destroy a temporary built inside a co_await twice.
      const std::string reason = cr::kReasonTurnStartWithoutId;
      const auto missing = CodexServiceError::missing_response_id("turn.id");
      auto failure = co_await stop_after(runtime, *client, reason, missing);
      co_return std::unexpected(std::move(failure));
    }
    turn_id = std::move(*id);
  } else if (turn.error().is_rpc_error()) {
    {
      auto captures = co_await runtime.turn_captures->lock();
      if (auto it = captures->find(key); it != captures->end()) it->second.running = false;
    }
    co_return std::unexpected(turn.error().service_error());
  } else {
    const std::string reason = cr::kReasonTurnStartUnsettled;
    const auto outcome = turn.error().service_error();
    auto failure = co_await stop_after(runtime, *client, reason, outcome);
    co_return std::unexpected(std::move(failure));
  }

  // The turn id goes into the route and the waiting batches into the channel under one hold
  // of the route lock: a later notification is delivered only after them.
  {
    auto routes = co_await runtime.active_turns->lock();
    auto it = routes->find(thread_id);
    if (it != routes->end() && it->second.identity() == identity) {
      it->second.turn_id = turn_id;
      std::vector<std::pair<std::optional<std::string>, std::vector<cr::AgentEvent>>> waiting;
      waiting.swap(it->second.pending_events);
      std::vector<cr::AgentEvent> batch;
      if (!token->cancelled.load()) {
        for (auto& [id, events] : waiting) {
          if (id && *id != turn_id) continue;
          for (auto& e : events) batch.push_back(std::move(e));
        }
      }
      if (!batch.empty()) co_await cr::deliver_to_route(runtime, *routes, it, std::move(batch));
    }
  }
  bool ended_first = false;
  {
    auto captures = co_await runtime.turn_captures->lock();
    if (auto it = captures->find(key); it != captures->end()) {
      it->second.turn_id = turn_id;
      ended_first = it->second.completed_turns.erase(turn_id) > 0;
    }
  }
  if (ended_first) (void)co_await cr::finalize_turn_file_capture(runtime, key);

  auto set_turn = [&](cr::SessionTurn& t) { t.turn_id = turn_id; };
  (void)co_await with_own_record(runtime, session_id, token, set_turn);
  if (token->cancelled.load()) {
    auto interrupted = co_await cr::interrupt_thread_turn(runtime, thread_id, turn_id);
    if (!interrupted) co_return std::unexpected(interrupted.error());
    co_return cancelled();
  }
  co_return StartedTurn{std::move(thread_id), std::move(turn_id), std::move(events_rx)};
}

}  // namespace vv::chat
