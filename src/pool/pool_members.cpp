/*
 * Implements membership changes, a member list and per-pool setting reads and writes on top of the
 * store calls. Add and remove resolve the Zir, check it, write and read the pool back inside one
 * database-lock scope. They copy the stored row out and announce it only after that scope closes.
 * The other commands take the lock once for their single store call and map its failure onto
 * PoolError.
 */
#include "pool/pool_members.hpp"

#include "host/app_handle.hpp"
#include "pool/pool_commands.hpp"
#include "pool/pool_lifecycle.hpp"
#include "store/pool_lifecycle_store.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"

namespace vv::pool {
namespace {

using Done = std::expected<void, PoolError>;

// A store failure passes through unchanged, while a lookup that finds nothing becomes a message
// naming the id exactly as the caller gave it.
std::expected<store::Zir, PoolError> member_zir(store::Connection& conn,
                                                const std::string& zir_id) {
  auto zir = store::resolve_zir(conn, zir_id);
  if (!zir) return std::unexpected(PoolError(zir.error()));
  if (!*zir) return std::unexpected(PoolError("Zir '" + zir_id + "' was not found."));
  return std::move(**zir);
}

// Reads the row as it stands after the write, so the announced event carries the stored state; a
// vanished pool ends the command with "not found" after the write has already run.
std::expected<store::PoolSession, PoolError> pool_after_write(store::Connection& conn,
                                                              const std::string& pool_id) {
  auto pool = store::db_get_pool_session(conn, pool_id);
  if (!pool) return std::unexpected(PoolError(pool.error()));
  if (!*pool) return std::unexpected(PoolError("Pool '" + pool_id + "' not found"));
  return std::move(**pool);
}

// Without an app handle there is nowhere to send the event; the command still succeeds.
void announce(state::AppState& state, const store::PoolSession& pool) {
  if (state.app_handle) emit_pool_session_event(state.app_handle->events(), pool, false);
}

// Turns a value-less store result into the command's result, keeping the store error text.
Done stored(const store::StoreResult<void>& r) {
  if (!r) return std::unexpected(PoolError(r.error()));
  return {};
}

}  // namespace

async::Task<Done> add_pool_member(std::shared_ptr<state::AppState> state, std::string pool_id,
                                  std::string zir_id) {
  // Filled inside the lock scope and read after it, so the event goes out with the connection
  // already released.
  std::optional<store::PoolSession> pool;
  {
    auto conn = co_await state->db->lock();
    auto zir = member_zir(*conn, zir_id);
    if (!zir) co_return std::unexpected(std::move(zir.error()));
    // From here on the resolved row's id is used, not the argument as given.
    auto member = store::db_is_pool_member(*conn, pool_id, zir->id);
    if (!member) co_return std::unexpected(PoolError(member.error()));
    if (*member) co_return std::unexpected(PoolError(zir->name + " 已经是该项目的成员。"));
    if (auto added = store::db_add_pool_member(*conn, pool_id, zir->id); !added) {
      // A failed insert is wrapped with the pool id through pool_write, while a failed remove
      // below uses the plain wrap.
      co_return std::unexpected(PoolError::pool_write(added.error(), pool_id));
    }
    auto read = pool_after_write(*conn, pool_id);
    if (!read) co_return std::unexpected(std::move(read.error()));
    pool = std::move(*read);
  }
  announce(*state, *pool);
  co_return Done{};
}

async::Task<Done> remove_pool_member(std::shared_ptr<state::AppState> state, std::string pool_id,
                                     std::string zir_id) {
  std::optional<store::PoolSession> pool;
  {
    auto conn = co_await state->db->lock();
    auto zir = member_zir(*conn, zir_id);
    if (!zir) co_return std::unexpected(std::move(zir.error()));
    auto open = store::db_count_member_open_todos(*conn, pool_id, zir->id);
    if (!open) co_return std::unexpected(PoolError(open.error()));
    if (*open > 0) {
      co_return std::unexpected(PoolError("无法移除 " + zir->name + "：该 Zir 在本项目还有 " +
                                          std::to_string(*open) +
                                          " 个进行中的任务，请先完成或重新分配。"));
    }
    if (auto removed = store::db_remove_pool_member(*conn, pool_id, zir->id); !removed) {
      co_return std::unexpected(PoolError(removed.error()));
    }
    auto read = pool_after_write(*conn, pool_id);
    if (!read) co_return std::unexpected(std::move(read.error()));
    pool = std::move(*read);
  }
  announce(*state, *pool);
  co_return Done{};
}

async::Task<std::expected<std::vector<store::Zir>, PoolError>> list_pool_members(
    std::shared_ptr<state::AppState> state, std::string pool_id) {
  auto conn = co_await state->db->lock();
  auto members = store::db_list_pool_member_kois(*conn, pool_id);
  if (!members) co_return std::unexpected(PoolError(members.error()));
  co_return std::move(*members);
}

async::Task<Done> update_pool_session_dir(std::shared_ptr<state::AppState> state, std::string id,
                                          std::string project_dir) {
  // A folder reported missing ends the command before the database lock is taken.
  if (auto missing = co_await missing_project_dir(project_dir)) {
    co_return std::unexpected(PoolError(std::move(*missing)));
  }
  auto conn = co_await state->db->lock();
  co_return stored(store::db_update_pool_project_dir(*conn, id, project_dir));
}

async::Task<Done> update_pool_session_config(std::shared_ptr<state::AppState> state, std::string id,
                                             std::optional<uint32_t> task_timeout_secs) {
  auto conn = co_await state->db->lock();
  co_return stored(store::db_update_pool_task_timeout(*conn, id, task_timeout_secs));
}

async::Task<Done> update_pool_org_spec(std::shared_ptr<state::AppState> state, std::string id,
                                       std::string org_spec) {
  auto conn = co_await state->db->lock();
  co_return stored(store::db_update_pool_org_spec(*conn, id, org_spec));
}

async::Task<std::expected<std::string, PoolError>> get_pool_org_spec(
    std::shared_ptr<state::AppState> state, std::string id) {
  auto conn = co_await state->db->lock();
  auto pool = store::db_get_pool_session(*conn, id);
  if (!pool) co_return std::unexpected(PoolError(pool.error()));
  // A store error is reported, but a pool with no row gives the empty text rather than an error.
  co_return *pool ? (*pool)->org_spec : std::string();
}

}  // namespace vv::pool
