// The pool's stale-state step: Kois left `busy` and todos left `in_progress` go back to
// `idle` and `todo`. Runs on a runtime task; takes the database lock itself.
#pragma once

#include <cstdint>

#include "async/task.hpp"
#include "store/main_connection.hpp"
#include "store/stale_state_store.hpp"

namespace vv::pool {

struct PoolRecovery {
  uint32_t kois = 0;
  uint32_t todos = 0;
};

// Never fails: a statement that fails counts 0 and is not logged.
[[nodiscard]] async::Task<PoolRecovery> recover_stale_pool_state(store::MainConnection& db,
                                                                 store::StaleReset reset);

}  // namespace vv::pool
