// The todo board's commands: create, update, claim, complete, resume (which hands the todo to
// activation), delete and list.
//
// Each command holds the database lock for its own statements and the read-back, and emits
// its todo_changed event after releasing it. None checks the status a todo comes from.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "store/pool_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::pool {

inline constexpr const char* kNotPoolMemberText =
    "该 Zir 还不是本项目成员，请先在参与者面板将其加入项目。";

struct CreateZirTodoInput {
  std::string owner_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> priority;
  std::optional<std::string> assigned_by;
  std::optional<std::string> pool_session_id;
  std::optional<std::string> source_type;
  std::optional<std::string> depends_on;
  std::optional<uint32_t> task_timeout_secs;
};
VV_JSON_RECORD(CreateZirTodoInput);

struct UpdateZirTodoInput {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> priority;
};
VV_JSON_RECORD(UpdateZirTodoInput);

// "user", "nerivo", "system" and "ondrelle", compared exactly: owners that are no Zir.
bool is_non_zir_owner(std::string_view owner_id);

// The user works in pools as the coordinator, never as a todo's owner: no run could ever take
// such a todo.
inline constexpr const char* kUserOwnerRefusedText =
    "待办不能交给 user：用户在项目中以 Ondrelle 身份协作，请把待办交给一名人员。";

// The owner must be able to run the todo: "user" is refused (kUserOwnerRefusedText), and any
// other owner but the coordinators and "system" must be a Zir ("找不到人员：" + owner), a
// member of the todo's pool when it has one. A Zir on vacation is taken: its todo waits for its
// return. An archived pool takes no todo (kArchivedPoolText). An empty pool id is stored as no
// pool.
[[nodiscard]] async::Task<std::expected<store::ZirTodo, PoolError>> create_zir_todo(
    std::shared_ptr<state::AppState> state, CreateZirTodoInput input);

[[nodiscard]] async::Task<std::expected<void, PoolError>> update_zir_todo(
    std::shared_ptr<state::AppState> state, UpdateZirTodoInput input);

[[nodiscard]] async::Task<std::expected<void, PoolError>> claim_zir_todo(
    std::shared_ptr<state::AppState> state, std::string id, std::string claimed_by);

[[nodiscard]] async::Task<std::expected<void, PoolError>> complete_zir_todo(
    std::shared_ptr<state::AppState> state, std::string id,
    std::optional<int64_t> result_message_id);

// Back to "todo" (reason cleared), then activation; a busy owner leaves it queued. Refused,
// changing nothing, while the owner is on vacation or the todo's pool is archived.
[[nodiscard]] async::Task<std::expected<void, PoolError>> resume_zir_todo(
    std::shared_ptr<state::AppState> state, std::string id);

[[nodiscard]] async::Task<std::expected<void, PoolError>> delete_zir_todo(
    std::shared_ptr<state::AppState> state, std::string id);

[[nodiscard]] async::Task<std::expected<std::vector<store::ZirTodo>, PoolError>> list_zir_todos(
    std::shared_ptr<state::AppState> state, std::optional<std::string> owner_id);

}  // namespace vv::pool
