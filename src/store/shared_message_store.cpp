/*
 * Writes relay messages into the local messages table and reads back those still to send, treating
 * server_seq as the mark of a shared row: NULL means the relay does not have it yet.
 * SharedMessageWriter::prepare must succeed before import is called. Every import reuses the same
 * three statements through run.
 */
#include "store/shared_message_store.hpp"

#include "store/query.hpp"

namespace vv::store {

StoreResult<SharedMessageWriter> SharedMessageWriter::prepare(Connection& conn) {
  auto insert = Statement::prepare(conn,
                                   "INSERT OR IGNORE INTO messages (id, session_id, role, content, "
                                   "created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  auto count = Statement::prepare(
      conn, "UPDATE sessions SET message_count = message_count + 1, updated_at = ?1 WHERE id = ?2");
  if (!count) return std::unexpected(std::move(count.error()));
  auto mark = Statement::prepare(conn,
                                 "UPDATE messages SET server_seq = ?1, origin_device_id = ?2 "
                                 "WHERE id = ?3 AND session_id = ?4 AND role = ?5 AND content = ?6 "
                                 "AND (server_seq IS NULL OR server_seq = ?1)");
  if (!mark) return std::unexpected(std::move(mark.error()));
  return SharedMessageWriter(conn, std::move(*insert), std::move(*count), std::move(*mark));
}

namespace {

// Binds, runs and resets one prepared statement, then returns the connection's change count, which
// import uses to tell whether the INSERT was ignored and whether the UPDATE matched. Reset runs
// even after a failed run, so the statement can be bound again on the next call; a run error is
// reported before a reset error.
[[nodiscard]] StoreResult<int64_t> run(Connection& conn, Statement& stmt, const Params& params) {
  if (auto bound = stmt.bind(params); !bound) return std::unexpected(std::move(bound.error()));
  auto ran = stmt.run_to_end();
  auto reset = stmt.reset();
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!reset) return std::unexpected(std::move(reset.error()));
  return conn.changes();
}

}  // namespace

StoreResult<SharedMessageImport> SharedMessageWriter::import(std::string_view session_id,
                                                             std::string_view message_id,
                                                             std::string_view role,
                                                             std::string_view content, int64_t seq,
                                                             std::string_view origin_device_id) {
  const std::string now = db_time_text(utc_now());
  auto inserted = run(*conn_, insert_, {message_id, session_id, role, content, now});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Counts only a row this call added, so importing the same message twice raises message_count
  // once.
  if (*inserted > 0) {
    auto counted = run(*conn_, count_, {now, session_id});
    if (!counted) return std::unexpected(std::move(counted.error()));
  }
  // Matches only a row with the same session, role and content whose server_seq is NULL or already
  // this seq. Repeating an import with the same seq therefore matches again, while a different seq
  // or different text matches nothing.
  auto marked = run(*conn_, mark_, {seq, origin_device_id, message_id, session_id, role, content});
  if (!marked) return std::unexpected(std::move(marked.error()));
  if (*marked == 0) return SharedMessageImport::kConflict;
  return *inserted > 0 ? SharedMessageImport::kStored : SharedMessageImport::kAlreadyStored;
}

StoreResult<std::vector<UnsentMessage>> db_unsent_shared_messages(Connection& conn,
                                                                  std::string_view session_id,
                                                                  int64_t limit,
                                                                  int64_t after_rowid) {
  // Parameters bind by number: ?1 is session_id, ?2 is limit and ?3 is after_rowid. For paging, a
  // page ending at rowid 90 is followed by a call with after_rowid 90.
  return query_all(
      conn,
      "SELECT id, role, content, rowid FROM messages WHERE session_id = ?1 AND "
      "server_seq IS NULL AND role IN ('user','assistant') AND rowid > ?3 ORDER BY "
      "rowid ASC LIMIT ?2",
      {session_id, limit, after_rowid}, [](const Row& row) -> StoreResult<UnsentMessage> {
        return UnsentMessage{std::string(row.text_bytes(0)), std::string(row.text_bytes(1)),
                             std::string(row.text_bytes(2)), row.int64(3)};
      });
}

StoreResult<std::vector<std::string>> db_mobile_session_ids(Connection& conn) {
  return query_all(
      conn, "SELECT id FROM sessions WHERE source = 'mobile'", {},
      [](const Row& row) -> StoreResult<std::string> { return std::string(row.text_bytes(0)); });
}

StoreResult<bool> db_desktop_turn_answered(Connection& conn, std::string_view session_id,
                                           std::string_view initiating_message_id) {
  bool answered = false;
  // If no message has initiating_message_id, the join is empty and EXISTS yields 0, so the result
  // is false. The prompt row is matched by id alone, not within the session.
  auto done = for_each_row(
      conn,
      "SELECT EXISTS(SELECT 1 FROM messages answer JOIN messages prompt ON prompt.id = ?2 WHERE "
      "answer.session_id = ?1 AND answer.role = 'assistant' AND answer.server_seq IS NOT NULL "
      "AND answer.rowid > prompt.rowid)",
      {session_id, initiating_message_id}, [&](const Row& row) -> StoreResult<bool> {
        answered = row.int64(0) != 0;
        return false;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return answered;
}

}  // namespace vv::store
