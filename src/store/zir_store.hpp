// Row layouts of the pool tables and their store operations: listing and finding Kois, adding
// one and folding a namesake into another, a window of a pool's chat and appending a chat
// line. Every write of `kois`, `zir_todos`, `pool_members`, `pool_sessions` and
// `pool_messages` is a store function (here and in stale_state_store.hpp).
//
// Every db_ function takes the main connection, locked by the caller for the whole call. No
// transaction unless a function says so; a failure is a StoreError with SQLite's or the column
// reader's text. Times written are the current UTC time taken once per call, as RFC 3339 text
// (+00:00), unless the caller gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/column_rules.hpp"
#include "store/pool_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// The pool tables' column lists: each writes its select list and reads its rows.
inline constexpr auto kZirLayout = row_layout<Zir>(
    column("id", &Zir::id, rule::text), column("name", &Zir::name, rule::text),
    column("role", &Zir::role, rule::text_or("")), column("icon", &Zir::icon, rule::text),
    column("color", &Zir::color, rule::text),
    column("system_prompt", &Zir::system_prompt, rule::text),
    column("description", &Zir::description, rule::text),
    column("status", &Zir::status, rule::text),
    column("created_at", &Zir::created_at, rule::timestamp),
    column("updated_at", &Zir::updated_at, rule::timestamp),
    column("llm_provider_id", &Zir::llm_provider_id, rule::optional_text),
    column("max_iterations", &Zir::max_iterations, rule::count_or_zero),
    column("task_timeout_secs", &Zir::task_timeout_secs, rule::count_or_zero));

inline constexpr auto kZirTodoLayout = row_layout<ZirTodo>(
    column("id", &ZirTodo::id, rule::text), column("owner_id", &ZirTodo::owner_id, rule::text),
    column("title", &ZirTodo::title, rule::text),
    column("description", &ZirTodo::description, rule::text),
    column("status", &ZirTodo::status, rule::text),
    column("priority", &ZirTodo::priority, rule::text),
    column("assigned_by", &ZirTodo::assigned_by, rule::text),
    column("pool_session_id", &ZirTodo::pool_session_id, rule::optional_text),
    column("claimed_by", &ZirTodo::claimed_by, rule::optional_text),
    column("claimed_at", &ZirTodo::claimed_at, rule::optional_timestamp),
    column("depends_on", &ZirTodo::depends_on, rule::optional_text),
    column("blocked_reason", &ZirTodo::blocked_reason, rule::optional_text),
    column("result_message_id", &ZirTodo::result_message_id, rule::optional_integer),
    column("source_type", &ZirTodo::source_type, rule::text_or("user")),
    column("task_timeout_secs", &ZirTodo::task_timeout_secs, rule::count_or_zero),
    column("git_branch", &ZirTodo::git_branch, rule::lenient_optional_text),
    column("integration_status", &ZirTodo::integration_status, rule::lenient_optional_text),
    column("created_at", &ZirTodo::created_at, rule::timestamp),
    column("updated_at", &ZirTodo::updated_at, rule::timestamp));

// member_zir_ids is fed by no column (pool_members).
inline constexpr auto kPoolSessionLayout = row_layout<PoolSession>(
    column("id", &PoolSession::id, rule::text), column("name", &PoolSession::name, rule::text),
    column("org_spec", &PoolSession::org_spec, rule::text_or("")),
    column("status", &PoolSession::status, rule::text_or("active")),
    column("project_dir", &PoolSession::project_dir, rule::optional_text),
    column("task_timeout_secs", &PoolSession::task_timeout_secs, rule::count_or_zero),
    column("origin_im_binding_key", &PoolSession::origin_im_binding_key,
           rule::lenient_optional_text),
    column("last_active_at", &PoolSession::last_active_at, rule::optional_timestamp),
    column("created_at", &PoolSession::created_at, rule::timestamp),
    column("updated_at", &PoolSession::updated_at, rule::timestamp),
    column("team_id", &PoolSession::team_id, rule::lenient_optional_text),
    column("workflow_run_id", &PoolSession::workflow_run_id, rule::lenient_optional_text));

inline constexpr auto kPoolMessageLayout = row_layout<PoolMessage>(
    column("id", &PoolMessage::id, rule::integer),
    column("pool_session_id", &PoolMessage::pool_session_id, rule::text),
    column("sender_id", &PoolMessage::sender_id, rule::text),
    column("content", &PoolMessage::content, rule::text),
    column("msg_type", &PoolMessage::msg_type, rule::text),
    column("metadata", &PoolMessage::metadata, rule::text),
    column("todo_id", &PoolMessage::todo_id, rule::optional_text),
    column("reply_to_message_id", &PoolMessage::reply_to_message_id, rule::optional_integer),
    column("event_type", &PoolMessage::event_type, rule::optional_text),
    column("created_at", &PoolMessage::created_at, rule::timestamp));

// Column 0 as text, for queries that return one text column.
[[nodiscard]] StoreResult<std::string> next_text_column_row(const Row& row);

// Every Zir, oldest created_at first.
[[nodiscard]] StoreResult<std::vector<Zir>> db_list_kois(Connection& conn);

// The Zir with exactly this id; else, for ids of at least 6 bytes, the only Zir whose id
// starts with it (a literal prefix, ASCII letters in any case). An ambiguous prefix gives
// absent. Rows that fail to map during the prefix search are skipped.
[[nodiscard]] StoreResult<std::optional<Zir>> db_find_zir(Connection& conn, std::string_view id);

// Inserts the Zir as given, with its created_at as both of its times. Fails on an id that
// exists.
[[nodiscard]] StoreResult<void> db_insert_zir(Connection& conn, const Zir& zir);

