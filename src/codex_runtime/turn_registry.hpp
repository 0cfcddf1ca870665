// The turn registry: how code outside the runtime folder registers, finds and releases the
// entries of a turn in the runtime's registries (the locked maps of `CodexRuntime`). Callers
// never see a map or its lock; every call takes the locks it needs, for that call only.
//
// A turn's entries: the session's turn record (admission, token, generation, thread, turn id,
// capture key, run-gate share), its capture record under the capture's turn key, its approval
// policy and route under its thread, and the thread session (generation, thread) -> session.
// A headless run registers its session's cancel flag instead of a turn record.
//
// Lock order, the one place it is written. The client slot `app_server` comes before every
// other lock: a start holds it, with `provider_env`, across the launch and "initialize"; a
// safety stop holds it throughout while it takes the others one at a time (a connection's
// `process` lock, alone, comes after it). Then:
// `session_turns` -> `background_cancels` -> `turn_captures` (admission holds all three, a
// capture's registration the first and last); `active_turns` -> `approval_policies` (a
// terminal batch); `session_turns` -> `usage_db` -> the main database connection (releasing
// a turn record). `turn_commands` is taken alone. No other code holds two of these locks at once,
// and apart from the client slot none is held across a JSON-RPC request, a child-process wait or
// the finishing of a capture. A turn is named by its token (the shared `TurnState`, compared by
// identity): a call for an earlier turn never touches the session's next one. Every call is
// awaited inside a runtime task, except `set_usage_db_at_start`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "codex_runtime/registry.hpp"
#include "file_journal/turn_capture.hpp"
#include "store/main_connection.hpp"

namespace vv::codex_runtime {

struct CodexRuntime;
struct AppServerClient;

using TurnToken = std::shared_ptr<TurnState>;

// Registers `turn` as the session's turn record unless the session has one, runs a headless
// run or has a capture record that may still run; false (nothing registered) then.
[[nodiscard]] async::Task<bool> admit_session_turn(const CodexRuntime& runtime,
                                                   std::string session_id, SessionTurn turn);

// The same admission for a headless run, which registers its cancel flag.
[[nodiscard]] async::Task<bool> admit_background_run(const CodexRuntime& runtime,
                                                     std::string session_id,
                                                     std::shared_ptr<std::atomic<bool>> cancel);

// Registers the turn's capture record (sharing the record's run-gate share) and names it in
// the session's turn record, both under one hold of the record; false, with nothing
// registered, when the record is not this turn's or the turn was cancelled.
[[nodiscard]] async::Task<bool> register_capture(const CodexRuntime& runtime,
                                                 std::string session_id, TurnToken token,
                                                 file_journal::TurnCapture capture);

// What the turn learned so far; the fields given replace those of the session's turn record.
struct SessionTurnNote {
  std::optional<std::uint64_t> generation = std::nullopt;
  std::optional<std::string> thread_id = std::nullopt;
  std::optional<std::string> turn_id = std::nullopt;
};

// Binds the session's turn record to a connection, thread or turn; false when the record is
// not this turn's.
[[nodiscard]] async::Task<bool> bind_session_turn(const CodexRuntime& runtime,
                                                  std::string session_id, TurnToken token,
                                                  SessionTurnNote note);

// Installs the turn's approval policy and route under `thread_id` and the thread session, one
// after the other. The route carries the policy's token and generation; `events` receives the
// turn's events from then on (those before its turn id is known wait in the route).
[[nodiscard]] async::Task<void> install_route(const CodexRuntime& runtime, std::string session_id,
                                              std::string thread_id, ApprovalPolicy policy,
                                              async::Sender<AgentEvent> events);

// Marks the capture record under `key` as running on (generation, thread), or no longer
// running after a refused turn start. A missing record is left alone.
[[nodiscard]] async::Task<void> mark_capture_running(const CodexRuntime& runtime, std::string key,
                                                     std::string thread_id,
                                                     std::uint64_t generation);
[[nodiscard]] async::Task<void> mark_capture_stopped(const CodexRuntime& runtime, std::string key);

// Records the runtime's turn id: in the route of `identity` on `thread_id`, together with
// handing its waiting batches of this turn (none when the turn was cancelled) to the channel
// under the same hold, so that nothing delivered later overtakes them; then in the capture
// record under `key`. True when the runtime reported the turn completed before, so the caller
// finishes its capture.
[[nodiscard]] async::Task<bool> record_turn_id(const CodexRuntime& runtime, std::string key,
                                               std::string thread_id, TurnIdentity identity,
                                               std::string turn_id);

// A copy of the session's turn record when it is this turn's (its run-gate share with it).
[[nodiscard]] async::Task<std::optional<SessionTurn>> find_session_turn(const CodexRuntime& runtime,
                                                                        std::string session_id,
                                                                        TurnToken token);

// A copy of the capture record under `key`.
[[nodiscard]] async::Task<std::optional<SessionCapture>> find_capture(const CodexRuntime& runtime,
                                                                      std::string key);

// Removes the turn's route and approval policy on `thread_id` and its pending approvals, one
// after the other; entries of other turns stay.
[[nodiscard]] async::Task<void> release_turn_routes(const CodexRuntime& runtime,
                                                    std::string thread_id, TurnToken token);

// Removes the session's turn record when it is this turn's, setting the session "idle" in the
// usage database under the same hold so that the next turn's "running" cannot come between;
// false when the record is not this turn's.
[[nodiscard]] async::Task<bool> release_session_turn(const CodexRuntime& runtime,
                                                     std::string session_id, TurnToken token);

// Raises the cancelled flag of every session turn record; their (session, token) pairs.
[[nodiscard]] async::Task<std::vector<std::pair<std::string, TurnToken>>> cancel_session_turns(
    const CodexRuntime& runtime);

// Raises the cancelled flag of every routed turn.
[[nodiscard]] async::Task<void> cancel_routed_turns(const CodexRuntime& runtime);

// Removes every route without an event: each turn's channel closes.
[[nodiscard]] async::Task<void> drop_routes(const CodexRuntime& runtime);

// Removes and returns every capture record still marked running.
[[nodiscard]] async::Task<std::vector<SessionCapture>> take_running_captures(
    const CodexRuntime& runtime);

// The connected app-server client; null when none runs.
[[nodiscard]] async::Task<std::shared_ptr<AppServerClient>> current_app_server(
    const CodexRuntime& runtime);

// The main database through which turns record token usage and session status.
[[nodiscard]] async::Task<void> set_usage_db(const CodexRuntime& runtime,
                                             std::shared_ptr<store::MainConnection> db);
// The same before any task runs (program start); false when the slot is held.
bool set_usage_db_at_start(const CodexRuntime& runtime, std::shared_ptr<store::MainConnection> db);

// The keys the registries hold, each read under its own lock (diagnostics and tests).
struct TurnRegistryKeys {
  std::set<std::string> sessions;             // session turn records
  std::set<std::string> background_sessions;  // headless runs' cancel flags
  std::set<std::string> captures;             // capture records' turn keys
  std::set<std::string> routes;               // routed threads
};
[[nodiscard]] async::Task<TurnRegistryKeys> registry_keys(const CodexRuntime& runtime);

}  // namespace vv::codex_runtime
