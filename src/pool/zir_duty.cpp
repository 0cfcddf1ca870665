#include "pool/zir_duty.hpp"

#include <set>
#include <vector>

#include "pool/zir_followup.hpp"
#include "state/app_state.hpp"
#include "store/records/pool_row_json.hpp"
#include "store/zir_store.hpp"

namespace vv::pool {

namespace {

std::string back_on_duty_prompt(const store::Zir& zir, const std::vector<AffectedPool>& pools) {
  return zir.icon + " " + zir.name + "（" + zir.role + "）已回归上班。\n\n受影响的项目：" +
         joined_pool_names(pools) + "\n\n请检查是否有待分配或被取消的任务可以重新交给 " + zir.name +
         "，或在 pool_chat 欢迎其回归并说明下一步工作安排。\n如果无需干预，直接回复 "
         "HEARTBEAT_OK。";
}

std::string vacation_prompt(const store::Zir& zir, const std::vector<AffectedPool>& pools) {
  return "用户让 " + zir.icon + " " + zir.name + "（" + zir.role +
         "）进入休假，其进行中的任务已自动取消。\n\n受影响的项目：" + joined_pool_names(pools) +
         "\n\n请评估是否需要：\n1. 将已取消的任务重新分配给其他合适的 Zir\n2. 在项目 pool_chat "
         "中发布公告说明情况\n如果项目无需干预，直接回复 HEARTBEAT_OK。";
}

}  // namespace

async::Task<std::expected<void, PoolError>> set_zir_active(std::shared_ptr<state::AppState> state,
                                                           std::string id, bool active,
                                                           std::optional<bool> force) {
  std::vector<PendingEvent> events;
  std::vector<store::ZirTodo> runs_to_stop;
  std::vector<AffectedPool> pools;
  store::Zir zir;
  {
    auto conn = co_await state->db->lock();
    auto found = find_changed_zir(*conn, id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    zir = std::move(*found);
    const bool offline = zir.status == "offline";
    // Already where it is sent: nothing changes.
    if (active != offline) co_return std::expected<void, PoolError>{};
    if (!active && zir.status == "busy" && !force.value_or(false)) {
      // A busy Zir goes on vacation only with force. The error text is "BUSY:" + name + ":" +
      // role, for example "BUSY:Ada:writer".
      co_return std::unexpected(PoolError("BUSY:" + zir.name + ":" + zir.role));
    }
    const char* status = active ? "idle" : "offline";
    if (auto set = store::db_set_zir_status(*conn, zir.id, status); !set) {
      co_return std::unexpected(PoolError(set.error()));
    }
    events.push_back({"zir_status_changed", nlohmann::json{{"id", zir.id}, {"status", status}}});

    auto todos = store::db_list_zir_todos(*conn, zir.id);
    std::set<std::string> pool_ids;
    for (const auto& todo : todos ? *todos : std::vector<store::ZirTodo>{}) {
      if (active) {
        if (todo.pool_session_id) pool_ids.insert(*todo.pool_session_id);
        continue;
      }
      if (!store::zir_todo_is_open(todo)) continue;
      (void)store::db_update_zir_todo(*conn, todo.id, std::nullopt, std::nullopt,
                                      std::string("cancelled"), std::nullopt);
      if (todo.status == "in_progress") runs_to_stop.push_back(todo);
      if (!todo.pool_session_id) continue;
      post_change_line(
          *conn, *todo.pool_session_id,
          zir.icon + " " + zir.name + " 已进入休假状态，任务「" + todo.title + "」已自动取消。",
          nlohmann::json{{"event", "zir_vacation"}, {"zir_id", zir.id}, {"todo_id", todo.id}},
          nlohmann::json{{"event", "zir_vacation"}, {"zir_id", zir.id}}, events);
      pool_ids.insert(*todo.pool_session_id);
    }
    pools = active_pools_of(*conn, pool_ids);
  }
  emit_all(*state, events);
  // The running todo's run, and the Zir's run in that todo's pool.
  for (const auto& todo : runs_to_stop) {
    (void)co_await state->running_tasks->cancel_todo(todo.id);
    if (todo.pool_session_id) {
      (void)co_await state->running_tasks->cancel_zir(zir.id, *todo.pool_session_id);
    }
  }
  if (!pools.empty()) {
    // Only the first affected pool gets the follow-up. Its id ends the context text, while the
    // prompt lists every affected pool.
    const AffectedPool& first = pools.front();
    std::string prompt = active ? back_on_duty_prompt(zir, pools) : vacation_prompt(zir, pools);
    std::string context =
        (active ? "团队成员回归上班，请检查是否有工作需要重新安排。项目 ID: "
                : "团队成员进入休假，请根据当前项目状态决定是否需要重新分配工作。项目 ID: ") +
        first.id;
    run_zir_followup(state, first, std::move(prompt), std::move(context));
  }
  co_return std::expected<void, PoolError>{};
}

}  // namespace vv::pool
