#include "store/memory_store.hpp"

#include "store/query.hpp"

namespace vv::store {
StoreResult<std::optional<ScheduledTask>> db_get_scheduled_task(Connection& conn,
                                                                std::string_view id) {
  return query_one(conn, kScheduledTaskLayout, "FROM scheduled_tasks WHERE id = ?1", {id});
}

StoreResult<void> db_set_scheduled_task_last_run_status(Connection& conn, std::string_view id,
                                                        std::string_view status) {
  auto r =
      execute(conn, "UPDATE scheduled_tasks SET last_run_status = ?1 WHERE id = ?2", {status, id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::vector<Memory>> db_list_memories_by_owner(Connection& conn,
                                                           std::string_view owner_id) {
  return query_all(conn, kMemoryLayout,
                   "FROM memories WHERE owner_id = ?1 ORDER BY "
                   "COALESCE(last_seen_at, updated_at, created_at) DESC, "
                   "updated_at DESC, confidence DESC",
                   {owner_id});
}

StoreResult<std::optional<ImSessionBinding>> db_get_im_session_binding(
    Connection& conn, std::string_view binding_key) {
  return query_one(conn, kImSessionBindingLayout, "FROM im_session_bindings WHERE binding_key = ?1",
                   {binding_key});
}

}  // namespace vv::store
