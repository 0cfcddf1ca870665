/*
 * Builds the shared runtime handle and routes agent events to registered turns. `create` gives
 * each registry a newly allocated mutex, so every copy of a handle reaches the same maps. Both
 * delivery entry points look up the thread's route in `active_turns` and act only when its
 * `TurnIdentity` matches. Otherwise the batch is dropped, so a late batch from an earlier turn or
 * connection never reaches a newer one. `deliver_to_route` sends the batch; on a terminal batch it
 * erases the route and then, with `active_turns` still locked, locks `approval_policies` to remove
 * the turn's policy.
 */
#include "codex_runtime/registry.hpp"

#include <cstdlib>

#include "codex_runtime/runtime_handle.hpp"

namespace vv::codex_runtime {

CodexRuntime CodexRuntime::create(async::Runtime& runtime, platform::Clock& clock,
                                  std::filesystem::path codex_home) {
  CodexRuntime r;
  r.codex_home = std::move(codex_home);
  // Read only here; a later change to the variable does not reach this handle.
  if (const char* path = std::getenv("ONDRELLE_CODEX_PATH")) r.codex_path = path;
  // Each `create` makes a set of registries that is independent of every other handle's.
  r.app_server = std::make_shared<async::AsyncMutex<std::shared_ptr<AppServerClient>>>();
  r.provider_env = std::make_shared<async::AsyncMutex<std::map<std::string, std::string>>>();
  r.active_turns = std::make_shared<async::AsyncMutex<std::map<std::string, ActiveTurn>>>();
  r.pending_approvals =
      std::make_shared<async::AsyncMutex<std::map<std::string, PendingApproval>>>();
  r.approval_policies =
      std::make_shared<async::AsyncMutex<std::map<std::string, ApprovalPolicy>>>();
  r.thread_progress = std::make_shared<async::AsyncMutex<ThreadProgress>>();
  r.session_turns = std::make_shared<async::AsyncMutex<std::map<std::string, SessionTurn>>>();
  r.background_cancels = std::make_shared<
      async::AsyncMutex<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>>();
  r.turn_captures = std::make_shared<async::AsyncMutex<std::map<std::string, SessionCapture>>>();
  r.usage_db = std::make_shared<async::AsyncMutex<std::shared_ptr<store::MainConnection>>>();
  r.thread_sessions = std::make_shared<
      async::AsyncMutex<std::map<std::pair<std::uint64_t, std::string>, std::string>>>();
  r.turn_commands =
      std::make_shared<async::AsyncMutex<std::map<TurnKey, std::vector<std::string>>>>();
  r.config_home_state = std::make_shared<ConfigHomeState>();
  r.runtime = &runtime;
  r.clock = &clock;
  return r;
}

std::vector<std::pair<std::string, file_journal::TurnCapture>> captures_on_runtime(
    const std::map<std::string, SessionCapture>& captures, std::uint64_t generation) {
  std::vector<std::pair<std::string, file_journal::TurnCapture>> out;
  for (const auto& [key, record] : captures) {
    // A record with no generation never equals `generation`, so it is left out.
    if (record.generation == generation) out.emplace_back(key, record.capture);
  }
  return out;
}

bool is_terminal_event(const AgentEvent& event) {
  return std::holds_alternative<store::agent_event::Done>(event) ||
         std::holds_alternative<store::agent_event::Cancelled>(event) ||
         std::holds_alternative<store::agent_event::Error>(event);
}

async::Task<void> release_active_turn(const CodexRuntime& runtime, const std::string& thread_id,
                                      std::vector<AgentEvent> batch, TurnIdentity identity) {
  auto turns = co_await runtime.active_turns->lock();
  auto it = turns->find(thread_id);
  // A route that is missing or belongs to another turn or generation makes the batch disappear
  // without any delivery.
  if (it == turns->end() || !(it->second.identity() == identity)) co_return;
  co_await deliver_to_route(runtime, *turns, it, std::move(batch));
}

async::Task<void> route_or_hold(const CodexRuntime& runtime, const std::string& thread_id,
                                std::optional<std::string> turn_id, std::vector<AgentEvent> batch,
                                TurnIdentity identity) {
  auto turns = co_await runtime.active_turns->lock();
  auto it = turns->find(thread_id);
  if (it == turns->end() || !(it->second.identity() == identity)) co_return;
  // Until the route learns its turn id, the batch is queued together with its own turn id and
  // nothing is sent.
  if (!it->second.turn_id) {
    it->second.pending_events.emplace_back(std::move(turn_id), std::move(batch));
    co_return;
  }
  co_await deliver_to_route(runtime, *turns, it, std::move(batch));
}

async::Task<void> deliver_to_route(const CodexRuntime& runtime,
                                   std::map<std::string, ActiveTurn>& turns,
                                   std::map<std::string, ActiveTurn>::iterator it,
                                   std::vector<AgentEvent> batch) {
  // After a cancel, a non-empty batch such as [delta, delta] becomes [Cancelled], which is
  // terminal and ends the route. An empty batch sends nothing and keeps the route.
  if (it->second.turn_state->cancelled.load() && !batch.empty()) {
    batch.assign(1, store::agent_event::Cancelled{});
  }
  bool terminal = false;
  // Computed before the send loop because that loop moves each event out of the batch.
  for (const auto& event : batch) terminal = terminal || is_terminal_event(event);
  for (auto& event : batch) it->second.events_tx.send(std::move(event));
  if (!terminal) co_return;
  // Copied before the erase, which invalidates `it`.
  const std::string thread_id = it->first;
  const TurnIdentity identity = it->second.identity();
  turns.erase(it);
  // Still holding `active_turns`, in the order of turn_registry.hpp.
  auto policies = co_await runtime.approval_policies->lock();
  auto policy = policies->find(thread_id);
  // The policy is erased only when it belongs to this turn, so a policy already registered by a
  // newer turn on the thread stays.
  if (policy != policies->end() && policy->second.identity() == identity) policies->erase(policy);
}

}  // namespace vv::codex_runtime
