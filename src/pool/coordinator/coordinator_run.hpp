// Turns of the coordinator persona in a pool's coordinator session ("ondrelle_pool_" + pool
// id): what every such turn shares, and the follow-up run other pool code starts after a change
// to the team.
//
// Turns in one coordinator session run one at a time: each holds that session's lock from its
// first read to its end, so a mention that arrives while the pool's patrol turn runs waits for
// it instead of starting a second concurrent turn in the same session. The locks and the
// heartbeat's memory sit in one `CoordinatorBook` per application (a managed state); a turn
// lock is never taken while the database lock is held.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/keyed_mutex.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "pool/coordinator/project_digest.hpp"
#include "state/app_state.hpp"

namespace vv::pool {

inline constexpr std::string_view kCoordinatorSessionSource = "codex_corbelin";
inline constexpr std::string_view kHeartbeatTarget =
    "ondrelle_tormalind_lib::coordination::heartbeat";

std::string coordinator_session_id(std::string_view pool_id);
// "Ondrelle · " + pool name.
std::string coordinator_session_title(std::string_view pool_name);

// The last human escalation raised for a pool.
struct EscalationMark {
  std::string title;
  std::string message;
  bool operator==(const EscalationMark&) const = default;
};

// What the heartbeat keeps in memory only (what it must keep across starts is in the store,
// store/heartbeat_store.hpp).
struct CoordinatorMemo {
  std::map<std::string, EscalationMark> escalated;  // pool id ->
  // Pools whose direct mention came while they were paused: answered at their resume.
  std::set<std::string> held_mentions;
};

// Starts empty at every program start. Thread-safe.
class CoordinatorBook {
 public:
  // Holds one session's turn lock; the lock lives as long as some holder or waiter does.
  using TurnLock = async::KeyedMutex::Guard;
  [[nodiscard]] async::Task<TurnLock> lock_session(std::string session_id) {
    return locks_.lock(std::move(session_id));
  }

  async::AsyncMutex<CoordinatorMemo>& memo() { return memo_; }

 private:
  async::KeyedMutex locks_;
  async::AsyncMutex<CoordinatorMemo> memo_;
};

// The application's book, registered on first use; without an application handle, one book
// for the process.
CoordinatorBook& coordinator_book(state::AppState& state);

// Creates the chat session row when it is missing (status "idle"); an existing row is left.
// Error: the database's text.
[[nodiscard]] async::Task<std::expected<void, std::string>> ensure_session_exists(
    state::AppState& state, std::string id, std::string title, std::string source);

// The same for a pool's coordinator session, under one hold of the lock with the test that the
// pool still exists, is neither paused nor archived, and `cancel` is down: a turn registered
// before that test never makes the session of a pool being deleted again, nor runs in a pool
// paused or archived meanwhile. Errors: "Pool '" + pool id + "' not found", kTurnStoppedText
// (also for a paused or archived pool), or the database's text.
inline constexpr std::string_view kTurnStoppedText = "Coordinator turn was stopped";
[[nodiscard]] async::Task<std::expected<void, std::string>> ensure_pool_session_exists(
    state::AppState& state, std::string pool_id, std::string title,
    const state::CancelFlag& cancel);

// After a turn that was asked to stop: the pool's coordinator session is removed when the pool
// is gone (a turn between the pool's deletion and its flag may have made it again).
[[nodiscard]] async::Task<void> drop_session_of_gone_pool(state::AppState& state,
                                                          std::string pool_id);

// The id of the pool's newest chat line; 0 when there is none or the read fails.
[[nodiscard]] async::Task<int64_t> latest_pool_message_id(state::AppState& state,
                                                          std::string pool_id);

struct CoordinatorFollowup {
  std::string pool_id;
  std::string pool_name;
  std::string prompt;
  std::string context_text;  // the run's background context
};

// One coordinator turn in the pool's coordinator session (created when missing; the turn ends
// with the error when that fails or the pool is gone), channel "heartbeat", after any turn of
// that session that runs. Registered as the pool's coordinator run while it goes on, so deleting
// the pool stops it. Answers the reply text or the run's error.
[[nodiscard]] async::Task<std::expected<std::string, std::string>> run_coordinator_followup(
    std::shared_ptr<state::AppState> state, CoordinatorFollowup followup);

// The same in a task of its own; its outcome is dropped.
void spawn_coordinator_followup(std::shared_ptr<state::AppState> state,
                                CoordinatorFollowup followup);

}  // namespace vv::pool
