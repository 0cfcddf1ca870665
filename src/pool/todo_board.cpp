#include "pool/todo_board.hpp"

#include "host/app_handle.hpp"
#include "pool/mentions.hpp"
#include "pool/pool_events.hpp"
#include "pool/todo_activation.hpp"
#include "state/app_state.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "util/json/record.hpp"

namespace vv::pool {

// Only owner and title are required. Every other field may be absent from the JSON and stays an
// empty optional, which create_zir_todo then fills with its defaults.
VV_JSON_SCHEMA(CreateZirTodoInput, "CreateZirTodoInput",
               json::field("owner_id", &CreateZirTodoInput::owner_id),
               json::field("title", &CreateZirTodoInput::title),
               json::field("description", &CreateZirTodoInput::description, json::kDefault),
               json::field("priority", &CreateZirTodoInput::priority, json::kDefault),
               json::field("assigned_by", &CreateZirTodoInput::assigned_by, json::kDefault),
               json::field("pool_session_id", &CreateZirTodoInput::pool_session_id, json::kDefault),
               json::field("source_type", &CreateZirTodoInput::source_type, json::kDefault),
               json::field("depends_on", &CreateZirTodoInput::depends_on, json::kDefault),
               json::field("task_timeout_secs", &CreateZirTodoInput::task_timeout_secs,
                           json::kDefault))

VV_JSON_SCHEMA(UpdateZirTodoInput, "UpdateZirTodoInput", json::field("id", &UpdateZirTodoInput::id),
               json::field("title", &UpdateZirTodoInput::title, json::kDefault),
               json::field("description", &UpdateZirTodoInput::description, json::kDefault),
               json::field("status", &UpdateZirTodoInput::status, json::kDefault),
               json::field("priority", &UpdateZirTodoInput::priority, json::kDefault))

namespace {

void announce(const state::AppState& state, std::string_view action,
              const std::optional<store::ZirTodo>& todo) {
  if (todo && state.app_handle) emit_todo_changed(state.app_handle->events(), action, *todo);
}

}  // namespace

// The comparison is exact and case-sensitive, so "User" or " user" count as Zir ids and must then
// resolve to a Zir.
bool is_non_zir_owner(std::string_view owner_id) {
  return owner_id == "user" || owner_id == "nerivo" || owner_id == "system" ||
         owner_id == "ondrelle";
}

async::Task<std::expected<store::ZirTodo, PoolError>> create_zir_todo(
    std::shared_ptr<state::AppState> state, CreateZirTodoInput input) {
  std::optional<store::ZirTodo> todo;
  {
    // One lock hold covers the pool check, the owner checks and the insert, so nothing else that
    // takes this lock runs between them.
    auto conn = co_await state->db->lock();
    // The empty text names no pool: stored as none, which the pool key accepts.
    if (input.pool_session_id && input.pool_session_id->empty()) input.pool_session_id.reset();
    if (input.pool_session_id) {
      auto pool = store::db_get_pool_session(*conn, *input.pool_session_id);
      if (!pool) co_return std::unexpected(PoolError(pool.error()));
      // A pool id that names no row passes here; only an existing archived pool is refused. This
      // check runs before the owner checks, so an archived pool is reported even when the owner is
      // "user".
      if (*pool && (*pool)->status == "archived") {
        co_return std::unexpected(PoolError{kArchivedPoolText});
      }
    }
    if (input.owner_id == "user") co_return std::unexpected(PoolError{kUserOwnerRefusedText});
    // Because "user" was refused just above, only "nerivo", "system" and "ondrelle" skip these
    // checks. With a pool, a Zir must be a member of it; without one, it must only exist.
    if (input.pool_session_id && !is_non_zir_owner(input.owner_id)) {
      auto member = store::db_is_pool_member(*conn, *input.pool_session_id, input.owner_id);
      if (!member) co_return std::unexpected(PoolError(member.error()));
      if (!*member) co_return std::unexpected(PoolError{kNotPoolMemberText});
    } else if (!is_non_zir_owner(input.owner_id)) {
      auto zir = store::db_find_zir(*conn, input.owner_id);
      if (!zir) co_return std::unexpected(PoolError(zir.error()));
      if (!*zir) co_return std::unexpected(PoolError{"找不到人员：" + input.owner_id});
    }
    store::NewZirTodo fields;
    fields.owner_id = std::move(input.owner_id);
    fields.title = std::move(input.title);
    // Defaults for absent fields are an empty description, priority "medium", assigned_by and
    // source_type "user", and a time-out of 0.
    fields.description = input.description.value_or("");
    fields.priority = input.priority.value_or("medium");
    fields.assigned_by = input.assigned_by.value_or("user");
    fields.pool_session_id = std::move(input.pool_session_id);
    fields.source_type = input.source_type.value_or("user");
    fields.depends_on = std::move(input.depends_on);
    fields.task_timeout_secs = input.task_timeout_secs.value_or(0);
    auto inserted = store::db_insert_zir_todo(*conn, fields);
    if (!inserted) co_return std::unexpected(PoolError(inserted.error()));
    todo = std::move(*inserted);
  }
  announce(*state, "created", todo);
  co_return std::move(*todo);
}

async::Task<std::expected<void, PoolError>> update_zir_todo(std::shared_ptr<state::AppState> state,
                                                            UpdateZirTodoInput input) {
  std::optional<store::ZirTodo> todo;
  {
    auto conn = co_await state->db->lock();
    // Absent fields are passed through as empty optionals. The read-back, not the update, supplies
    // the row for the event.
    auto updated = store::db_update_zir_todo(*conn, input.id, input.title, input.description,
                                             input.status, input.priority);
    if (!updated) co_return std::unexpected(PoolError(updated.error()));
    auto read = store::db_get_zir_todo(*conn, input.id);
    if (!read) co_return std::unexpected(PoolError(read.error()));
    todo = std::move(*read);
  }
  announce(*state, "updated", todo);
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<void, PoolError>> claim_zir_todo(std::shared_ptr<state::AppState> state,
                                                           std::string id, std::string claimed_by) {
  std::optional<store::ZirTodo> todo;
  {
    auto conn = co_await state->db->lock();
    if (auto claimed = store::db_claim_zir_todo(*conn, id, claimed_by); !claimed) {
      co_return std::unexpected(PoolError(claimed.error()));
    }
    auto read = store::db_get_zir_todo(*conn, id);
    if (!read) co_return std::unexpected(PoolError(read.error()));
    todo = std::move(*read);
  }
  announce(*state, "claimed", todo);
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<void, PoolError>> complete_zir_todo(
    std::shared_ptr<state::AppState> state, std::string id,
    std::optional<int64_t> result_message_id) {
  std::optional<store::ZirTodo> todo;
  {
    auto conn = co_await state->db->lock();
    // The prior status is not checked. result_message_id is handed to the store as given,
    // including when it is empty.
    if (auto done = store::db_complete_zir_todo(*conn, id, result_message_id); !done) {
      co_return std::unexpected(PoolError(done.error()));
    }
    auto read = store::db_get_zir_todo(*conn, id);
    if (!read) co_return std::unexpected(PoolError(read.error()));
    todo = std::move(*read);
  }
  announce(*state, "completed", todo);
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<void, PoolError>> resume_zir_todo(std::shared_ptr<state::AppState> state,
                                                            std::string id) {
  std::optional<store::ZirTodo> todo;
  {
    auto conn = co_await state->db->lock();
    // Refused before anything changes: the user hears why nothing runs.
    auto before = store::db_get_zir_todo(*conn, id);
    if (!before) co_return std::unexpected(PoolError(before.error()));
    if (!*before) co_return std::unexpected(PoolError{"找不到待办：" + id});
    if ((*before)->pool_session_id) {
      auto pool = store::db_get_pool_session(*conn, *(*before)->pool_session_id);
      if (!pool) co_return std::unexpected(PoolError(pool.error()));
      if (*pool && (*pool)->status == "archived") {
        co_return std::unexpected(PoolError{kArchivedPoolText});
      }
    }
    // A missing owner row is not refused here; only an owner whose status is "offline" is. An
    // unknown owner reaches activation, which reports it as its error.
    auto owner = store::db_find_zir(*conn, (*before)->owner_id);
    if (!owner) co_return std::unexpected(PoolError(owner.error()));
    if (*owner && (*owner)->status == "offline") {
      co_return std::unexpected(PoolError{zir_on_vacation_text((*owner)->name)});
    }
    const std::optional<std::string> none;
    // Only the status changes. Title, description and priority stay as they are because their
    // optionals are empty.
    if (auto r = store::db_update_zir_todo(*conn, id, none, none, std::string("todo"), none); !r) {
      co_return std::unexpected(PoolError(r.error()));
    }
    auto read = store::db_get_zir_todo(*conn, id);
    if (!read) co_return std::unexpected(PoolError(read.error()));
    todo = std::move(*read);
  }
  // Covers a read-back that found no row even though the status update succeeded.
  if (!todo) co_return std::unexpected(PoolError{"找不到待办：" + id});
  auto activated = co_await activate_zir_todo(state, std::move(*todo));
  if (!activated) co_return std::unexpected(std::move(activated.error()));
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<void, PoolError>> delete_zir_todo(std::shared_ptr<state::AppState> state,
                                                            std::string id) {
  std::optional<store::ZirTodo> todo;
  {
    auto conn = co_await state->db->lock();
    auto read = store::db_get_zir_todo(*conn, id);
    if (!read) co_return std::unexpected(PoolError(read.error()));
    todo = std::move(*read);
  }
  // A running todo's run is asked to stop, before its row goes and again after: a run that
  // registered in between looked at its row before it went, so the second flag finds it. Its
  // end leaves the Zir idle.
  (void)co_await state->running_tasks->cancel_todo(id);
  {
    auto conn = co_await state->db->lock();
    if (auto gone = store::db_delete_zir_todo(*conn, id); !gone) {
      co_return std::unexpected(PoolError(gone.error()));
    }
  }
  (void)co_await state->running_tasks->cancel_todo(id);
  announce(*state, "deleted", todo);
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<std::vector<store::ZirTodo>, PoolError>> list_zir_todos(
    std::shared_ptr<state::AppState> state, std::optional<std::string> owner_id) {
  auto conn = co_await state->db->lock();
  auto todos = store::db_list_zir_todos(*conn, owner_id);
  if (!todos) co_return std::unexpected(PoolError(todos.error()));
  co_return std::move(*todos);
}

}  // namespace vv::pool
