/*
 * Keeps the IM messages that wait behind a session's agent as JSON rows of `im_queued_messages`
 * and reads them back. `message_json` and `message_of` are two halves of one format: every field
 * but the row number, with media bytes in standard Base64. `db_queued_im_messages` logs and
 * deletes any row that `message_of` cannot read back. The `db_` functions use a connection the
 * caller already holds, while `keep_queued_im_message` and `forget_queued_im_messages` take the
 * main connection's lock themselves and log failures instead of returning them.
 */
#include "gateway/im_queue_store.hpp"

#include <optional>

#include "gateway/im_reply.hpp"
#include "store/query.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace vv::gateway {
namespace {

using nlohmann::json;

// An absent value leaves the key out rather than writing null; `optional_member` reads a missing
// key back as absent.
void put_optional(json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// A missing key and a key of any non-string type (null, number) both give nullopt, so a malformed
// optional field does not reject the whole message.
std::optional<std::string> optional_member(const json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The message as stored: every field but the row number; media bytes in Base64.
json message_json(const InboundMessage& m) {
  json out = {{"message_id", m.message_id},     {"channel", m.channel},
              {"sender_id", m.sender_id},       {"text", m.text},
              {"reply_target", m.reply_target}, {"timestamp_ms", m.timestamp_ms},
              {"is_group", m.is_group}};
  put_optional(out, "sender_name", m.sender_name);
  put_optional(out, "conversation_id", m.conversation_id);
  put_optional(out, "group_name", m.group_name);
  put_optional(out, "stored_message_id", m.stored_message_id);
  // The routing state is stored as a JSON value as it stands, not as text.
  if (m.routing_state) out["routing_state"] = *m.routing_state;
  if (m.media) {
    json media = {{"mime_type", m.media->mime_type}};
    put_optional(media, "url", m.media->url);
    put_optional(media, "file_name", m.media->file_name);
    // Only bytes held in memory are stored; media known only by its URL keeps no data.
    if (m.media->data) media["data"] = base64::encode_standard(*m.media->data);
    out["media"] = std::move(media);
  }
  return out;
}

std::optional<InboundMessage> message_of(std::string_view text) {
  // With exceptions off, text that does not parse gives a discarded value, which is not an object,
  // so bad text is refused here without throwing.
  const json in = json::parse(text, nullptr, false);
  if (!in.is_object()) return std::nullopt;
  try {
    InboundMessage m;
    // `at` throws on a missing key and `get` throws on a wrong type, and both are caught below as
    // `json::exception`. Any required field that is absent or mistyped therefore makes the whole
    // row unreadable.
    m.message_id = in.at("message_id").get<std::string>();
    m.channel = in.at("channel").get<std::string>();
    m.sender_id = in.at("sender_id").get<std::string>();
    m.text = in.at("text").get<std::string>();
    m.reply_target = in.at("reply_target").get<std::string>();
    m.timestamp_ms = in.at("timestamp_ms").get<std::uint64_t>();
    m.is_group = in.at("is_group").get<bool>();
    m.sender_name = optional_member(in, "sender_name");
    m.conversation_id = optional_member(in, "conversation_id");
    m.group_name = optional_member(in, "group_name");
    m.stored_message_id = optional_member(in, "stored_message_id");
    // Any JSON value is taken here, null included.
    if (auto it = in.find("routing_state"); it != in.end()) m.routing_state = *it;
    // A `media` member that is not an object is ignored rather than refused; inside an object,
    // `mime_type` is required.
    if (auto it = in.find("media"); it != in.end() && it->is_object()) {
      MediaAttachment media;
      media.mime_type = it->at("mime_type").get<std::string>();
      media.url = optional_member(*it, "url");
      media.file_name = optional_member(*it, "file_name");
      if (auto data = optional_member(*it, "data")) {
        auto bytes = base64::decode_standard(*data);
        // Bad Base64 makes the whole message unreadable, the same as a missing field.
        if (!bytes) return std::nullopt;
        media.data = std::move(*bytes);
      }
      m.media = std::move(media);
    }
    return m;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

store::StoreResult<std::int64_t> db_queue_im_message(store::Connection& conn,
                                                     const std::string& session_id,
                                                     const InboundMessage& message) {
  // Compact dump with the replace handler: invalid UTF-8 in a string becomes U+FFFD instead of
  // throwing, so a message with broken bytes is still stored, in altered form.
  auto inserted = store::execute(
      conn,
      "INSERT INTO im_queued_messages (session_id, message_json, created_at) VALUES (?1, ?2, ?3)",
      {session_id, message_json(message).dump(-1, ' ', false, json::error_handler_t::replace),
       db_time_text(utc_now())});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The row's number is SQLite's rowid of the insert just made on this connection.
  return conn.last_insert_rowid();
}

store::StoreResult<void> db_forget_queued_im_messages(store::Connection& conn,
                                                      const std::vector<std::int64_t>& rows) {
  // One DELETE per row with no transaction here. A failure stops at that row, leaving earlier rows
  // deleted and later ones stored. An empty list does nothing, and a number with no row deletes
  // nothing without error.
  for (const std::int64_t row : rows) {
    auto gone = store::execute(conn, "DELETE FROM im_queued_messages WHERE seq = ?1", {row});
    if (!gone) return std::unexpected(std::move(gone.error()));
  }
  return {};
}

store::StoreResult<void> db_forget_session_queued_im_messages(store::Connection& conn,
                                                              const std::string& session_id) {
  auto gone =
      store::execute(conn, "DELETE FROM im_queued_messages WHERE session_id = ?1", {session_id});
  if (!gone) return std::unexpected(std::move(gone.error()));
  return {};
}

store::StoreResult<std::vector<QueuedImMessage>> db_queued_im_messages(store::Connection& conn) {
  std::vector<QueuedImMessage> out;
  std::vector<std::int64_t> unreadable;
  // `ORDER BY seq` gives arrival order.
  auto read = store::for_each_row(
      conn, "SELECT seq, session_id, message_json FROM im_queued_messages ORDER BY seq", {},
      [&](const store::Row& row) -> store::StoreResult<bool> {
        const std::int64_t seq = row.int64(0);
        auto message = message_of(row.text_bytes(2));
        // Unreadable rows are only collected here and deleted after the SELECT has finished, so
        // the table is not changed while it is being stepped through.
        if (!message) {
          unreadable.push_back(seq);
          return true;
        }
        // The drain later forgets the row by this number.
        message->queued_row = seq;
        out.push_back({std::string(row.text_bytes(1)), std::move(*message)});
        return true;
      });
  if (!read) return std::unexpected(std::move(read.error()));
  for (const std::int64_t seq : unreadable) {
    log::warn(kImTarget, "Dropping queued IM message " + std::to_string(seq) +
                             ": it no longer reads as a message");
  }
  // If the delete fails, the whole read fails, although the warnings were already logged.
  if (auto gone = db_forget_queued_im_messages(conn, unreadable); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  return out;
}

async::Task<std::optional<std::int64_t>> keep_queued_im_message(store::MainConnection& db,
                                                                const std::string& session_id,
                                                                const InboundMessage& message) {
  // The main connection's lock is held until this coroutine returns.
  auto conn = co_await db.lock();
  auto row = db_queue_im_message(*conn, session_id, message);
  // The failure is only logged; the caller then keeps the message in memory only.
  if (!row) {
    log::warn(kImTarget, "Failed to keep the queued IM message of session " + session_id + ": " +
                             row.error().text());
    co_return std::nullopt;
  }
  co_return *row;
}

async::Task<void> forget_queued_im_messages(store::MainConnection& db,
                                            std::vector<std::int64_t> rows) {
  // An empty list returns before waiting for the lock.
  if (rows.empty()) co_return;
  auto conn = co_await db.lock();
  // A failed delete leaves the rows stored and is only logged.
  if (auto gone = db_forget_queued_im_messages(*conn, rows); !gone) {
    log::warn(kImTarget, "Failed to remove queued IM messages: " + gone.error().text());
  }
}

}  // namespace vv::gateway
