#include "store/zir_store.hpp"

#include <fmt/format.h>

#include <span>

#include "store/memory_store.hpp"
#include "store/query.hpp"

namespace vv::store {
namespace {

constexpr size_t kMinZirPrefixBytes = 6;

}  // namespace

StoreResult<std::string> next_text_column_row(const Row& row) {
  return rule::text.read(row, 0);
}

StoreResult<std::vector<Zir>> db_list_kois(Connection& conn) {
  return query_all(conn, kZirLayout, "FROM kois ORDER BY created_at ASC");
}

StoreResult<void> db_insert_zir(Connection& conn, const Zir& zir) {
  auto inserted =
      execute(conn,
              "INSERT INTO kois (id, name, role, icon, color, system_prompt, description, status, "
              "created_at, updated_at, llm_provider_id, max_iterations, task_timeout_secs) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11, ?12)",
              {zir.id, zir.name, zir.role, zir.icon, zir.color, zir.system_prompt, zir.description,
               zir.status, db_time_text(zir.created_at), zir.llm_provider_id, zir.max_iterations,
               zir.task_timeout_secs});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

StoreResult<void> db_fold_zir_into(Connection& conn, std::string_view kept_id,
                                   std::string_view removed_id) {
  // ?1 the kept Zir, ?2 the removed one.
  static constexpr std::string_view kTodos[] = {
      "UPDATE zir_todos SET owner_id = ?1 WHERE owner_id = ?2",
      "UPDATE zir_todos SET claimed_by = ?1 WHERE claimed_by = ?2",
  };
  static constexpr std::string_view kSeatsAndRow[] = {
      "INSERT OR IGNORE INTO pool_members (pool_session_id, zir_id, joined_at) "
      "SELECT pool_session_id, ?1, joined_at FROM pool_members WHERE zir_id = ?2",
      "DELETE FROM kois WHERE id = ?2",
  };
  auto run = [&](std::span<const std::string_view> steps) -> StoreResult<void> {
    for (auto sql : steps) {
      if (auto done = execute(conn, sql, {kept_id, removed_id}); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    return {};
  };
  return with_transaction(conn, [&]() -> StoreResult<void> {
    if (auto moved = run(kTodos); !moved) return moved;
    if (auto moved = db_move_zir_memories(conn, removed_id, kept_id); !moved) return moved;
    return run(kSeatsAndRow);
  });
}

StoreResult<std::optional<ZirTodo>> db_get_zir_todo(Connection& conn, std::string_view id) {
  return query_one(conn, kZirTodoLayout, "FROM zir_todos WHERE id = ?1", {id});
}

StoreResult<std::optional<ZirTodo>> db_other_todo_in_progress(Connection& conn,
                                                              std::string_view owner_id,
                                                              std::string_view todo_id) {
  return query_one(conn, kZirTodoLayout,
                   "FROM zir_todos WHERE owner_id = ?1 AND status = 'in_progress' AND id != ?2 "
                   "ORDER BY created_at LIMIT 1",
                   {owner_id, todo_id});
}

StoreResult<std::optional<Zir>> db_find_zir(Connection& conn, std::string_view id) {
  auto exact = query_one(conn, kZirLayout, "FROM kois WHERE id = ?1", {id});
  if (!exact || *exact || id.size() < kMinZirPrefixBytes) return exact;

  // Prefix search: rows that cannot be read, and a failing step, only end the search.
  auto stmt = Statement::prepare(conn, kZirLayout.select("FROM kois WHERE id LIKE ?1 ESCAPE '\\'"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::string pattern = like_prefix_pattern(id);
  if (auto bound = stmt->bind({pattern}); !bound) return std::unexpected(std::move(bound.error()));
  std::optional<Zir> found;
  size_t matches = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    auto zir = read_row(stmt->row(), kZirLayout);
    if (!zir) continue;
    if (++matches > 1) break;
    found = std::move(*zir);
  }
  if (matches != 1) return std::nullopt;
  return found;
}

StoreResult<std::vector<PoolMessage>> db_list_pool_messages_page(Connection& conn,
                                                                 std::string_view pool_id,
                                                                 int64_t limit, int64_t offset) {
  return query_all(conn, kPoolMessageLayout,
                   fmt::format("FROM ( SELECT {} FROM pool_messages WHERE pool_session_id = ?1 "
                               "ORDER BY created_at DESC LIMIT ?2 OFFSET ?3 ) ORDER BY created_at "
                               "ASC",
                               kPoolMessageLayout.select_list()),
                   {pool_id, limit, offset});
}

StoreResult<PoolMessage> db_insert_pool_message(Connection& conn, std::string_view pool_session_id,
                                                std::string_view sender_id,
                                                std::string_view content, std::string_view msg_type,
                                                std::string_view metadata,
                                                const std::optional<std::string>& todo_id,
                                                std::optional<int64_t> reply_to_message_id,
                                                const std::optional<std::string>& event_type) {
  UtcTime now = utc_now();
  std::string now_text = db_time_text(now);
  auto inserted = execute(conn,
                          "INSERT INTO pool_messages (pool_session_id, sender_id, content, "
                          "msg_type, metadata, todo_id, reply_to_message_id, event_type, "
                          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                          {pool_session_id, sender_id, content, msg_type, metadata, todo_id,
                           reply_to_message_id, event_type, now_text});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  int64_t id = conn.last_insert_rowid();
  auto touched =
      execute(conn, "UPDATE pool_sessions SET updated_at = ?1, last_active_at = ?1 WHERE id = ?2",
              {now_text, pool_session_id});
  if (!touched) return std::unexpected(std::move(touched.error()));
  return PoolMessage{.id = id,
                     .pool_session_id = std::string(pool_session_id),
                     .sender_id = std::string(sender_id),
                     .content = std::string(content),
                     .msg_type = std::string(msg_type),
                     .metadata = std::string(metadata),
                     .todo_id = todo_id,
                     .reply_to_message_id = reply_to_message_id,
                     .event_type = event_type,
                     .created_at = now};
}

}  // namespace vv::store
