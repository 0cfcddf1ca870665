/*
 * Persists heartbeat progress in SQLite: per-pool handled and patrolled message ids in
 * pool_heartbeat_marks, and the last global prompt and recovery report as two app_meta rows under
 * fixed keys. Each function runs one statement through query_all, query_one or execute and passes
 * any StoreError on unchanged. The two raise functions insert only when the pool exists in
 * pool_sessions. On an existing row they keep the larger of the stored and given ids, so a mark
 * never goes down.
 */
#include "store/heartbeat_store.hpp"

#include "store/column_rules.hpp"
#include "store/query.hpp"

namespace vv::store {
namespace {

constexpr std::string_view kGlobalPromptKey = "heartbeat_global_prompt";
constexpr std::string_view kGlobalRecoveryKey = "heartbeat_global_recovery";

struct MarkRow {
  std::string pool_id;
  int64_t handled = 0;
  int64_t patrolled = 0;
};
constexpr auto kMarkLayout =
    row_layout<MarkRow>(column("pool_id", &MarkRow::pool_id, rule::text),
                        column("handled_id", &MarkRow::handled, rule::integer),
                        column("patrolled_id", &MarkRow::patrolled, rule::integer));

}  // namespace

StoreResult<std::map<std::string, HeartbeatMark>> db_heartbeat_marks(Connection& conn) {
  auto rows = query_all(conn, kMarkLayout, "FROM pool_heartbeat_marks", {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::string, HeartbeatMark> out;
  // pool_id is the upsert conflict key, so each row gives one map entry.
  for (auto& r : *rows) out[std::move(r.pool_id)] = HeartbeatMark{r.handled, r.patrolled};
  return out;
}

StoreResult<void> db_raise_heartbeat_handled(Connection& conn, std::string_view pool_id,
                                             int64_t message_id) {
  // With handled_id 40 stored, raising to 35 keeps 40 and raising to 50 stores 50; for a pool
  // missing from pool_sessions the SELECT yields no row, so nothing is inserted.
  auto r = execute(conn,
                   "INSERT INTO pool_heartbeat_marks (pool_id, handled_id) SELECT ?1, ?2 WHERE "
                   "EXISTS (SELECT 1 FROM pool_sessions WHERE id = ?1) ON CONFLICT (pool_id) DO "
                   "UPDATE SET handled_id = MAX(handled_id, excluded.handled_id)",
                   {pool_id, message_id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> db_raise_heartbeat_patrolled(Connection& conn, std::string_view pool_id,
                                               int64_t message_id) {
  auto r = execute(conn,
                   "INSERT INTO pool_heartbeat_marks (pool_id, patrolled_id) SELECT ?1, ?2 WHERE "
                   "EXISTS (SELECT 1 FROM pool_sessions WHERE id = ?1) ON CONFLICT (pool_id) DO "
                   "UPDATE SET patrolled_id = MAX(patrolled_id, excluded.patrolled_id)",
                   {pool_id, message_id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::optional<std::string>> db_last_global_heartbeat_prompt(Connection& conn) {
  // No row gives nullopt; a stored value that is NULL, not TEXT or not valid UTF-8 fails with the
  // column's error.
  return query_one(conn, "SELECT value FROM app_meta WHERE key = ?1", {kGlobalPromptKey},
                   [](const Row& row) { return rule::text.read(row, 0); });
}

StoreResult<void> db_set_last_global_heartbeat_prompt(Connection& conn, std::string_view prompt) {
  // INSERT OR REPLACE overwrites the row with the same key, so only the latest prompt is kept.
  auto r = execute(conn, "INSERT OR REPLACE INTO app_meta (key, value) VALUES (?1, ?2)",
                   {kGlobalPromptKey, prompt});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::string> db_last_global_heartbeat_recovery(Connection& conn) {
  auto report = query_one(conn, "SELECT value FROM app_meta WHERE key = ?1", {kGlobalRecoveryKey},
                          [](const Row& row) { return rule::text.read(row, 0); });
  if (!report) return std::unexpected(std::move(report.error()));
  // A missing key reads as the empty string, the same as a stored empty report.
  return report->value_or("");
}

StoreResult<void> db_set_last_global_heartbeat_recovery(Connection& conn, std::string_view report) {
  auto r = execute(conn, "INSERT OR REPLACE INTO app_meta (key, value) VALUES (?1, ?2)",
                   {kGlobalRecoveryKey, report});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace vv::store
