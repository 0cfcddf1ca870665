/*
 * Starts one local chat turn on the Codex app server and returns the thread id, the turn id and
 * the receiver of the turn's events. `start_local_turn` goes step by step. It begins and registers
 * the file capture, makes sure the app server runs and binds the session to its generation. It
 * then resumes the session's bound thread or starts a new one, saves the binding, and installs the
 * event route with the approval policy before starting the turn. The shared `token` is checked
 * between steps, and a cancel seen there ends the start as `cancelled`. A turn start whose outcome
 * cannot be trusted stops the runtime for safety through `stop_after`.
 */
#include "chat/turn_start.hpp"

#include "chat/runtime_calls.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/provider_watch.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "codex_runtime/turn_completion.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "file_journal/turn_capture.hpp"

namespace vv::chat {

namespace cr = codex_runtime;
using cr::CodexServiceError;
using Started = std::expected<StartedTurn, CodexServiceError>;

namespace {

std::unexpected<CodexServiceError> cancelled() {
  return std::unexpected(CodexServiceError::cancelled());
}

// The safety stop after a turn start that cannot be trusted; its own error wins.
async::Task<CodexServiceError> stop_after(cr::CodexRuntime runtime,
                                          std::shared_ptr<cr::AppServerClient> client,
                                          std::string reason, CodexServiceError failure) {
  auto stopped = co_await cr::stop_runtime_for_safety(std::move(runtime), std::move(client),
                                                      std::move(reason));
  // When the safety stop itself fails, its error is returned in place of `failure`.
  if (!stopped) co_return stopped.error();
  co_return failure;
}

}  // namespace

async::Task<Started> start_local_turn(cr::CodexRuntime runtime, std::string session_id,
                                      std::shared_ptr<cr::TurnState> token, TurnRequest request) {
  // A cancel before any work returns at once, before any capture begins.
  if (token->cancelled.load()) co_return cancelled();

  file_journal::TurnCapture capture =
      co_await file_journal::begin_turn_capture(request.workspace, session_id, *runtime.clock);
  // The capture's turn key is copied here so the capture can be marked and finalized later.
  const std::string key = capture.turn_key;
  const bool registered = co_await cr::register_capture(runtime, session_id, token, capture);
  // When the capture cannot be registered, it is finished at once and the start reports a cancel.
  if (!registered) {
    (void)co_await file_journal::finish_turn_capture(capture, *runtime.clock);
    co_return cancelled();
  }
  if (token->cancelled.load()) co_return cancelled();

  auto client = co_await ensure_app_server(runtime, token);
  if (!client) co_return std::unexpected(client.error().service_error());
  // The client's generation goes into the session note, the approval policy and the turn identity,
  // tying all three to this app-server instance.
  const std::uint64_t generation = (*client)->generation;
  const cr::SessionTurnNote on_generation{.generation = generation};
  (void)co_await cr::bind_session_turn(runtime, session_id, token, on_generation);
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
      // The thread id from the response wins; the bound id is the fallback.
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

  const cr::SessionTurnNote on_thread{.thread_id = thread_id};
  // A refused binding of the thread id counts as a cancel.
  if (!co_await cr::bind_session_turn(runtime, session_id, token, on_thread)) co_return cancelled();
  auto saved = cr::save_session_binding(*db, session_id, thread_id, request.workspace,
                                        request.provider_id, request.model);
  if (!saved) co_return std::unexpected(CodexServiceError::session_map(saved.error()));

  cr::ApprovalPolicy policy;
  policy.turn_state = token;
  policy.generation = generation;
  policy.confirm_shell_commands = request.confirm_shell_commands;
  policy.confirm_file_writes = request.confirm_file_writes;
  policy.confirm_mcp_tool_calls = request.confirm_mcp_tool_calls;
  // The sender goes to the installed route and the receiver back to the caller in the result.
  auto [events_tx, events_rx] = async::make_channel<cr::AgentEvent>();
  co_await cr::install_route(runtime, session_id, thread_id, std::move(policy),
                             std::move(events_tx));
  const cr::TurnIdentity identity{token, generation};
  async::spawn_detached(*runtime.runtime, cr::watch_turn_provider(runtime, thread_id, identity));
  // When the capture failed to begin, the note that file review is unavailable is handed to
  // `release_active_turn` with this turn's identity.
  if (capture.error) {
    std::vector<cr::AgentEvent> note;
    note.push_back(cr::file_review_unavailable_message(*capture.error));
    co_await cr::release_active_turn(runtime, thread_id, std::move(note), identity);
  }
  if (token->cancelled.load()) co_return cancelled();

  co_await cr::mark_capture_running(runtime, key, thread_id, generation);

  auto turn = co_await start_turn(runtime, *client, token, thread_id, request);
  std::string turn_id;
  // A successful start without a turn id, and a failure that is not an RPC error, both stop the
  // runtime for safety. A plain RPC error only marks the capture stopped.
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
    co_await cr::mark_capture_stopped(runtime, key);
    co_return std::unexpected(turn.error().service_error());
  } else {
    const std::string reason = cr::kReasonTurnStartUnsettled;
    const auto outcome = turn.error().service_error();
    auto failure = co_await stop_after(runtime, *client, reason, outcome);
    co_return std::unexpected(std::move(failure));
  }

  // The route learns the turn id and hands its waiting batches over under one hold.
  const bool ended_first = co_await cr::record_turn_id(runtime, key, thread_id, identity, turn_id);
  if (ended_first) (void)co_await cr::finalize_turn_file_capture(runtime, key);

  const cr::SessionTurnNote on_turn{.turn_id = turn_id};
  (void)co_await cr::bind_session_turn(runtime, session_id, token, on_turn);
  // A cancel that arrives after the turn started must also interrupt it on the server. If the
  // interrupt fails, its error is returned instead of the cancel.
  if (token->cancelled.load()) {
    auto interrupted = co_await cr::interrupt_thread_turn(runtime, thread_id, turn_id);
    if (!interrupted) co_return std::unexpected(interrupted.error());
    co_return cancelled();
  }
  co_return StartedTurn{std::move(thread_id), std::move(turn_id), std::move(events_rx)};
}

}  // namespace vv::chat
