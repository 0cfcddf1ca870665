/*
 * Stops one app-server connection for safety, keyed by its client's generation.
 * stop_runtime_for_safety holds the app-server slot lock and runs stop_tree_once under
 * request_timeout. Only when that succeeds does it clear the slot and drop every per-generation
 * record: captures, active turns, approval policies, pending approvals, session turns and turn
 * commands. On failure it fails active turns and flags session turns, leaves the rest, and starts
 * at most one detached watcher per client to release the captures later. The `stopped` and
 * `watched` flags on the client's locked process state make repeated calls no-ops.
 */
#include "codex_runtime/safety_stop.hpp"

#include "codex_runtime/service_log.hpp"
#include "codex_runtime/turn_processes.hpp"
#include "platform/process_tree.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {

namespace {

// An already stopped tree returns success at once, and `stopped` is set only on success, so a
// failed or timed-out attempt leaves the next call free to try again.
[[nodiscard]] async::Task<std::expected<void, std::string>> stop_tree_once(
    std::shared_ptr<AppServerClient> client) {
  auto process = co_await client->process.lock();
  if (process->stopped) co_return std::expected<void, std::string>{};
  auto stopped = co_await stop_process_tree(process->child);
  if (stopped) process->stopped = true;
  co_return stopped;
}

// Only marks matching turns cancelled; their entries stay in the map, and turns without a
// turn_state are skipped.
[[nodiscard]] async::Task<void> flag_session_turns(const CodexRuntime& runtime,
                                                   std::uint64_t generation) {
  auto turns = co_await runtime.session_turns->lock();
  for (auto& [session, turn] : *turns) {
    if (turn.generation == generation && turn.turn_state) turn.turn_state->cancelled = true;
  }
}

// Whether nothing of the client's tree runs any more; a live root is not looked at.
async::Task<bool> tree_ended(const std::shared_ptr<AppServerClient>& client) {
  auto process = co_await client->process.lock();
  if (process->stopped) co_return true;
  // A try_wait error counts as not ended, so the watcher keeps polling instead of releasing early.
  auto exited = process->child.try_wait();
  if (!exited || !exited->has_value()) co_return false;
  // The root has exited, so the tree counts as ended only when no descendant survives it.
  co_return !platform::process_tree_has_survivors(process->child);
}

// Releases the capture records of a connection whose stop could not be confirmed once its
// tree has ended, or at the run limit (then with a warning).
async::Task<void> watch_unconfirmed_stop(CodexRuntime runtime,
                                         std::shared_ptr<AppServerClient> client,
                                         std::string reason) {
  platform::Clock& clock = *runtime.clock;
  const auto started = clock.steady_now();
  bool confirmed = false;
  for (;;) {
    co_await clock.sleep_for(runtime.exec_limits.recheck);
    confirmed = co_await tree_ended(client);
    // The limit counts from the watcher's start: with a recheck of 1 s and a run limit of 30 s,
    // the loop gives up after about thirty checks.
    if (confirmed || clock.steady_now() - started >= runtime.exec_limits.run_limit) break;
  }
  std::vector<std::pair<std::string, file_journal::TurnCapture>> captures;
  {
    auto open = co_await runtime.turn_captures->lock();
    captures = captures_on_runtime(*open, client->generation);
  }
  for (const auto& [key, capture] : captures) {
    co_await file_journal::mark_turn_capture_unavailable(capture, reason, clock);
    // Every capture is marked unavailable, but it is abandoned only once the tree is confirmed
    // ended. Its record is erased either way, taking the lock again for each key.
    if (confirmed) co_await file_journal::abandon_turn_capture(capture, clock);
    auto open = co_await runtime.turn_captures->lock();
    open->erase(key);
  }
  if (!confirmed) {
    log::warn(kServiceLogTarget, "Codex runtime released without confirmed writer termination",
              {{"generation", std::to_string(client->generation)}});
  }
}

// Starts the watcher of `client` unless one runs already.
async::Task<void> watch_once(const CodexRuntime& runtime, std::shared_ptr<AppServerClient> client,
                             std::string reason) {
  {
    // The check and the set happen under the process lock, so two failing stops of one client
    // start a single watcher; nothing here clears the flag.
    auto process = co_await client->process.lock();
    if (process->watched) co_return;
    process->watched = true;
  }
  // The watcher gets its own copy of runtime and owns the client, so it can outlive this call.
  async::spawn_detached(*runtime.runtime,
                        watch_unconfirmed_stop(runtime, std::move(client), std::move(reason)));
}

}  // namespace

