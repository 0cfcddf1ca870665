// What the coordinator's heartbeat has seen, kept across program starts so that a restart pays
// no coordinator turn for pool news already dealt with.
//
// Per pool (table pool_heartbeat_marks, gone with its pool): `handled`, the newest pool message
// id the heartbeat has dealt with (its inbox starts after it), and `patrolled`, the newest id a
// coordinator turn of the pool was given, whether that turn succeeded or not. Both only grow.
// Besides, the heartbeat prompt of the last global turn that succeeded and the recovery report
// that turn was given (app_meta).
//
// The caller holds the main connection's lock for each call; one statement each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace vv::store {

struct HeartbeatMark {
  int64_t handled = 0;
  int64_t patrolled = 0;
};

// Pool id -> its marks; pools without a row have none.
[[nodiscard]] StoreResult<std::map<std::string, HeartbeatMark>> db_heartbeat_marks(
    Connection& conn);

// Each raises its mark to `message_id` when that is higher; a pool that no longer exists
// gets no row.
[[nodiscard]] StoreResult<void> db_raise_heartbeat_handled(Connection& conn,
                                                           std::string_view pool_id,
                                                           int64_t message_id);
[[nodiscard]] StoreResult<void> db_raise_heartbeat_patrolled(Connection& conn,
                                                             std::string_view pool_id,
                                                             int64_t message_id);

[[nodiscard]] StoreResult<std::optional<std::string>> db_last_global_heartbeat_prompt(
    Connection& conn);
[[nodiscard]] StoreResult<void> db_set_last_global_heartbeat_prompt(Connection& conn,
                                                                    std::string_view prompt);

// The recovery report the last global turn was given; empty when none, or when a later pass
// had none to give.
[[nodiscard]] StoreResult<std::string> db_last_global_heartbeat_recovery(Connection& conn);
[[nodiscard]] StoreResult<void> db_set_last_global_heartbeat_recovery(Connection& conn,
                                                                      std::string_view report);

}  // namespace vv::store
