// Row layouts of memories, the skill registry and IM conversation bindings, and the store
// operations of the memory tables: every write of `memories`, `memory_tombstones` and
// `memory_sync_identity` goes through here (the memory commands, the settings backup and the
// namesake fold call these); other subsystems read rows through the layouts here.
//
// The caller holds the main connection's lock for the call. No transaction unless a function
// says so; look-ups that find nothing return absent. Failures are StoreErrors with SQLite's or
// the column reader's text. Times are written as the store's RFC 3339 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/column_rules.hpp"
#include "store/memory_records.hpp"
#include "store/sqlite.hpp"
#include "util/time.hpp"

namespace vv::store {

// The tables' column lists: each writes its select list and reads its rows.
// A memory read through kMemoryLayout from a statement with only the first eleven columns
// gets kind "fact", no evidence and no sighting; `memory_type` is always "personal".
inline constexpr auto kMemoryLayout = row_layout<Memory>(
    column("id", &Memory::id, rule::text), column("content", &Memory::content, rule::text),
    column("category", &Memory::category, rule::text),
    column("confidence", &Memory::confidence, rule::real),
    column("source_session_id", &Memory::source_session_id, rule::optional_text),
    column("owner_id", &Memory::owner_id, rule::text_or(kAssistantOwnerId)),
    column("scope_type", &Memory::scope_type, rule::text_or("private")),
    column("scope_id", &Memory::scope_id, rule::text_or(kAssistantOwnerId)),
    column("project_scope_id", &Memory::project_scope_id, rule::lenient_optional_text),
    column("created_at", &Memory::created_at, rule::timestamp),
    column("updated_at", &Memory::updated_at, rule::timestamp),
    column("kind", &Memory::kind, rule::text_or("fact")),
    column("evidence_session_id", &Memory::evidence_session_id, rule::lenient_optional_text),
    column("evidence_tool_use_id", &Memory::evidence_tool_use_id, rule::lenient_optional_text),
    column("last_seen_at", &Memory::last_seen_at, rule::lenient_optional_timestamp));

inline constexpr auto kSkillLayout = row_layout<SkillRow>(
    column("id", &SkillRow::id, rule::text), column("name", &SkillRow::name, rule::text),
    column("description", &SkillRow::description, rule::text),
    column("enabled", &SkillRow::enabled, rule::flag), column("icon", &SkillRow::icon, rule::text),
    column("config", &SkillRow::config, rule::text));

inline constexpr auto kSkillRevisionLayout = row_layout<SkillRevision>(
    column("id", &SkillRevision::id, rule::text),
    column("skill_id", &SkillRevision::skill_id, rule::text),
    column("session_id", &SkillRevision::session_id, rule::optional_text),
    column("origin", &SkillRevision::origin, rule::text),
    column("diff_summary", &SkillRevision::diff_summary, rule::optional_text),
    column("content_before_hash", &SkillRevision::content_before_hash, rule::optional_text),
    column("content_after_hash", &SkillRevision::content_after_hash, rule::optional_text),
    column("created_at", &SkillRevision::created_at, rule::timestamp));

inline constexpr auto kSkillUsageLayout = row_layout<SkillUsage>(
    column("skill_id", &SkillUsage::skill_id, rule::text),
    column("view_count", &SkillUsage::view_count, rule::integer),
    column("use_count", &SkillUsage::use_count, rule::integer),
    column("patch_count", &SkillUsage::patch_count, rule::integer),
    column("last_used_at", &SkillUsage::last_used_at, rule::optional_timestamp),
    column("last_patched_at", &SkillUsage::last_patched_at, rule::optional_timestamp),
    column("state", &SkillUsage::state, rule::text),
    column("pinned", &SkillUsage::pinned, rule::flag),
    column("created_by", &SkillUsage::created_by, rule::optional_text));

inline constexpr auto kImSessionBindingLayout = row_layout<ImSessionBinding>(
    column("binding_key", &ImSessionBinding::binding_key, rule::text),
    column("channel", &ImSessionBinding::channel, rule::text),
    column("external_conversation_key", &ImSessionBinding::external_conversation_key, rule::text),
    column("session_id", &ImSessionBinding::session_id, rule::text),
    column("peer_id", &ImSessionBinding::peer_id, rule::text),
    column("peer_name", &ImSessionBinding::peer_name, rule::optional_text),
    column("is_group", &ImSessionBinding::is_group, rule::flag),
    column("group_name", &ImSessionBinding::group_name, rule::optional_text),
    column("latest_reply_target", &ImSessionBinding::latest_reply_target, rule::text),
    column("routing_state_json", &ImSessionBinding::routing_state_json, rule::optional_text),
    column("created_at", &ImSessionBinding::created_at, rule::timestamp),
    column("updated_at", &ImSessionBinding::updated_at, rule::timestamp),
    column("last_inbound_at", &ImSessionBinding::last_inbound_at, rule::timestamp));

// Every memory, most recently seen first (updated, then created standing in for a missing
// sighting), then most recently updated, then most confident.
[[nodiscard]] StoreResult<std::vector<Memory>> db_list_memories(Connection& conn);

// One owner's memories: most recently seen first (updated, then created, standing in for a
// missing sighting), then most recently updated, then most confident.
[[nodiscard]] StoreResult<std::vector<Memory>> db_list_memories_by_owner(Connection& conn,
                                                                         std::string_view owner_id);

[[nodiscard]] StoreResult<std::optional<ImSessionBinding>> db_get_im_session_binding(
    Connection& conn, std::string_view binding_key);

// Inserts the memory as given; absent values become NULL. Fails on an id that exists.
[[nodiscard]] StoreResult<void> db_insert_memory(Connection& conn, const Memory& memory);

// A memory met again with new content: content, confidence, updated_at and last_seen_at (`at`)
// change and its embedding is dropped. An unknown id changes nothing.
[[nodiscard]] StoreResult<void> db_rewrite_memory(Connection& conn, std::string_view id,
                                                  std::string_view content, double confidence,
                                                  UtcTime at);

// A memory met again unchanged: only confidence and last_seen_at (`at`) change.
[[nodiscard]] StoreResult<void> db_record_memory_sighting(Connection& conn, std::string_view id,
                                                          double confidence, UtcTime at);

// Deletes one memory; an assistant's memory leaves a tombstone at `at` in the same
// transaction. An unknown id deletes nothing and is no error.
[[nodiscard]] StoreResult<void> db_delete_memory(Connection& conn, std::string_view id, UtcTime at);

// Deletes every memory, the Kois' included; each leaves a tombstone at `at`, in the same
// transaction.
[[nodiscard]] StoreResult<void> db_clear_memories(Connection& conn, UtcTime at);

// Hands a Zir's memories to another Zir: its private scope, then its ownership.
[[nodiscard]] StoreResult<void> db_move_zir_memories(Connection& conn, std::string_view from_id,
                                                     std::string_view to_id);

// Deletes every memory a Zir owns (no tombstones: only the assistant's memories are synced).
[[nodiscard]] StoreResult<void> db_delete_owner_memories(Connection& conn,
                                                         std::string_view owner_id);

// A deletion from the settings backup: the assistant's memory of this id goes and its
// tombstone records `deleted_at`. Runs inside the caller's transaction.
[[nodiscard]] StoreResult<void> db_apply_memory_deletion(Connection& conn, std::string_view id,
                                                         UtcTime deleted_at);

// A memory from the settings backup: its tombstone goes, then the row is inserted without
// source session and evidence, or, for an existing id, its content, category, confidence,
// scopes, kind, last sighting and update time are replaced (owner, creation time, source and
// evidence stay). The embedding is dropped either way. Runs inside the caller's transaction.
[[nodiscard]] StoreResult<void> db_apply_cloud_memory(Connection& conn, const Memory& memory);

// The cloud user id the memories are bound to; absent before the first binding.
[[nodiscard]] StoreResult<std::optional<std::string>> db_memory_sync_identity(Connection& conn);

// Records the binding; fails when one exists.
[[nodiscard]] StoreResult<void> db_set_memory_sync_identity(Connection& conn,
                                                            std::string_view user_id);

}  // namespace vv::store
