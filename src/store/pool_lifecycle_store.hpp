// A pool row's status and settings, its membership, the reads the lifecycle and member
// commands make of a pool's todos, and the end of a Zir run that was asked to stop.
//
// Every db_ function takes the main connection, locked by the caller for the whole call; one
// statement each, no transaction. Times written are the current UTC time as RFC 3339 text.
// An id that names no row changes nothing and is no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pool_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// "active", "paused" or "archived" (not checked here).
[[nodiscard]] StoreResult<void> db_set_pool_status(Connection& conn, std::string_view pool_id,
                                                   std::string_view status);

// The pool's todos in "todo", "in_progress" or "blocked", newest first.
[[nodiscard]] StoreResult<std::vector<ZirTodo>> db_list_pool_queued_todos(Connection& conn,
                                                                          std::string_view pool_id);

// The Zir's oldest todo still in "todo" in a pool that is "active"; none without one.
[[nodiscard]] StoreResult<std::optional<ZirTodo>> db_next_queued_todo(Connection& conn,
                                                                      std::string_view zir_id);

[[nodiscard]] StoreResult<void> db_update_pool_org_spec(Connection& conn, std::string_view pool_id,
                                                        std::string_view org_spec);
// The text is stored as given (an empty one too).
[[nodiscard]] StoreResult<void> db_update_pool_project_dir(Connection& conn,
                                                           std::string_view pool_id,
                                                           std::string_view project_dir);
// Absent keeps the stored limit (only updated_at changes).
[[nodiscard]] StoreResult<void> db_update_pool_task_timeout(Connection& conn,
                                                            std::string_view pool_id,
                                                            std::optional<uint32_t> secs);

// A second insert of the same pair is ignored.
[[nodiscard]] StoreResult<void> db_add_pool_member(Connection& conn, std::string_view pool_id,
                                                   std::string_view zir_id);
[[nodiscard]] StoreResult<void> db_remove_pool_member(Connection& conn, std::string_view pool_id,
                                                      std::string_view zir_id);
// The Zir's todos in the pool that are neither "done" nor "cancelled".
[[nodiscard]] StoreResult<int64_t> db_count_member_open_todos(Connection& conn,
                                                              std::string_view pool_id,
                                                              std::string_view zir_id);
// The members that still exist as Kois, earliest joiner first.
[[nodiscard]] StoreResult<std::vector<Zir>> db_list_pool_member_kois(Connection& conn,
                                                                     std::string_view pool_id);

// The end of a run whose cancel flag was raised: the todo is blocked, and the Zir marked,
// only while each is still in the state the run put it in ("in_progress", "busy"); a pause,
// a vacation or a cancel may have moved them on meanwhile. True when the row changed.
[[nodiscard]] StoreResult<bool> db_block_todo_still_running(Connection& conn,
                                                            std::string_view todo_id,
                                                            std::string_view reason);
[[nodiscard]] StoreResult<bool> db_set_busy_zir_status(Connection& conn, std::string_view zir_id,
                                                       std::string_view status);
// A busy Zir whose run was stopped or lost its todo goes back to "idle", unless it works on
// another todo meanwhile. True when the row changed.
[[nodiscard]] StoreResult<bool> db_release_busy_zir(Connection& conn, std::string_view zir_id);

}  // namespace vv::store
