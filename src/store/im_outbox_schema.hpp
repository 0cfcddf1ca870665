// The IM outbox bridge's two tables and their index in the main database. The bridge runs this
// on each connection it opens; the main database's start-up runs it too, so a new database
// holds them from its first transaction and the bridge's first opening writes nothing.
#pragma once

#include <string_view>

namespace vv::store {

inline constexpr std::string_view kImOutboxSchema =
    "CREATE TABLE IF NOT EXISTS im_channel_state (channel TEXT PRIMARY KEY, status TEXT NOT "
    "NULL, detail TEXT, updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS im_outbox_requests (id TEXT PRIMARY KEY, channel TEXT NOT NULL, "
    "recipient TEXT NOT NULL, content TEXT NOT NULL, session_id TEXT, reply_to TEXT, "
    "routing_state_json TEXT, media_path TEXT, media_type TEXT, status TEXT NOT NULL, error "
    "TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_im_outbox_status_created ON im_outbox_requests(status, "
    "created_at);";

}  // namespace vv::store
