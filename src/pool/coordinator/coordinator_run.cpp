/*
 * Holds what coordinator turns share: session ids and titles, the per-application CoordinatorBook,
 * and database helpers that create or drop sessions. run_coordinator_followup takes the session's
 * turn lock first, then registers a cancel flag with running_tasks. Under one database hold it
 * checks the pool and creates the session, then runs the background agent. It releases the flag on
 * every exit, and if a stop was raised during the run it drops the session of a pool that no
 * longer exists. spawn_coordinator_followup runs the same thing detached.
 */
#include "pool/coordinator/coordinator_run.hpp"

#include "async/runtime.hpp"
#include "codex_runtime/background_run.hpp"
#include "host/app_handle.hpp"
#include "state/app_state.hpp"
#include "store/pool_store.hpp"
#include "store/session_store.hpp"
#include "store/zir_store.hpp"

namespace vv::pool {

// Pool id "p7" gives "ondrelle_pool_p7".
std::string coordinator_session_id(std::string_view pool_id) {
  return "ondrelle_pool_" + std::string(pool_id);
}

std::string coordinator_session_title(std::string_view pool_name) {
  return "Ondrelle · " + std::string(pool_name);
}

// Without an app handle, one function-local static serves the whole process. With a handle, the
// registry is asked first; the result of manage is ignored and the book is read back, so the book
// the registry actually holds is the one returned.
CoordinatorBook& coordinator_book(state::AppState& state) {
  if (!state.app_handle) {
    static CoordinatorBook process_book;
    return process_book;
  }
  auto& states = state.app_handle->states();
  if (auto book = states.get<CoordinatorBook>()) return *book;
  (void)states.manage(std::make_shared<CoordinatorBook>());
  // The first registration wins and lives as long as the application.
  return *states.get<CoordinatorBook>();
}

async::Task<std::expected<void, std::string>> ensure_session_exists(state::AppState& state,
                                                                    std::string id,
                                                                    std::string title,
                                                                    std::string source) {
  // The database lock is held across the ensure; the error carries only the database's text.
  auto conn = co_await state.db->lock();
  auto session = store::db_ensure_session(*conn, id, title, source);
  if (!session) co_return std::unexpected(session.error().text());
  co_return std::expected<void, std::string>{};
}

async::Task<std::expected<void, std::string>> ensure_pool_session_exists(
    state::AppState& state, std::string pool_id, std::string title,
    const state::CancelFlag& cancel) {
  auto conn = co_await state.db->lock();
  // The flag is tested after the lock is taken, so a stop raised before this hold is seen. A null
  // flag counts as not cancelled.
  if (cancel && cancel->load()) co_return std::unexpected(std::string(kTurnStoppedText));
  auto pool = store::db_get_pool_session(*conn, pool_id);
  if (!pool) co_return std::unexpected(pool.error().text());
  // A successful read that finds no row gives the "not found" text, kept apart from a read error.
  if (!*pool) co_return std::unexpected("Pool '" + pool_id + "' not found");
  // Paused or archived before the turn registered: its stop found nothing to flag.
  if ((*pool)->status == "paused" || (*pool)->status == "archived") {
    co_return std::unexpected(std::string(kTurnStoppedText));
  }
  // The session row is made under the same hold as the checks above, so no stop or status change
  // can slip in between.
  auto session = store::db_ensure_session(*conn, coordinator_session_id(pool_id), title,
                                          std::string(kCoordinatorSessionSource));
  if (!session) co_return std::unexpected(session.error().text());
  co_return std::expected<void, std::string>{};
}

async::Task<void> drop_session_of_gone_pool(state::AppState& state, std::string pool_id) {
  auto conn = co_await state.db->lock();
  auto pool = store::db_get_pool_session(*conn, pool_id);
  // Acts only when the read succeeds and finds no pool. A read error or an existing pool leaves
  // the session alone, and the result of the delete is dropped.
  if (!pool || *pool) co_return;
  (void)store::db_delete_chat_session(*conn, coordinator_session_id(pool_id));
}

async::Task<int64_t> latest_pool_message_id(state::AppState& state, std::string pool_id) {
  auto conn = co_await state.db->lock();
  // Reads a page of one message at offset 0 and takes that entry's id.
  auto page = store::db_list_pool_messages_page(*conn, pool_id, 1, 0);
  if (!page || page->empty()) co_return 0;
  co_return page->back().id;
}

async::Task<std::expected<std::string, std::string>> run_coordinator_followup(
    std::shared_ptr<state::AppState> state, CoordinatorFollowup followup) {
  const std::string session = coordinator_session_id(followup.pool_id);
  const std::string title = coordinator_session_title(followup.pool_name);
  // The flag is registered only after the turn lock is won, so a follow-up still waiting holds no
  // flag. The checks in ensure_pool_session_exists catch a pool deleted, paused or archived in the
  // meantime.
  auto turn = co_await coordinator_book(*state).lock_session(session);
  const state::CancelFlag flag =
      co_await state->running_tasks->register_session_run(session, followup.pool_id);
  auto ensured = co_await ensure_pool_session_exists(*state, followup.pool_id, title, flag);
  if (!ensured) {
    // The flag is released on this early exit too, not only after the run.
    co_await state->running_tasks->release(flag);
    co_return std::unexpected(ensured.error());
  }
  codex_runtime::BackgroundRunOptions options;
  options.title = title;
  options.source = std::string(kCoordinatorSessionSource);
  options.background_context = std::move(followup.context_text);
  options.cancel = flag;
  auto run = co_await codex_runtime::run_background_agent(
      state, session, std::move(followup.prompt), "heartbeat", std::move(options));
  // The stop is read before release. Because a stopped run may have recreated a deleted pool's
  // session, the drop runs after release.
  const bool stopped = flag->load();
  co_await state->running_tasks->release(flag);
  if (stopped) co_await drop_session_of_gone_pool(*state, followup.pool_id);
  // A run error is returned only after the cleanup. A stopped run that still succeeded returns its
  // text.
  if (!run) co_return std::unexpected(run.error().text());
  co_return std::move(run->text);
}

void spawn_coordinator_followup(std::shared_ptr<state::AppState> state,
                                CoordinatorFollowup followup) {
  // Without an app handle there is no runtime, and the follow-up is dropped.
  if (!state->app_handle) return;
  // The lambda takes its arguments by value, so the coroutine frame owns the state pointer and the
  // follow-up instead of referring to the caller's copies.
  auto task = [](std::shared_ptr<state::AppState> s, CoordinatorFollowup f) -> async::Task<void> {
    (void)co_await run_coordinator_followup(std::move(s), std::move(f));
  };
  async::Runtime& runtime = state->app_handle->runtime();
  async::spawn_detached(runtime, task(std::move(state), std::move(followup)));
}

}  // namespace vv::pool