async::Task<std::expected<void, std::string>> stop_process_tree(platform::ChildProcess& child) {
  // A try_wait error fails the stop. A root that already exited fails it too, since, as the
  // message says, leftover writers can then no longer be confirmed.
  auto exited = child.try_wait();
  if (!exited) co_return std::unexpected(exited.error().message());
  if (exited->has_value()) {
    co_return std::unexpected(
        std::string("cannot confirm orphaned Codex writers after the root process exited"));
  }
  // Any error code from the tree end is reported with this one fixed text rather than its own
  // message.
  if (auto ec = co_await platform::end_process_tree(child)) {
    co_return std::unexpected(std::string("could not confirm Codex process-tree termination"));
  }
  // The tree stop reaped the root; these steps only matter if it somehow still runs.
  auto again = child.try_wait();
  if (!again) co_return std::unexpected(again.error().message());
  if (!again->has_value()) {
    if (auto ec = child.kill()) co_return std::unexpected(ec.message());
  }
  auto status = co_await child.wait();
  if (!status) co_return std::unexpected(status.error().message());
  co_return std::expected<void, std::string>{};
}

async::Task<void> fail_active_turns(const CodexRuntime& runtime, std::uint64_t generation,
                                    std::string message) {
  // The lock is held for the whole pass; each turn of the generation gets exactly one Error event
  // and is erased, while turns of other generations stay.
  auto turns = co_await runtime.active_turns->lock();
  for (auto it = turns->begin(); it != turns->end();) {
    if (it->second.generation != generation) {
      ++it;
      continue;
    }
    it->second.events_tx.send(store::agent_event::Error{message});
    it = turns->erase(it);
  }
}

async::Task<std::expected<void, CodexServiceError>> stop_runtime_for_safety(
    CodexRuntime runtime, std::shared_ptr<AppServerClient> client, std::string reason) {
  // The slot lock is held through the whole stop, so no other holder can swap clients while this
  // one is torn down.
  auto slot = co_await runtime.app_server->lock();
  const std::uint64_t generation = client->generation;
  // An empty outcome means the time limit ran out and maps to startup_timeout; an outcome holding
  // an error maps to a process stop error.
  auto outcome = co_await platform::with_time_limit(*runtime.clock, runtime.request_timeout,
                                                    stop_tree_once(client));
  std::optional<CodexServiceError> failure;
  if (!outcome) {
    failure = CodexServiceError::startup_timeout();
  } else if (!*outcome) {
    failure = CodexServiceError::process(AppServerStartError::stop((*outcome).error()));
  }
  // Without a confirmed stop, the client stays in the slot and the captures, policies and
  // approvals are kept, so only the watcher releases the captures.
  if (failure) {
    co_await fail_active_turns(
        runtime, generation,
        "Codex runtime interruption failed; writer termination is unconfirmed: " + failure->text());
    co_await flag_session_turns(runtime, generation);
    co_await watch_once(runtime, client, reason);
    co_return std::unexpected(*failure);
  }

  // The slot is cleared only if it still holds this client, so a newer one stays in place.
  if (*slot == client) slot->reset();
  std::vector<std::pair<std::string, file_journal::TurnCapture>> captures;
  {
    auto open = co_await runtime.turn_captures->lock();
    captures = captures_on_runtime(*open, generation);
  }
  for (const auto& [key, capture] : captures) {
    co_await file_journal::mark_turn_capture_unavailable(capture, reason, *runtime.clock);
    co_await file_journal::abandon_turn_capture(capture, *runtime.clock);
    auto open = co_await runtime.turn_captures->lock();
    open->erase(key);
  }
  co_await fail_active_turns(runtime, generation, reason);
  {
    auto policies = co_await runtime.approval_policies->lock();
    std::erase_if(*policies, [&](const auto& e) { return e.second.generation == generation; });
  }
  {
    auto approvals = co_await runtime.pending_approvals->lock();
    std::erase_if(*approvals, [&](const auto& e) { return e.second.generation == generation; });
  }
  co_await flag_session_turns(runtime, generation);
  co_await forget_turn_commands(runtime, generation);
  co_return std::expected<void, CodexServiceError>{};
}

}  // namespace vv::codex_runtime
