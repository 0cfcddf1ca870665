#include "store/zir_store.hpp"

#include <fmt/format.h>

#include <span>

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "store/session_store.hpp"
#include "util/uuid.hpp"

namespace vv::store {
namespace {

// Shorter ids are only matched exactly; from six bytes on, db_find_zir also tries a unique prefix.
constexpr size_t kMinZirPrefixBytes = 6;

}  // namespace

// Reads column 0 of a row as text, for queries that select a single text column.
StoreResult<std::string> next_text_column_row(const Row& row) {
  return rule::text.read(row, 0);
}

StoreResult<std::vector<Zir>> db_list_kois(Connection& conn) {
  return query_all(conn, kZirLayout, "FROM kois ORDER BY created_at ASC");
}

StoreResult<void> db_insert_zir(Connection& conn, const Zir& zir) {
  // The layout's columns, in its order; created_at (?9) goes into both times.
  static const std::string kInsert =
      "INSERT INTO kois (" + kZirLayout.select_list() +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11, ?12)";
  auto inserted = execute(conn, kInsert,
                          {zir.id, zir.name, zir.role, zir.icon, zir.color, zir.system_prompt,
                           zir.description, zir.status, db_time_text(zir.created_at),
                           zir.llm_provider_id, zir.max_iterations, zir.task_timeout_secs});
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
  // Every step binds both ids, ?1 kept and ?2 removed, even when it names only one of them.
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

StoreResult<bool> db_zir_has_in_progress_todo(Connection& conn, std::string_view zir_id) {
  auto found = query_one(conn,
                         "SELECT EXISTS (SELECT 1 FROM zir_todos WHERE owner_id = ?1 AND status = "
                         "'in_progress')",
                         {zir_id}, [](const Row& row) { return rule::integer.read(row, 0); });
  if (!found) return std::unexpected(std::move(found.error()));
  // EXISTS yields 0 or 1; a missing row also reads as false.
  return *found && **found != 0;
}

StoreResult<std::optional<Zir>> db_find_zir(Connection& conn, std::string_view id) {
  auto exact = query_one(conn, kZirLayout, "FROM kois WHERE id = ?1", {id});
  // A lookup error, an exact hit, or an id shorter than kMinZirPrefixBytes ends the search with
  // the exact result.
  if (!exact || *exact || id.size() < kMinZirPrefixBytes) return exact;

  // Prefix search: rows that cannot be read, and a failing step, only end the search.
  auto stmt = Statement::prepare(conn, kZirLayout.select("FROM kois WHERE id LIKE ?1 ESCAPE '\\'"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::string pattern = like_prefix_pattern(id);
  if (auto bound = stmt->bind({pattern}); !bound) return std::unexpected(std::move(bound.error()));
  std::optional<Zir> found;
  size_t matches = 0;
  // Stops at the end of the rows or at a failing step, skips unreadable rows, and stops early at a
  // second readable match, since two matches are already ambiguous.
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    auto zir = read_row(stmt->row(), kZirLayout);
    if (!zir) continue;
    if (++matches > 1) break;
    found = std::move(*zir);
  }
  // Zero or several matches give no Zir: with ids "abc123x" and "abc123y", the prefix "abc123"
  // returns none, while "abc123x" returns its Zir.
  if (matches != 1) return std::nullopt;
  return found;
}

StoreResult<std::vector<PoolMessage>> db_list_pool_messages_page(Connection& conn,
                                                                 std::string_view pool_id,
                                                                 int64_t limit, int64_t offset) {
  // The inner query takes the page counted from the newest message, and the outer one puts it back
  // in time order: with 100 messages, limit 20 and offset 0 give messages 81 to 100 oldest first,
  // and offset 20 gives 61 to 80.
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
  // One timestamp serves the message's created_at and the pool's updated_at and last_active_at.
  UtcTime now = utc_now();
  std::string now_text = db_time_text(now);
  auto inserted = execute(conn,
                          "INSERT INTO pool_messages (pool_session_id, sender_id, content, "
                          "msg_type, metadata, todo_id, reply_to_message_id, event_type, "
                          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                          {pool_session_id, sender_id, content, msg_type, metadata, todo_id,
                           reply_to_message_id, event_type, now_text});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Read right after the insert, before the pool UPDATE runs.
  int64_t id = conn.last_insert_rowid();
  auto touched =
      execute(conn, "UPDATE pool_sessions SET updated_at = ?1, last_active_at = ?1 WHERE id = ?2",
              {now_text, pool_session_id});
  // The two statements are separate, so a failed touch returns an error with the message already
  // stored.
  if (!touched) return std::unexpected(std::move(touched.error()));
  // Built from the arguments rather than read back, with created_at holding the unformatted time.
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

StoreResult<void> db_set_zir_status(Connection& conn, std::string_view id,
                                    std::string_view status) {
  auto r = execute(conn, "UPDATE kois SET status = ?2, updated_at = ?3 WHERE id = ?1",
                   {id, status, db_time_text(utc_now())});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::vector<ZirTodo>> db_list_zir_todos(Connection& conn,
                                                    const std::optional<std::string>& owner_id) {
  if (!owner_id) return query_all(conn, kZirTodoLayout, "FROM zir_todos ORDER BY created_at DESC");
  return query_all(conn, kZirTodoLayout,
                   "FROM zir_todos WHERE owner_id = ?1 ORDER BY created_at DESC", {*owner_id});
}

StoreResult<ZirTodo> db_insert_zir_todo(Connection& conn, const NewZirTodo& todo) {
  ZirTodo row;
  row.id = new_uuid_v4();
  row.owner_id = todo.owner_id;
  row.title = todo.title;
  row.description = todo.description;
  row.status = "todo";
  row.priority = todo.priority;
  row.assigned_by = todo.assigned_by;
  row.pool_session_id = todo.pool_session_id;
  row.depends_on = todo.depends_on;
  row.source_type = todo.source_type;
  row.task_timeout_secs = todo.task_timeout_secs;
  row.integration_status = "none";
  row.created_at = utc_now();
  row.updated_at = row.created_at;
  // Placeholders follow the column list, where source_type (?8) comes before depends_on (?9); ?11
  // fills both times.
  auto r = execute(conn,
                   "INSERT INTO zir_todos (id, owner_id, title, description, status, priority, "
                   "assigned_by, pool_session_id, source_type, depends_on, task_timeout_secs, "
                   "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'todo', ?5, ?6, ?7, ?8, ?9, "
                   "?10, ?11, ?11)",
                   {row.id, row.owner_id, row.title, row.description, row.priority, row.assigned_by,
                    row.pool_session_id, row.source_type, row.depends_on, row.task_timeout_secs,
                    db_time_text(row.created_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return row;
}

StoreResult<void> db_update_zir_todo(Connection& conn, std::string_view id,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::string>& status,
                                     const std::optional<std::string>& priority) {
  auto r = execute(conn,
                   "UPDATE zir_todos SET title = COALESCE(?2, title), description = COALESCE(?3, "
                   "description), status = COALESCE(?4, status), blocked_reason = CASE WHEN "
                   "COALESCE(?4, status) IN ('blocked', 'needs_review') THEN blocked_reason ELSE "
                   "NULL END, priority = COALESCE(?5, priority), updated_at = ?6 WHERE id = ?1",
                   {id, title, description, status, priority, db_time_text(utc_now())});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<bool> db_is_pool_member(Connection& conn, std::string_view pool_id,
                                    std::string_view zir_id) {
  auto count = query_one(
      conn, "SELECT COUNT(*) FROM pool_members WHERE pool_session_id = ?1 AND zir_id = ?2",
      {pool_id, zir_id}, [](const Row& row) { return rule::integer.read(row, 0); });
  if (!count) return std::unexpected(std::move(count.error()));
  // COUNT(*) returns a single row; value_or(0) still treats an absent row as not a member.
  return count->value_or(0) > 0;
}

StoreResult<void> db_claim_zir_todo(Connection& conn, std::string_view id,
                                    std::string_view claimed_by) {
  auto r = execute(conn,
                   "UPDATE zir_todos SET claimed_by = ?2, claimed_at = ?3, status = "
                   "'in_progress', blocked_reason = NULL, updated_at = ?3 WHERE id = ?1",
                   {id, claimed_by, db_time_text(utc_now())});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<bool> db_claim_todo_for_run(Connection& conn, std::string_view todo_id,
                                        std::string_view zir_id) {
  auto busy =
      query_one(conn,
                "SELECT COUNT(*) FROM zir_todos WHERE owner_id = ?1 AND status = "
                "'in_progress' AND id <> ?2",
                {zir_id, todo_id}, [](const Row& row) { return rule::integer.read(row, 0); });
  if (!busy) return std::unexpected(std::move(busy.error()));
  if (busy->value_or(0) > 0) return false;
  auto claimed = execute(conn,
                         "UPDATE zir_todos SET claimed_by = ?2, claimed_at = ?3, status = "
                         "'in_progress', blocked_reason = NULL, updated_at = ?3 WHERE id = ?1 AND "
                         "status = 'todo'",
                         {todo_id, zir_id, db_time_text(utc_now())});
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return *claimed == 1;
}

StoreResult<void> db_complete_zir_todo(Connection& conn, std::string_view id,
                                       std::optional<int64_t> result_message_id) {
  // integration_status becomes 'ready' only for a non-blank git_branch that is not already
  // 'merged' or 'conflict'; otherwise it is kept, and so is result_message_id when none is given.
  auto r = execute(conn,
                   "UPDATE zir_todos SET status = 'done', blocked_reason = NULL, "
                   "result_message_id = COALESCE(?2, result_message_id), integration_status = "
                   "CASE WHEN git_branch IS NOT NULL AND TRIM(git_branch) != '' AND "
                   "integration_status NOT IN ('merged', 'conflict') THEN 'ready' ELSE "
                   "integration_status END, updated_at = ?3 WHERE id = ?1",
                   {id, result_message_id, db_time_text(utc_now())});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> db_block_zir_todo(Connection& conn, std::string_view id,
                                    std::string_view reason) {
  auto r = execute(conn,
                   "UPDATE zir_todos SET status = 'blocked', blocked_reason = ?2, updated_at = ?3 "
                   "WHERE id = ?1",
                   {id, reason, db_time_text(utc_now())});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> db_delete_zir_todo(Connection& conn, std::string_view id) {
  auto r = execute(conn, "DELETE FROM zir_todos WHERE id = ?1", {id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<int64_t> db_delete_pool_todos(Connection& conn, std::string_view pool_id) {
  return execute(conn, "DELETE FROM zir_todos WHERE pool_session_id = ?1", {pool_id});
}

StoreResult<int64_t> db_count_owner_memories(Connection& conn, std::string_view owner_id) {
  auto count = query_one(conn, "SELECT COUNT(*) FROM memories WHERE owner_id = ?1", {owner_id},
                         [](const Row& row) { return rule::integer.read(row, 0); });
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0);
}

StoreResult<PoolSession> db_create_pool_session(Connection& conn, std::string_view name,
                                                const std::optional<std::string>& project_dir,
                                                uint32_t task_timeout_secs) {
  PoolSession pool;
  pool.id = new_uuid_v4();
  pool.name = std::string(name);
  pool.status = "active";
  pool.project_dir = project_dir;
  pool.task_timeout_secs = task_timeout_secs;
  pool.created_at = utc_now();
  pool.updated_at = pool.created_at;
  pool.last_active_at = pool.created_at;
  // Binds the empty optional for team_id and workflow_run_id; org_spec is stored empty, and ?5
  // fills all three times.
  const std::optional<std::string> none;
  auto r = execute(conn,
                   "INSERT INTO pool_sessions (id, name, org_spec, status, project_dir, "
                   "task_timeout_secs, last_active_at, created_at, updated_at, team_id, "
                   "workflow_run_id) VALUES (?1, ?2, '', 'active', ?3, ?4, ?5, ?5, ?5, ?6, ?7)",
                   {pool.id, pool.name, project_dir, task_timeout_secs,
                    db_time_text(pool.created_at), none, none});
  if (!r) return std::unexpected(std::move(r.error()));
  return pool;
}

namespace {

// A session's id and source, with an absent source read as 'chat'.
struct SessionSource {
  std::string id;
  std::string source;
};

// Decides which sessions belong to a pool: the two named pool sessions, or an id ending in "_<pool
// id>" that either starts with "zir_" or has one of three pool sources. For pool "p1", "zir_a_p1"
// matches, and "chat_p1" with source 'chat' does not.
bool session_of_pool(const SessionSource& s, std::string_view pool_id) {
  const std::string suffix = "_" + std::string(pool_id);
  if (s.id == "ondrelle_pool_" + std::string(pool_id) ||
      s.id == "nerivo_pool_" + std::string(pool_id)) {
    return true;
  }
  if (!s.id.ends_with(suffix)) return false;
  if (s.id.starts_with("zir_")) return true;
  return s.source == "codex_corbelin" || s.source == "nerivo_pool" ||
         s.source == "nerivo_heartbeat_pool";
}

}  // namespace

StoreResult<void> db_delete_pool_session(Connection& conn, std::string_view pool_id) {
  const std::string pool(pool_id);
  // The SQL only narrows the candidates, since LIKE here cannot test the suffix, and
  // session_of_pool makes the final choice for each one.
  auto candidates = query_all(
      conn,
      "SELECT id, COALESCE(source, 'chat') FROM sessions WHERE id IN (?1, ?2) OR source IN "
      "('codex_corbelin', 'nerivo_pool', 'nerivo_heartbeat_pool') OR id LIKE 'zir\\_%' ESCAPE "
      "'\\'",
      {"ondrelle_pool_" + pool, "nerivo_pool_" + pool},
      [](const Row& row) -> StoreResult<SessionSource> {
        auto id = rule::text.read(row, 0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto source = rule::text.read(row, 1);
        if (!source) return std::unexpected(std::move(source.error()));
        return SessionSource{std::move(*id), std::move(*source)};
      });
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  for (const auto& session : *candidates) {
    if (!session_of_pool(session, pool_id)) continue;
    // Each session goes through db_delete_chat_session; the first failure stops before any pool
    // rows are deleted.
    if (auto gone = db_delete_chat_session(conn, session.id); !gone) return gone;
  }
  static constexpr std::string_view kRows[] = {
      "DELETE FROM zir_todos WHERE pool_session_id = ?1",
      "DELETE FROM pool_messages WHERE pool_session_id = ?1",
      "DELETE FROM pool_sessions WHERE id = ?1",
  };
  for (auto sql : kRows) {
    if (auto r = execute(conn, sql, {pool_id}); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace vv::store
