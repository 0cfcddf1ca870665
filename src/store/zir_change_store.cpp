/*
 * Applies a partial profile change to one kois row, and removes a Zir's rows in three separate
 * statements.
 */
#include "store/zir_change_store.hpp"

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/time.hpp"

namespace vv::store {

namespace {

// Widens an optional 32-bit value for binding; absent stays absent, so the COALESCE in the
// statement keeps the stored value.
std::optional<int64_t> wide(std::optional<uint32_t> v) {
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace

StoreResult<void> db_update_zir_profile(Connection& conn, std::string_view id,
                                        const ZirProfileChange& change) {
  const std::string now = db_time_text(utc_now());
  StoreResult<int64_t> done;
  // Without a provider change, the first statement leaves llm_provider_id untouched; the second
  // binds the inner optional as ?9 without COALESCE, which shifts max_iterations and
  // task_timeout_secs to ?10 and ?11.
  if (!change.llm_provider_id) {
    done = execute(
        conn,
        "UPDATE kois SET name = COALESCE(?2, name), role = COALESCE(?3, role), icon = "
        "COALESCE(?4, icon), color = COALESCE(?5, color), system_prompt = COALESCE(?6, "
        "system_prompt), description = COALESCE(?7, description), max_iterations = "
        "COALESCE(?9, max_iterations), task_timeout_secs = COALESCE(?10, "
        "task_timeout_secs), updated_at = ?8 WHERE id = ?1",
        {id, change.name, change.role, change.icon, change.color, change.system_prompt,
         change.description, now, wide(change.max_iterations), wide(change.task_timeout_secs)});
  } else {
    done = execute(conn,
                   "UPDATE kois SET name = COALESCE(?2, name), role = COALESCE(?3, role), icon = "
                   "COALESCE(?4, icon), color = COALESCE(?5, color), system_prompt = COALESCE(?6, "
                   "system_prompt), description = COALESCE(?7, description), llm_provider_id = "
                   "?9, max_iterations = COALESCE(?10, max_iterations), task_timeout_secs = "
                   "COALESCE(?11, task_timeout_secs), updated_at = ?8 WHERE id = ?1",
                   {id, change.name, change.role, change.icon, change.color, change.system_prompt,
                    change.description, now, *change.llm_provider_id, wide(change.max_iterations),
                    wide(change.task_timeout_secs)});
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

StoreResult<void> db_delete_zir_rows(Connection& conn, std::string_view id) {
  static constexpr std::string_view kSteps[] = {
      "DELETE FROM kois WHERE id = ?1",
      "DELETE FROM zir_todos WHERE owner_id = ?1",
  };
  // Each statement binds only the id; the first failure returns before the memories are touched.
  for (auto sql : kSteps) {
    if (auto done = execute(conn, sql, {id}); !done)
      return std::unexpected(std::move(done.error()));
  }
  return db_delete_owner_memories(conn, id);
}

}  // namespace vv::store
