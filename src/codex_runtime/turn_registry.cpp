/*
 * Keeps the runtime's turn bookkeeping: which sessions have an interactive turn or a background
 * run, their file captures, the per-thread routes, approval policies and pending approvals, and
 * the thread-to-session mapping, each map behind its own async lock. A session is admitted only
 * when it has neither kind of run and no running capture. Later calls name the turn by its
 * `TurnToken` and change nothing when the entry now belongs to another token, so a late call from
 * an ended turn cannot disturb its successor. In the nested locks here, `session_turns` is taken
 * first, and `background_cancels` before `turn_captures`.
 */
#include "codex_runtime/turn_registry.hpp"

#include "codex_runtime/runtime_handle.hpp"
#include "store/session_store.hpp"

namespace vv::codex_runtime {

namespace {

// True when the entry's `turn_state` is the caller's token.
bool own(const SessionTurn& turn, const TurnToken& token) {
  return turn.turn_state == token;
}

// Erases the key only while it still belongs to the token, so a newer entry for the same thread
// survives.
template <class Map>
void erase_if_token(Map& map, const std::string& key, const TurnToken& token) {
  auto it = map.find(key);
  if (it != map.end() && it->second.turn_state == token) map.erase(it);
}

// Holds `session_turns`, then `background_cancels`, then `turn_captures` while it looks, and
// registers through `add` (given both held maps) when the session is free.
template <class Add>
async::Task<bool> admit(const CodexRuntime& runtime, const std::string& session_id, Add add) {
  auto turns = co_await runtime.session_turns->lock();
  auto cancels = co_await runtime.background_cancels->lock();
  // A session with either an interactive turn or a background run refuses both kinds.
  if (turns->contains(session_id) || cancels->contains(session_id)) co_return false;
  {
    auto captures = co_await runtime.turn_captures->lock();
    for (const auto& [key, record] : *captures) {
      // A running capture of the session refuses too, even after its session turn has been
      // released.
      if (record.capture.session_id == session_id && record.running) co_return false;
    }
  }
  // `add` runs while both maps are still locked, so no other admit can slip in between the check
  // and the insert.
  add(*turns, *cancels);
  co_return true;
}

}  // namespace

async::Task<bool> admit_session_turn(const CodexRuntime& runtime, std::string session_id,
                                     SessionTurn turn) {
  // Capturing by reference is fine because the lambda is used before this coroutine resumes its
  // caller.
  co_return co_await admit(runtime, session_id,
                           [&](auto& turns, auto&) { turns[session_id] = std::move(turn); });
}

async::Task<bool> admit_background_run(const CodexRuntime& runtime, std::string session_id,
                                       std::shared_ptr<std::atomic<bool>> cancel) {
  co_return co_await admit(runtime, session_id,
                           [&](auto&, auto& cancels) { cancels[session_id] = std::move(cancel); });
}

async::Task<bool> register_capture(const CodexRuntime& runtime, std::string session_id,
                                   TurnToken token, file_journal::TurnCapture capture) {
  auto turns = co_await runtime.session_turns->lock();
  auto it = turns->find(session_id);
  // Refuses when the turn is gone, belongs to another token, or was already cancelled.
  if (it == turns->end() || !own(it->second, token) || token->cancelled.load()) co_return false;
  const std::string key = capture.turn_key;
  SessionCapture record;
  record.capture = std::move(capture);
  // The capture shares the turn's run guard.
  record.run_guard = it->second.run_guard;
  {
    auto captures = co_await runtime.turn_captures->lock();
    (*captures)[key] = std::move(record);
  }
  it->second.capture_key = key;
  co_return true;
}

async::Task<bool> bind_session_turn(const CodexRuntime& runtime, std::string session_id,
                                    TurnToken token, SessionTurnNote note) {
  auto turns = co_await runtime.session_turns->lock();
  auto it = turns->find(session_id);
  if (it == turns->end() || !own(it->second, token)) co_return false;
  // A field left empty in the note keeps the stored value.
  if (note.generation) it->second.generation = note.generation;
  if (note.thread_id) it->second.thread_id = std::move(note.thread_id);
  if (note.turn_id) it->second.turn_id = std::move(note.turn_id);
  co_return true;
}

// Writes the policy, the route and the thread-to-session mapping one after another, each under its
// own lock, and replaces whatever was stored for the thread without a token check.
async::Task<void> install_route(const CodexRuntime& runtime, std::string session_id,
                                std::string thread_id, ApprovalPolicy policy,
                                async::Sender<AgentEvent> events) {
  ActiveTurn route;
  route.turn_state = policy.turn_state;
  route.generation = policy.generation;
  route.events_tx = std::move(events);
  route.watch.arm(runtime.clock->steady_now());
  // Copied before `policy` is moved into the map.
  const std::uint64_t generation = policy.generation;
  {
    auto policies = co_await runtime.approval_policies->lock();
    (*policies)[thread_id] = std::move(policy);
  }
  {
    auto routes = co_await runtime.active_turns->lock();
    (*routes)[thread_id] = std::move(route);
  }
  auto sessions = co_await runtime.thread_sessions->lock();
  (*sessions)[std::make_pair(generation, thread_id)] = std::move(session_id);
}

async::Task<void> mark_capture_running(const CodexRuntime& runtime, std::string key,
                                       std::string thread_id, std::uint64_t generation) {
  auto captures = co_await runtime.turn_captures->lock();
  if (auto it = captures->find(key); it != captures->end()) {
    it->second.thread_id = std::move(thread_id);
    it->second.generation = generation;
    it->second.running = true;
  }
}

async::Task<void> mark_capture_stopped(const CodexRuntime& runtime, std::string key) {
  auto captures = co_await runtime.turn_captures->lock();
  if (auto it = captures->find(key); it != captures->end()) it->second.running = false;
}

// When the thread's route still belongs to `identity`, stores the turn id and delivers the events
// held back for it. Example: pending [(none,[a]), ("t1",[b]), ("t2",[c])] with turn id "t1"
// delivers [a, b] and drops c. After cancellation every held event is dropped. Returns true when
// the capture had already been marked completed for this turn, removing that mark.
async::Task<bool> record_turn_id(const CodexRuntime& runtime, std::string key,
                                 std::string thread_id, TurnIdentity identity,
                                 std::string turn_id) {
  {
    auto routes = co_await runtime.active_turns->lock();
    auto it = routes->find(thread_id);
    if (it != routes->end() && it->second.identity() == identity) {
      it->second.turn_id = turn_id;
      std::vector<std::pair<std::optional<std::string>, std::vector<AgentEvent>>> waiting;
      waiting.swap(it->second.pending_events);
      std::vector<AgentEvent> batch;
      if (!identity.turn_state->cancelled.load()) {
        for (auto& [id, events] : waiting) {
          if (id && *id != turn_id) continue;
          for (auto& e : events) batch.push_back(std::move(e));
        }
      }
      // Delivered while `active_turns` is still held.
      if (!batch.empty()) co_await deliver_to_route(runtime, *routes, it, std::move(batch));
    }
  }
  auto captures = co_await runtime.turn_captures->lock();
  auto it = captures->find(key);
  // False for an unknown capture key.
  if (it == captures->end()) co_return false;
  it->second.turn_id = turn_id;
  co_return it->second.completed_turns.erase(turn_id) > 0;
}

async::Task<std::optional<SessionTurn>> find_session_turn(const CodexRuntime& runtime,
                                                          std::string session_id, TurnToken token) {
  auto turns = co_await runtime.session_turns->lock();
  auto it = turns->find(session_id);
  if (it == turns->end() || !own(it->second, token)) co_return std::nullopt;
  // Returns a copy of the entry, not a reference into the map.
  co_return it->second;
}

async::Task<std::optional<SessionCapture>> find_capture(const CodexRuntime& runtime,
                                                        std::string key) {
  auto captures = co_await runtime.turn_captures->lock();
  auto it = captures->find(key);
  if (it == captures->end()) co_return std::nullopt;
  co_return it->second;
}

// Each map is locked on its own; the route and policy go only if the token owns them, and every
// pending approval of the token goes.
async::Task<void> release_turn_routes(const CodexRuntime& runtime, std::string thread_id,
                                      TurnToken token) {
  {
    auto routes = co_await runtime.active_turns->lock();
    erase_if_token(*routes, thread_id, token);
  }
  {
    auto policies = co_await runtime.approval_policies->lock();
    erase_if_token(*policies, thread_id, token);
  }
  auto pending = co_await runtime.pending_approvals->lock();
  std::erase_if(*pending, [&](const auto& e) { return e.second.turn_state == token; });
}

async::Task<bool> release_session_turn(const CodexRuntime& runtime, std::string session_id,
                                       TurnToken token) {
  auto turns = co_await runtime.session_turns->lock();
  auto it = turns->find(session_id);
  if (it == turns->end() || !own(it->second, token)) co_return false;
  {
    // When a usage database is set, the session is marked "idle" there; that result is ignored and
    // the entry is erased regardless.
    auto slot = co_await runtime.usage_db->lock();
    if (*slot) {
      auto conn = co_await (*slot)->lock();
      (void)store::db_set_session_status(*conn, session_id, "idle");
    }
  }
  turns->erase(it);
  co_return true;
}

// Flags every session turn that has a state as cancelled and returns them; the entries stay in the
// map.
async::Task<std::vector<std::pair<std::string, TurnToken>>> cancel_session_turns(
    const CodexRuntime& runtime) {
  std::vector<std::pair<std::string, TurnToken>> out;
  auto turns = co_await runtime.session_turns->lock();
  for (const auto& [session, turn] : *turns) {
    if (turn.turn_state) {
      turn.turn_state->cancelled = true;
      out.emplace_back(session, turn.turn_state);
    }
  }
  co_return out;
}

async::Task<void> cancel_routed_turns(const CodexRuntime& runtime) {
  auto routes = co_await runtime.active_turns->lock();
  for (auto& [_, route] : *routes) {
    if (route.turn_state) route.turn_state->cancelled = true;
  }
}

// Clears every route without cancelling its turn.
async::Task<void> drop_routes(const CodexRuntime& runtime) {
  auto routes = co_await runtime.active_turns->lock();
  routes->clear();
}

async::Task<std::vector<SessionCapture>> take_running_captures(const CodexRuntime& runtime) {
  std::vector<SessionCapture> out;
  auto captures = co_await runtime.turn_captures->lock();
  // Running captures are moved out and erased, `erase` returning the next iterator; stopped ones
  // stay.
  for (auto it = captures->begin(); it != captures->end();) {
    if (it->second.running) {
      out.push_back(std::move(it->second));
      it = captures->erase(it);
    } else {
      ++it;
    }
  }
  co_return out;
}

async::Task<std::shared_ptr<AppServerClient>> current_app_server(const CodexRuntime& runtime) {
  auto slot = co_await runtime.app_server->lock();
  co_return *slot;
}

async::Task<void> set_usage_db(const CodexRuntime& runtime,
                               std::shared_ptr<store::MainConnection> db) {
  auto slot = co_await runtime.usage_db->lock();
  *slot = std::move(db);
}

// Uses `try_lock` rather than waiting; false when the slot is currently locked.
bool set_usage_db_at_start(const CodexRuntime& runtime, std::shared_ptr<store::MainConnection> db) {
  auto slot = runtime.usage_db->try_lock();
  if (!slot) return false;
  **slot = std::move(db);
  return true;
}

// Each map is locked separately, so the sets need not agree with each other at one instant.
async::Task<TurnRegistryKeys> registry_keys(const CodexRuntime& runtime) {
  TurnRegistryKeys keys;
  {
    auto turns = co_await runtime.session_turns->lock();
    for (const auto& [session, _] : *turns) keys.sessions.insert(session);
  }
  {
    auto cancels = co_await runtime.background_cancels->lock();
    for (const auto& [session, _] : *cancels) keys.background_sessions.insert(session);
  }
  {
    auto captures = co_await runtime.turn_captures->lock();
    for (const auto& [key, _] : *captures) keys.captures.insert(key);
  }
  auto routes = co_await runtime.active_turns->lock();
  for (const auto& [thread, _] : *routes) keys.routes.insert(thread);
  co_return keys;
}

}  // namespace vv::codex_runtime
