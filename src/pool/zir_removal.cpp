#include "pool/zir_removal.hpp"

#include <set>
#include <vector>

#include "pool/zir_followup.hpp"
#include "pool/zir_roster.hpp"
#include "store/records/pool_row_json.hpp"
#include "store/zir_change_store.hpp"
#include "store/zir_store.hpp"
#include "util/json/record.hpp"

namespace vv::pool {

// These field names are the JSON keys the record is written under; there is one for each struct
// member.
VV_JSON_SCHEMA(ZirDeleteInfo, "ZirDeleteInfo", json::field("name", &ZirDeleteInfo::name),
               json::field("icon", &ZirDeleteInfo::icon),
               json::field("todo_count", &ZirDeleteInfo::todo_count),
               json::field("memory_count", &ZirDeleteInfo::memory_count),
               json::field("is_busy", &ZirDeleteInfo::is_busy))

namespace {

std::string dismissal_prompt(const store::Zir& zir, const std::vector<AffectedPool>& pools) {
  return "用户解雇了团队成员 " + zir.icon + " " + zir.name + "（角色：" + zir.role +
         "），其所有任务已取消。\n\n受影响的项目：" + joined_pool_names(pools) +
         "\n\n请评估是否需要：\n1. 将已取消的任务重新分配给其他合适的 Zir\n2. 在项目 pool_chat "
         "中发布公告\n3. 询问用户是否需要招募替代者\n如果项目无需干预，直接回复 HEARTBEAT_OK。";
}

}  // namespace

async::Task<std::expected<ZirDeleteInfo, PoolError>> get_zir_delete_info(
    std::shared_ptr<state::AppState> state, std::string id) {
  auto conn = co_await state->db->lock();
  auto found = find_changed_zir(*conn, id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const store::Zir& zir = *found;
  // The Zir counts as busy only when its status text is exactly "busy". Both counts start at 0.
  ZirDeleteInfo info{zir.name, zir.icon, 0, 0, zir.status == "busy"};
  if (auto todos = store::db_list_zir_todos(*conn, zir.id)) {
    for (const auto& t : *todos) info.todo_count += store::zir_todo_is_open(t) ? 1 : 0;
  }
  auto memories = store::db_count_owner_memories(*conn, zir.id);
  info.memory_count = memories ? *memories : 0;
  co_return info;
}

async::Task<std::expected<void, PoolError>> delete_zir(std::shared_ptr<state::AppState> state,
                                                       std::string id) {
  store::Zir zir;
  std::vector<AffectedPool> pools;
  {
    auto conn = co_await state->db->lock();
    auto found = find_changed_zir(*conn, id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    zir = std::move(*found);
    // Refused before anything is gathered or deleted; the text carries name and role for the
    // caller.
    if (zir.status == "busy")
      co_return std::unexpected(PoolError("BUSY:" + zir.name + ":" + zir.role));
    std::set<std::string> pool_ids;
    if (auto todos = store::db_list_zir_todos(*conn, zir.id)) {
      for (const auto& t : *todos) {
        if (t.pool_session_id) pool_ids.insert(*t.pool_session_id);
      }
    }
    pools = active_pools_of(*conn, pool_ids);
  }
  {
    auto conn = co_await state->db->lock();
    // This is a separate hold of the lock. On failure nothing is posted and no coordinator run
    // starts.
    if (auto gone = store::db_delete_zir_rows(*conn, zir.id); !gone) {
      co_return std::unexpected(PoolError(gone.error()));
    }
  }
  // The same object is stored as the line's metadata and sent as the event payload.
  const nlohmann::json note{{"event", "zir_deleted"}, {"zir_id", zir.id}};
  for (const auto& pool : pools) {
    std::vector<PendingEvent> events;
    {
      auto conn = co_await state->db->lock();
      post_change_line(*conn, pool.id,
                       "🚪 " + zir.icon + " " + zir.name +
                           " 已离开团队，其所有任务已取消。（项目：" + pool.name + "）",
                       note, note, events);
    }
    emit_all(*state, events);
  }
  // With no active pool affected, no coordinator run starts.
  if (!pools.empty()) {
    const AffectedPool& first = pools.front();
    run_zir_followup(
        state, first, dismissal_prompt(zir, pools),
        "用户解雇了一名团队成员，请根据当前项目状态决定是否需要重新分配工作。项目 ID: " + first.id);
  }
  co_return std::expected<void, PoolError>{};
}

async::Task<std::expected<uint32_t, PoolError>> dedup_kois(std::shared_ptr<state::AppState> state) {
  auto conn = co_await state->db->lock();
  co_return remove_duplicate_kois(*conn);
}

}  // namespace vv::pool
