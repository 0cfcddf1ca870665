/*
 * Store operations on the memory tables. Reads go through the row layouts with query_one and
 * query_all. Writes bind positional parameters through execute, and as_void keeps only the error.
 * Deleting and clearing wrap their steps in their own transaction, so a tombstone and its deletion
 * commit together; the other writes run in whatever transaction the caller holds. A tombstone is
 * written when a memory is deleted and removed when a memory is applied from the backup, which
 * keeps the two tables consistent for the sync.
 */
#include "store/memory_store.hpp"

#include "store/query.hpp"

namespace vv::store {
namespace {

// Only the owner column, read so that db_delete_memory can decide whether a tombstone is due.
struct OwnerRow {
  std::string owner_id;
};
constexpr auto kOwnerLayout =
    row_layout<OwnerRow>(column("owner_id", &OwnerRow::owner_id, rule::text));

struct IdentityRow {
  std::string user_id;
};
constexpr auto kIdentityLayout =
    row_layout<IdentityRow>(column("user_id", &IdentityRow::user_id, rule::text));

// Drops the int64_t that execute returns and passes its error on unchanged.
StoreResult<void> as_void(StoreResult<int64_t> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// An absent time stays absent, so the statement binds no time text for it.
std::optional<std::string> optional_time_text(const std::optional<UtcTime>& at) {
  return at ? std::optional<std::string>(db_time_text(*at)) : std::nullopt;
}

}  // namespace

StoreResult<std::vector<Memory>> db_list_memories(Connection& conn) {
  // COALESCE uses the first non-NULL time. A memory never seen but updated at 10:00 therefore
  // sorts before one last seen at 09:00.
  return query_all(conn, kMemoryLayout,
                   "FROM memories ORDER BY COALESCE(last_seen_at, updated_at, created_at) DESC, "
                   "updated_at DESC, confidence DESC");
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

StoreResult<void> db_insert_memory(Connection& conn, const Memory& m) {
  // The fifteen placeholders follow the column list in order. Only last_seen_at may be absent
  // among the times.
  return as_void(execute(
      conn,
      "INSERT INTO memories (id, content, category, confidence, source_session_id, owner_id, "
      "scope_type, scope_id, project_scope_id, kind, evidence_session_id, evidence_tool_use_id, "
      "last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13, ?14, ?15)",
      {m.id, m.content, m.category, m.confidence, m.source_session_id, m.owner_id, m.scope_type,
       m.scope_id, m.project_scope_id, m.kind, m.evidence_session_id, m.evidence_tool_use_id,
       optional_time_text(m.last_seen_at), db_time_text(m.created_at),
       db_time_text(m.updated_at)}));
}

StoreResult<void> db_rewrite_memory(Connection& conn, std::string_view id, std::string_view content,
                                    double confidence, UtcTime at) {
  // ?3 is bound once and used twice, so updated_at and last_seen_at end up equal. The embedding is
  // cleared because it no longer matches the new content.
  return as_void(execute(conn,
                         "UPDATE memories SET content = ?1, confidence = ?2, updated_at = ?3, "
                         "last_seen_at = ?3, embedding = NULL WHERE id = ?4",
                         {content, confidence, db_time_text(at), id}));
}

StoreResult<void> db_record_memory_sighting(Connection& conn, std::string_view id,
                                            double confidence, UtcTime at) {
  return as_void(execute(conn,
                         "UPDATE memories SET confidence = ?1, last_seen_at = ?2 WHERE id = ?3",
                         {confidence, db_time_text(at), id}));
}

StoreResult<void> db_delete_memory(Connection& conn, std::string_view id, UtcTime at) {
  // The owner is read before the transaction starts. An unknown id reads as absent, so no
  // tombstone is written and the DELETE matches nothing.
  auto owner = query_one(conn, kOwnerLayout, "FROM memories WHERE id = ?1", {id});
  if (!owner) return std::unexpected(std::move(owner.error()));
  const bool tombstone = *owner && (*owner)->owner_id == kAssistantOwnerId;
  const auto at_text = db_time_text(at);
  // Tombstone and delete share one transaction: if either statement fails, the other is rolled
  // back.
  return with_transaction(conn, [&]() -> StoreResult<void> {
    if (tombstone) {
      auto marked =
          execute(conn, "INSERT OR REPLACE INTO memory_tombstones (id, deleted_at) VALUES (?1, ?2)",
                  {id, at_text});
      if (!marked) return std::unexpected(std::move(marked.error()));
    }
    return as_void(execute(conn, "DELETE FROM memories WHERE id = ?1", {id}));
  });
}

StoreResult<void> db_clear_memories(Connection& conn, UtcTime at) {
  const auto at_text = db_time_text(at);
  return with_transaction(conn, [&]() -> StoreResult<void> {
    // The tombstones must be written before the DELETE, since the SELECT reads the rows being
    // removed. Every owner's rows get a tombstone here, not only the assistant's.
    auto marked = execute(
        conn,
        "INSERT OR REPLACE INTO memory_tombstones (id, deleted_at) SELECT id, ?1 FROM memories",
        {at_text});
    if (!marked) return std::unexpected(std::move(marked.error()));
    return as_void(execute(conn, "DELETE FROM memories"));
  });
}

StoreResult<void> db_move_zir_memories(Connection& conn, std::string_view from_id,
                                       std::string_view to_id) {
  // Only scope_id values of private scopes are moved. Rows owned by from_id with another scope
  // type keep their scope_id but still change owner.
  auto scoped = execute(
      conn, "UPDATE memories SET scope_id = ?1 WHERE scope_type = 'private' AND scope_id = ?2",
      {to_id, from_id});
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  return as_void(
      execute(conn, "UPDATE memories SET owner_id = ?1 WHERE owner_id = ?2", {to_id, from_id}));
}

StoreResult<void> db_delete_owner_memories(Connection& conn, std::string_view owner_id) {
  return as_void(execute(conn, "DELETE FROM memories WHERE owner_id = ?1", {owner_id}));
}

StoreResult<void> db_apply_memory_deletion(Connection& conn, std::string_view id,
                                           UtcTime deleted_at) {
  // Only an assistant-owned row is deleted. The tombstone is still written when nothing matched,
  // for example an unknown id or a row of another owner.
  auto deleted =
      execute(conn, "DELETE FROM memories WHERE id = ?1 AND owner_id = 'ondrelle'", {id});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return as_void(
      execute(conn, "INSERT OR REPLACE INTO memory_tombstones (id, deleted_at) VALUES (?1, ?2)",
              {id, db_time_text(deleted_at)}));
}

StoreResult<void> db_apply_cloud_memory(Connection& conn, const Memory& m) {
  // The tombstone is removed first, so a memory that was deleted earlier comes back with the
  // insert.
  auto revived = execute(conn, "DELETE FROM memory_tombstones WHERE id = ?1", {m.id});
  if (!revived) return std::unexpected(std::move(revived.error()));
  // On conflict, owner_id, created_at, source_session_id and the evidence columns are not in the
  // update list and keep their stored values. Source and evidence are NULL only for a newly
  // inserted row.
  return as_void(execute(
      conn,
      "INSERT INTO memories (id, content, category, confidence, source_session_id, owner_id, "
      "scope_type, scope_id, project_scope_id, kind, evidence_session_id, evidence_tool_use_id, "
      "last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, "
      "NULL, NULL, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE SET content=excluded.content, "
      "category=excluded.category, confidence=excluded.confidence, "
      "scope_type=excluded.scope_type, scope_id=excluded.scope_id, "
      "project_scope_id=excluded.project_scope_id, kind=excluded.kind, "
      "last_seen_at=excluded.last_seen_at, updated_at=excluded.updated_at, embedding=NULL",
      {m.id, m.content, m.category, m.confidence, m.owner_id, m.scope_type, m.scope_id,
       m.project_scope_id, m.kind, optional_time_text(m.last_seen_at), db_time_text(m.created_at),
       db_time_text(m.updated_at)}));
}

StoreResult<std::optional<std::string>> db_memory_sync_identity(Connection& conn) {
  // The binding lives in the single row whose singleton is 1; no such row yields absent.
  auto bound = query_one(conn, kIdentityLayout, "FROM memory_sync_identity WHERE singleton = 1");
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (!*bound) return std::optional<std::string>();
  return std::move((*bound)->user_id);
}

StoreResult<void> db_set_memory_sync_identity(Connection& conn, std::string_view user_id) {
  // A plain INSERT with no conflict clause, always for singleton 1.
  return as_void(execute(
      conn, "INSERT INTO memory_sync_identity (singleton, user_id) VALUES (1, ?1)", {user_id}));
}

}  // namespace vv::store
