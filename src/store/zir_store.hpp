// Row mappers of the pool tables and the pool store operations that belong to the database
// layer: listing and finding Kois, a window of a pool's chat and appending a chat line.
//
// Every db_ function takes the main connection, locked by the caller for the whole call. No
// transaction; a failure is a StoreError with SQLite's or the column reader's text. Times
// written are the current UTC time taken once per call, as RFC 3339 text (+00:00).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pool_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// Every query mapped into ZirTodo selects exactly these columns.
inline constexpr std::string_view ZIR_TODO_COLUMNS =
    "id, owner_id, title, description, status, priority, assigned_by, pool_session_id, "
    "claimed_by, claimed_at, depends_on, blocked_reason, result_message_id, source_type, "
    "task_timeout_secs, git_branch, integration_status, created_at, updated_at";

// "id, name, role, icon, color, system_prompt, description, status, created_at, updated_at,
// llm_provider_id, max_iterations, task_timeout_secs"
StoreResult<Zir> map_zir_row(const Row& row);
// ZIR_TODO_COLUMNS
StoreResult<ZirTodo> map_zir_todo_row(const Row& row);
// "id, name, org_spec, status, project_dir, task_timeout_secs, origin_im_binding_key,
// last_active_at, created_at, updated_at, team_id, workflow_run_id"; member_zir_ids is left
// empty.
StoreResult<PoolSession> map_pool_session_row(const Row& row);
// "id, pool_session_id, sender_id, content, msg_type, metadata, todo_id,
// reply_to_message_id, event_type, created_at"
StoreResult<PoolMessage> map_pool_message_row(const Row& row);
// Column 0 as text, for queries that return one text column.
StoreResult<std::string> next_text_column_row(const Row& row);

// Every Zir, oldest created_at first.
StoreResult<std::vector<Zir>> db_list_kois(Connection& conn);

// The Zir with exactly this id; else, for ids of at least 6 bytes, the only Zir whose id
// starts with it (a literal prefix, ASCII letters in any case). An ambiguous prefix gives
// absent. Rows that fail to map during the prefix search are skipped.
StoreResult<std::optional<Zir>> db_find_zir(Connection& conn, std::string_view id);

// Skips the `offset` newest lines of a pool's chat, takes the next `limit` and returns them
// oldest first.
StoreResult<std::vector<PoolMessage>> db_list_pool_messages_page(Connection& conn,
                                                                 std::string_view pool_id,
                                                                 int64_t limit, int64_t offset);

// Appends a chat line and sets the pool's updated_at and last_active_at to its time. Returns
// the line as stored (its row id and time). An unknown pool fails the insert (foreign key)
// and nothing is written; when the pool update fails the line stays stored.
StoreResult<PoolMessage> db_insert_pool_message(Connection& conn, std::string_view pool_session_id,
                                                std::string_view sender_id,
                                                std::string_view content, std::string_view msg_type,
                                                std::string_view metadata,
                                                const std::optional<std::string>& todo_id,
                                                std::optional<int64_t> reply_to_message_id,
                                                const std::optional<std::string>& event_type);

}  // namespace vv::store
