// A pool's lifecycle: pause (its Zir runs and its coordinator turn are asked to stop and its
// in-progress todos go back to "todo"), resume and archive (refused while the pool has work
// that is not finished, blocked or cancelled; its runs are asked to stop as for a pause). Each
// posts a "system" status line into the pool chat and announces the pool.
//
// Every step takes the database lock for itself; the active-run registry is locked only for
// the sweep, never together with the database. Events are sent after the last lock is
// released; a failing step ends the command before any event.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "store/pool_records.hpp"

namespace vv {
class EventSink;
}

namespace vv::pool {

inline constexpr const char* kPausedLine =
    "⏸ 项目已被用户暂停。所有进行中的任务已重置为待办。";
inline constexpr const char* kResumedLine =
    "项目已被用户恢复。@!ondrelle 请检查待办任务并继续协调。";
// The archive line is kArchivedPoolText (mentions.hpp), the archived pool's refusal.
inline constexpr const char* kEmptyPoolIdText = "Pool id must not be empty";

// With `archived`: pool_archived with the id; otherwise by the pool's status: pool_paused,
// pool_resumed, or pool_updated for any other status.
void emit_pool_session_event(EventSink& sink, const store::PoolSession& pool, bool archived);

// An empty id is refused before anything is touched (it would name every run).
[[nodiscard]] async::Task<std::expected<void, PoolError>> pause_pool_session(
    std::shared_ptr<state::AppState> state, std::string id);

// The status line is required here: a failed insert ends the command.
[[nodiscard]] async::Task<std::expected<void, PoolError>> resume_pool_session(
    std::shared_ptr<state::AppState> state, std::string id);

[[nodiscard]] async::Task<std::expected<void, PoolError>> archive_pool_session(
    std::shared_ptr<state::AppState> state, std::string id);

}  // namespace vv::pool
