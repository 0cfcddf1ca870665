/*
 * Both resets run under one lock hold; a failing one counts 0 through value_or and does not stop
 * the other.
 */
#include "pool/stale_pool_state.hpp"

namespace vv::pool {

async::Task<PoolRecovery> recover_stale_pool_state(store::MainConnection& db,
                                                   store::StaleReset reset) {
  auto conn = co_await db.lock();
  PoolRecovery out;
  out.kois = store::db_reset_busy_kois(*conn, reset).value_or(0);
  out.todos = store::db_reset_claimed_todos(*conn, reset).value_or(0);
  co_return out;
}

}  // namespace vv::pool
