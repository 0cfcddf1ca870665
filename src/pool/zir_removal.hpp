// Dismissing a Zir and folding duplicate Kois: what a dismissal would take with it, the
// dismissal itself (its rows go, the chats of its active pools are told and the coordinator of
// the first is asked to re-plan), and the duplicate fold on demand.
//
// Each body takes the database lock for its store steps only; events are sent and the
// coordinator run started after the lock is released.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::pool {

struct ZirDeleteInfo {
  std::string name;
  std::string icon;
  uint64_t todo_count = 0;   // open todos ("todo", "in_progress")
  int64_t memory_count = 0;  // 0 when the count fails
  bool is_busy = false;
};
VV_JSON_RECORD(ZirDeleteInfo);

// "Zir '<id>' not found" for an unknown Zir; a store error of the look-up as its text.
[[nodiscard]] async::Task<std::expected<ZirDeleteInfo, PoolError>> get_zir_delete_info(
    std::shared_ptr<state::AppState> state, std::string id);

// Deletes the Zir with its todos and memories. Refuses a busy Zir ("BUSY:<name>:<role>"); a
// store error of the look-up or of the deletion is answered as its text, and nothing after a
// failed deletion happens. The lines, events and the coordinator run are best effort.
[[nodiscard]] async::Task<std::expected<void, PoolError>> delete_zir(
    std::shared_ptr<state::AppState> state, std::string id);

// remove_duplicate_kois under the lock: how many Kois were folded away.
[[nodiscard]] async::Task<std::expected<uint32_t, PoolError>> dedup_kois(
    std::shared_ptr<state::AppState> state);

}  // namespace vv::pool
