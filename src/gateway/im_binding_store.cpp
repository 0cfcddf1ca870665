/*
 * Writes and reads rows of the im_session_bindings table on a connection the caller supplies. The
 * upsert is keyed by binding_key, and the lookup finds the most recently updated binding for one
 * session on one channel. Both pass the store layer's errors through unchanged.
 */
#include "gateway/im_binding_store.hpp"

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/time.hpp"

namespace vv::gateway {

store::StoreResult<void> db_upsert_im_session_binding(store::Connection& conn,
                                                      const store::ImSessionBinding& b) {
  // Bound once as ?11, so created_at, updated_at and last_inbound_at get the same text; on
  // conflict created_at is left out of the SET list and keeps its first value.
  const std::string now = db_time_text(b.updated_at);
  auto changed = store::execute(
      conn,
      "INSERT INTO im_session_bindings (binding_key, channel, external_conversation_key, "
      "session_id, peer_id, peer_name, is_group, group_name, latest_reply_target, "
      "routing_state_json, created_at, updated_at, last_inbound_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11, ?11, ?11) ON CONFLICT(binding_key) DO UPDATE SET "
      "channel = excluded.channel, external_conversation_key = "
      "excluded.external_conversation_key, session_id = excluded.session_id, peer_id = "
      "excluded.peer_id, peer_name = excluded.peer_name, is_group = excluded.is_group, "
      "group_name = excluded.group_name, latest_reply_target = excluded.latest_reply_target, "
      "routing_state_json = excluded.routing_state_json, updated_at = excluded.updated_at, "
      "last_inbound_at = excluded.last_inbound_at",
      {b.binding_key, b.channel, b.external_conversation_key, b.session_id, b.peer_id, b.peer_name,
       int64_t{b.is_group ? 1 : 0}, b.group_name, b.latest_reply_target, b.routing_state_json,
       now});
  // The affected-row count is dropped; only a failure is passed on.
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

store::StoreResult<std::optional<store::ImSessionBinding>> db_newest_im_binding(
    store::Connection& conn, std::string_view session_id, std::string_view channel) {
  // When a session has several bindings on one channel, for example through different conversation
  // keys, the DESC order with LIMIT 1 picks the one updated last; no match gives an empty
  // optional.
  return store::query_one(
      conn, store::kImSessionBindingLayout,
      "FROM im_session_bindings WHERE session_id = ?1 AND channel = ?2 ORDER BY updated_at DESC "
      "LIMIT 1",
      {session_id, channel});
}

}  // namespace vv::gateway
