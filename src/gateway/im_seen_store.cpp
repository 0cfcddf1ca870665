/*
 * Tracks which inbound IM message ids were already accepted, per channel, in the im_seen_messages
 * table. The seen check is a single lookup by channel and id. Remembering inserts the pair, leaves
 * a duplicate alone, and then deletes older rows by comparing their seq with the newly inserted
 * row id.
 */
#include "gateway/im_seen_store.hpp"

#include "store/query.hpp"
#include "util/time.hpp"

namespace vv::gateway {

store::StoreResult<bool> db_im_message_seen(store::Connection& conn,
                                            const InboundMessage& message) {
  // An empty id can never match, so the answer is "not seen" without touching the database.
  if (message.message_id.empty()) return false;
  auto row = store::query_one(
      conn, "SELECT 1 FROM im_seen_messages WHERE channel = ?1 AND message_id = ?2",
      {message.channel, message.message_id},
      [](const store::Row&) -> store::StoreResult<bool> { return true; });
  // A query failure is passed on to the caller rather than being read as "not seen".
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

store::StoreResult<void> db_remember_im_message(store::Connection& conn,
                                                const InboundMessage& message) {
  if (message.message_id.empty()) return {};
  auto inserted = store::execute(conn,
                                 "INSERT OR IGNORE INTO im_seen_messages (channel, message_id, "
                                 "seen_at) VALUES (?1, ?2, ?3)",
                                 {message.channel, message.message_id, db_time_text(utc_now())});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // No rows changed means OR IGNORE met an existing pair, so there is no new row to trim behind.
  if (*inserted == 0) return {};
  // With the bound at 4096 and a new row id of 5000, oldest_kept is 905, so rows with seq below
  // 905 are deleted.
  const std::int64_t oldest_kept =
      conn.last_insert_rowid() - static_cast<std::int64_t>(kRememberedImMessages) + 1;
  auto trimmed = store::execute(conn, "DELETE FROM im_seen_messages WHERE seq < ?1", {oldest_kept});
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  return {};
}

}  // namespace vv::gateway