// Folds the Zir `removed_id` into `kept_id` in one transaction: its todos and claims, its
// memories (db_move_zir_memories) and its pool seats move to the kept Zir, then its row goes.
// A failure leaves both as they were.
[[nodiscard]] StoreResult<void> db_fold_zir_into(Connection& conn, std::string_view kept_id,
                                                 std::string_view removed_id);

// The todo with exactly this id; none when no row has it.
[[nodiscard]] StoreResult<std::optional<ZirTodo>> db_get_zir_todo(Connection& conn,
                                                                  std::string_view id);

// Another todo of the same owner that is "in_progress", if any.
[[nodiscard]] StoreResult<std::optional<ZirTodo>> db_other_todo_in_progress(
    Connection& conn, std::string_view owner_id, std::string_view todo_id);

// Whether the Zir owns a todo that is "in_progress".
[[nodiscard]] StoreResult<bool> db_zir_has_in_progress_todo(Connection& conn,
                                                            std::string_view zir_id);

// Skips the `offset` newest lines of a pool's chat, takes the next `limit` and returns them
// oldest first.
[[nodiscard]] StoreResult<std::vector<PoolMessage>> db_list_pool_messages_page(
    Connection& conn, std::string_view pool_id, int64_t limit, int64_t offset);

// Appends a chat line and sets the pool's updated_at and last_active_at to its time. Returns
// the line as stored (its row id and time). An unknown pool fails the insert (foreign key)
// and nothing is written; when the pool update fails the line stays stored.
[[nodiscard]] StoreResult<PoolMessage> db_insert_pool_message(
    Connection& conn, std::string_view pool_session_id, std::string_view sender_id,
    std::string_view content, std::string_view msg_type, std::string_view metadata,
    const std::optional<std::string>& todo_id, std::optional<int64_t> reply_to_message_id,
    const std::optional<std::string>& event_type);

// Sets a Zir's status and updated_at; an unknown id changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_set_zir_status(Connection& conn, std::string_view id,
                                                  std::string_view status);

// Every todo, or those of one owner (an empty owner text is a filter too), newest first.
[[nodiscard]] StoreResult<std::vector<ZirTodo>> db_list_zir_todos(
    Connection& conn, const std::optional<std::string>& owner_id);

// What a new todo holds; the rest starts as "todo", "none" and absent.
struct NewZirTodo {
  std::string owner_id;
  std::string title;
  std::string description;
  std::string priority = "medium";
  std::string assigned_by = "user";
  std::optional<std::string> pool_session_id;
  std::string source_type = "user";
  std::optional<std::string> depends_on;
  uint32_t task_timeout_secs = 0;
};

// Inserts a todo with a new id and returns it as built (not read back).
[[nodiscard]] StoreResult<ZirTodo> db_insert_zir_todo(Connection& conn, const NewZirTodo& todo);

// Sets the given fields (absent: unchanged) and updated_at; blocked_reason survives only while
// the resulting status is "blocked" or "needs_review". An unknown id is no error.
[[nodiscard]] StoreResult<void> db_update_zir_todo(Connection& conn, std::string_view id,
                                                   const std::optional<std::string>& title,
                                                   const std::optional<std::string>& description,
                                                   const std::optional<std::string>& status,
                                                   const std::optional<std::string>& priority);

[[nodiscard]] StoreResult<bool> db_is_pool_member(Connection& conn, std::string_view pool_id,
                                                  std::string_view zir_id);

// Marks the todo "in_progress" for `claimed_by` whatever its status (the board's claim).
[[nodiscard]] StoreResult<void> db_claim_zir_todo(Connection& conn, std::string_view id,
                                                  std::string_view claimed_by);

// The claim of a run: only a todo that waits ("todo") is claimed; refused (false, nothing
// changed) while the Zir has another todo in progress, or when this todo no longer waits (in
// progress, done, blocked, cancelled) or is gone. The caller holds the lock across
// both statements, so two runs never claim one todo.
[[nodiscard]] StoreResult<bool> db_claim_todo_for_run(Connection& conn, std::string_view todo_id,
                                                      std::string_view zir_id);

// "done", reason cleared, the message id when given, "ready" for integration when the todo
// has a branch that is neither merged nor in conflict.
[[nodiscard]] StoreResult<void> db_complete_zir_todo(Connection& conn, std::string_view id,
                                                     std::optional<int64_t> result_message_id);

[[nodiscard]] StoreResult<void> db_block_zir_todo(Connection& conn, std::string_view id,
                                                  std::string_view reason);

[[nodiscard]] StoreResult<void> db_delete_zir_todo(Connection& conn, std::string_view id);

// Deletes every todo of the pool; the number deleted.
[[nodiscard]] StoreResult<int64_t> db_delete_pool_todos(Connection& conn, std::string_view pool_id);

// Number of memories kept for this owner.
[[nodiscard]] StoreResult<int64_t> db_count_owner_memories(Connection& conn,
                                                           std::string_view owner_id);

// A new active pool with no members, its three times now.
[[nodiscard]] StoreResult<PoolSession> db_create_pool_session(
    Connection& conn, std::string_view name, const std::optional<std::string>& project_dir,
    uint32_t task_timeout_secs);

// The chat sessions that belong to the pool (its coordinator sessions, its Zir sessions,
// sessions of the pool sources ending in its id), then its todos, chat and row (members go
// with the row). Not one transaction: a failure keeps what was already deleted.
[[nodiscard]] StoreResult<void> db_delete_pool_session(Connection& conn, std::string_view pool_id);

}  // namespace vv::store
