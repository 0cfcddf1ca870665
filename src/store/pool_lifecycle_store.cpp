#include "store/pool_lifecycle_store.hpp"

#include "store/query.hpp"
#include "store/zir_store.hpp"
#include "util/time.hpp"

namespace vv::store {
namespace {

[[nodiscard]] StoreResult<void> run(Connection& conn, std::string_view sql, const Params& params) {
  auto r = execute(conn, sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

StoreResult<void> db_set_pool_status(Connection& conn, std::string_view pool_id,
                                     std::string_view status) {
  // updated_at is refreshed on every call, even when the status is already the one given.
  return run(conn, "UPDATE pool_sessions SET status = ?2, updated_at = ?3 WHERE id = ?1",
             {pool_id, status, db_time_text(utc_now())});
}

StoreResult<std::vector<ZirTodo>> db_list_pool_queued_todos(Connection& conn,
                                                            std::string_view pool_id) {
  // The layout supplies the selected columns; only the FROM clause onward is written here.
  return query_all(conn, kZirTodoLayout,
                   "FROM zir_todos WHERE pool_session_id = ?1 AND status IN "
                   "('todo','in_progress','blocked') ORDER BY created_at DESC",
                   {pool_id});
}

StoreResult<std::optional<ZirTodo>> db_next_queued_todo(Connection& conn, std::string_view zir_id) {
  return query_one(conn, kZirTodoLayout,
                   "FROM zir_todos WHERE owner_id = ?1 AND status = 'todo' AND pool_session_id IN "
                   "(SELECT id FROM pool_sessions WHERE status = 'active') ORDER BY created_at, "
                   "rowid LIMIT 1",
                   {zir_id});
}

StoreResult<void> db_update_pool_org_spec(Connection& conn, std::string_view pool_id,
                                          std::string_view org_spec) {
  return run(conn, "UPDATE pool_sessions SET org_spec = ?2, updated_at = ?3 WHERE id = ?1",
             {pool_id, org_spec, db_time_text(utc_now())});
}

StoreResult<void> db_update_pool_project_dir(Connection& conn, std::string_view pool_id,
                                             std::string_view project_dir) {
  return run(conn, "UPDATE pool_sessions SET project_dir = ?2, updated_at = ?3 WHERE id = ?1",
             {pool_id, project_dir, db_time_text(utc_now())});
}

StoreResult<void> db_update_pool_task_timeout(Connection& conn, std::string_view pool_id,
                                              std::optional<uint32_t> secs) {
  // The limit is widened to int64_t for binding; absent binds NULL, which COALESCE replaces with
  // the stored value.
  std::optional<int64_t> bound;
  if (secs) bound = int64_t{*secs};
  return run(conn,
             "UPDATE pool_sessions SET task_timeout_secs = COALESCE(?2, task_timeout_secs), "
             "updated_at = ?3 WHERE id = ?1",
             {pool_id, bound, db_time_text(utc_now())});
}

StoreResult<void> db_add_pool_member(Connection& conn, std::string_view pool_id,
                                     std::string_view zir_id) {
  return run(conn,
             "INSERT OR IGNORE INTO pool_members (pool_session_id, zir_id, joined_at) VALUES "
             "(?1, ?2, ?3)",
             {pool_id, zir_id, db_time_text(utc_now())});
}

StoreResult<void> db_remove_pool_member(Connection& conn, std::string_view pool_id,
                                        std::string_view zir_id) {
  return run(conn, "DELETE FROM pool_members WHERE pool_session_id = ?1 AND zir_id = ?2",
             {pool_id, zir_id});
}

StoreResult<int64_t> db_count_member_open_todos(Connection& conn, std::string_view pool_id,
                                                std::string_view zir_id) {
  auto count =
      query_one(conn,
                "SELECT COUNT(*) FROM zir_todos WHERE pool_session_id = ?1 AND owner_id "
                "= ?2 AND status NOT IN ('done', 'cancelled')",
                {pool_id, zir_id}, [](const Row& row) { return rule::integer.read(row, 0); });
  if (!count) return std::unexpected(std::move(count.error()));
  // COUNT(*) gives one row even when nothing matches, so the count is 0 then; the fallback only
  // covers an absent row.
  return count->value_or(0);
}

StoreResult<std::vector<Zir>> db_list_pool_member_kois(Connection& conn, std::string_view pool_id) {
  // No column of pool_members shares a name with one of kois.
  return query_all(conn, kZirLayout,
                   "FROM pool_members m JOIN kois k ON k.id = m.zir_id WHERE m.pool_session_id = "
                   "?1 ORDER BY m.joined_at ASC",
                   {pool_id});
}

StoreResult<bool> db_block_todo_still_running(Connection& conn, std::string_view todo_id,
                                              std::string_view reason) {
  auto changed = execute(conn,
                         "UPDATE zir_todos SET status = 'blocked', blocked_reason = ?2, updated_at "
                         "= ?3 WHERE id = ?1 AND status = 'in_progress'",
                         {todo_id, reason, db_time_text(utc_now())});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

StoreResult<bool> db_set_busy_zir_status(Connection& conn, std::string_view zir_id,
                                         std::string_view status) {
  auto changed = execute(
      conn, "UPDATE kois SET status = ?2, updated_at = ?3 WHERE id = ?1 AND status = 'busy'",
      {zir_id, status, db_time_text(utc_now())});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

StoreResult<bool> db_release_busy_zir(Connection& conn, std::string_view zir_id) {
  auto changed = execute(conn,
                         "UPDATE kois SET status = 'idle', updated_at = ?2 WHERE id = ?1 AND "
                         "status = 'busy' AND NOT EXISTS (SELECT 1 FROM zir_todos WHERE owner_id "
                         "= ?1 AND status = 'in_progress')",
                         {zir_id, db_time_text(utc_now())});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

}  // namespace vv::store
