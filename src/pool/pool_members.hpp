// A pool's members (add, remove, list) and three settings of its row: the project folder, the
// default task time limit and the organisation text.
//
// None looks at the pool's status. Add and remove hold the database lock from the Zir's
// resolution to the pool's read-back, so the membership test or the open-todo count and the
// write see one state; they announce the pool after the release. The settings commands send
// no event; an id that names no pool changes nothing and answers null.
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

namespace vv::pool {

// Refused when the Zir is a member already: its name + " 已经是该项目的成员。".
[[nodiscard]] async::Task<std::expected<void, PoolError>> add_pool_member(
    std::shared_ptr<state::AppState> state, std::string pool_id, std::string zir_id);

// Refused while the Zir has a todo in the pool that is neither done nor cancelled.
[[nodiscard]] async::Task<std::expected<void, PoolError>> remove_pool_member(
    std::shared_ptr<state::AppState> state, std::string pool_id, std::string zir_id);

[[nodiscard]] async::Task<std::expected<std::vector<store::Zir>, PoolError>> list_pool_members(
    std::shared_ptr<state::AppState> state, std::string pool_id);

// A non-blank folder that is not there is refused as create_pool_session refuses it.
[[nodiscard]] async::Task<std::expected<void, PoolError>> update_pool_session_dir(
    std::shared_ptr<state::AppState> state, std::string id, std::string project_dir);

// Absent keeps the stored limit.
[[nodiscard]] async::Task<std::expected<void, PoolError>> update_pool_session_config(
    std::shared_ptr<state::AppState> state, std::string id,
    std::optional<uint32_t> task_timeout_secs);

[[nodiscard]] async::Task<std::expected<void, PoolError>> update_pool_org_spec(
    std::shared_ptr<state::AppState> state, std::string id, std::string org_spec);

// The empty text for a pool id without a row.
[[nodiscard]] async::Task<std::expected<std::string, PoolError>> get_pool_org_spec(
    std::shared_ptr<state::AppState> state, std::string id);

}  // namespace vv::pool
