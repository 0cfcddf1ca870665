#include "chat/team_task.hpp"

#include "chat/execution_events.hpp"
#include "pool/todo_activation.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"

namespace vv::chat {

namespace {

async::Task<std::expected<void, std::string>> dispatch(std::shared_ptr<state::AppState> state,
                                                       const std::string& todo_id) {
  std::optional<store::ZirTodo> todo;
  {
    auto conn = co_await state->db->lock();
    auto found = store::db_get_zir_todo(*conn, todo_id);
    if (!found) co_return std::unexpected(found.error().text());
    todo = std::move(*found);
  }
  if (!todo) co_return std::unexpected("找不到待办：" + todo_id);
  auto activated = co_await pool::activate_zir_todo(std::move(state), std::move(*todo));
  if (!activated) co_return std::unexpected(activated.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace

async::Task<void> dispatch_team_task(std::shared_ptr<state::AppState> state, std::string todo_id) {
  auto dispatched = co_await dispatch(std::move(state), todo_id);
  if (!dispatched) {
    log::error(kChatServiceTarget, "Codex Corbelin dispatch failed",
               {{"error", dispatched.error()}, {"todo_id", todo_id}});
  }
}

}  // namespace vv::chat
