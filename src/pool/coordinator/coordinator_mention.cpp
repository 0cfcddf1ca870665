/*
 * Answers a direct coordinator mention in a pool. spawn_mention_dispatch starts
 * dispatch_coordinator_mention detached; that task reads the heartbeat prompt, takes the pool's
 * coordinator session lock, reads the pool under a short database hold, and looks for the newest
 * mention's context with find_mention_context. A paused pool goes into the memo's held_mentions
 * instead of getting a turn. A found context goes to heartbeat_patrol_locked. After a failed turn,
 * the pool's status is read again to choose between holding the mention, staying silent, or
 * posting a notice.
 */
#include "pool/coordinator/coordinator_mention.hpp"

#include <limits>

#include "async/runtime.hpp"
#include "host/app_handle.hpp"
#include "pool/coordinator/coordinator_run.hpp"
#include "pool/coordinator/patrol_turn.hpp"
#include "pool/mentions.hpp"
#include "pool/pool_chat.hpp"
#include "store/pool_store.hpp"
#include "store/settings/defaults.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::pool {
namespace {

struct PoolWindow {
  store::PoolSession pool;
  std::vector<store::PoolMessage> messages;
  std::vector<store::ZirTodo> todos;
  std::vector<std::string> zir_ids;
};

// None on a database error, a missing pool or an archived pool.
std::optional<PoolWindow> read_window(store::Connection& conn, const std::string& pool_id) {
  // Every failed read ends in none, so a database error looks to the caller like a missing pool,
  // and the caller logs that no mention was found.
  auto pool = store::db_get_pool_session(conn, pool_id);
  if (!pool || !*pool || (*pool)->status == "archived") return std::nullopt;
  // The page starts at offset 0; find_mention_context walks it from the back, so its last entry
  // counts as the newest line.
  auto messages = store::db_list_pool_messages_page(conn, pool_id, kHeartbeatMessageWindow, 0);
  if (!messages) return std::nullopt;
  auto todos = store::db_list_zir_todos(conn, std::nullopt);
  if (!todos) return std::nullopt;
  auto kois = store::db_list_kois(conn);
  if (!kois) return std::nullopt;
  PoolWindow out{std::move(**pool), std::move(*messages), {}, {}};
  for (auto& t : *todos) {
    if (t.pool_session_id == pool_id) out.todos.push_back(std::move(t));
  }
  for (const auto& z : *kois) out.zir_ids.push_back(z.id);
  return out;
}

// held_mentions is a set, so several mentions that arrive while the pool is paused leave one
// entry. The memo lock is released before the log line.
async::Task<void> hold_for_resume(state::AppState& state, const std::string& pool_id) {
  {
    auto memo = co_await coordinator_book(state).memo().lock();
    memo->held_mentions.insert(pool_id);
  }
  log::info(kOndrelleTarget, "Ondrelle mention: pool is paused; the mention waits for resume",
            {{"pool_id", pool_id}});
}

// The pool's status; none when it is gone or cannot be read.
async::Task<std::optional<std::string>> pool_status(state::AppState& state,
                                                    const std::string& pool_id) {
  // A read error and a missing pool both give none, and the caller treats none like any status
  // other than active: no notice is posted.
  auto conn = co_await state.db->lock();
  auto pool = store::db_get_pool_session(*conn, pool_id);
  if (!pool || !*pool) co_return std::nullopt;
  co_return (*pool)->status;
}

}  // namespace

std::optional<PoolHeartbeatContext> find_mention_context(
    const store::PoolSession& pool, const std::vector<store::PoolMessage>& messages,
    const std::vector<store::ZirTodo>& todos, const std::vector<std::string>& zir_ids) {
  // Only the first mention met from the back counts. The whole window, including the lines after
  // that mention, still goes to the context builder.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!has_direct_coordinator_mention(it->content)) continue;
    // The watermark sits one below the mention, so the mention itself counts as unhandled (id 57
    // gives 56). At INT64_MIN the id is used unchanged to avoid signed overflow.
    const int64_t watermark = it->id == std::numeric_limits<int64_t>::min() ? it->id : it->id - 1;
    // This can still be none when the builder finds no turn is needed; older mentions are not
    // tried then.
    return build_pool_heartbeat_context(pool, messages, todos, zir_ids, watermark);
  }
  return std::nullopt;
}

async::Task<void> dispatch_coordinator_mention(std::shared_ptr<state::AppState> state,
                                               std::string pool_id, std::string trigger) {
  std::string prompt;
  {
    // The settings lock is held only to copy the prompt and is released before the session lock is
    // taken.
    auto settings = co_await state->settings->lock();
    prompt = settings->heartbeat_prompt;
  }
  // A blank custom prompt falls back to the default. If that is blank too, the task ends without a
  // turn or a log line.
  if (utf8::trim_white_space(prompt).empty()) prompt = store::default_heartbeat_prompt();
  if (utf8::trim_white_space(prompt).empty()) co_return;

  // Wait for a running turn of this pool before reading what it may have changed.
  auto held = co_await coordinator_book(*state).lock_session(coordinator_session_id(pool_id));
  std::optional<PoolWindow> window;
  {
    auto conn = co_await state->db->lock();
    // The database lock is taken inside the session lock and dropped before the turn runs.
    window = read_window(*conn, pool_id);
  }
  // Only a readable paused pool is parked. A window of none (archived, missing or unreadable)
  // falls through to the no-mention log.
  if (window && window->pool.status == "paused") {
    co_await hold_for_resume(*state, pool_id);
    co_return;
  }
  std::optional<PoolHeartbeatContext> context;
  if (window) {
    context = find_mention_context(window->pool, window->messages, window->todos, window->zir_ids);
  }
  if (!context) {
    log::info(kOndrelleTarget,
              "Ondrelle mention: no delegated mention found in pool; skipping "
              "dispatch",
              {{"pool_id", pool_id}});
    co_return;
  }
  // held stays in scope to the end, so the session lock covers the turn and the status reads after
  // it.
  auto turn = co_await heartbeat_patrol_locked(state, std::move(prompt), std::move(*context),
                                               trigger, held);
  // Success posts nothing into the pool.
  if (turn) co_return;
  log::warn(kHeartbeatTarget,
            "Ondrelle mention dispatch failed for pool " + pool_id + ": " + turn.error());
  // A turn stopped by the pool's pause is answered at the resume; one stopped by its archive or
  // deletion is not answered. Neither is a failure to report into the pool.
  const std::optional<std::string> status = co_await pool_status(*state, pool_id);
  // A status of none compares unequal to every string, so a gone pool is never held.
  if (status == "paused") {
    co_await hold_for_resume(*state, pool_id);
    co_return;
  }
  // Only an active pool gets the failure notice. None, archived and any other status stay silent.
  if (status != "active") co_return;
  (void)co_await post_coordinator_status_notice(state, pool_id, "处理失败：" + turn.error());
}

// Without an app handle there is no runtime, so the mention is dropped without a log line.
void spawn_mention_dispatch(std::shared_ptr<state::AppState> state, std::string pool_id) {
  if (!state->app_handle) return;
  async::Runtime& runtime = state->app_handle->runtime();
  async::spawn_detached(
      runtime, dispatch_coordinator_mention(std::move(state), std::move(pool_id), "mention"));
}

}  // namespace vv::pool
