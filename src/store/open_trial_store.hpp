// The open-trial records: a collaboration trial that has not finished is remembered in app_meta
// under "collab_trial_open:" + its pool id, with its pool and its Kois, so that the next start
// removes them when the program ended mid-trial.
//
// The caller holds the main connection's lock for each call; one statement each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace vv::store {

struct OpenTrial {
  // The pool id its key names: what db_forget_open_trial takes.
  std::string key_pool_id;
  // What its value names; empty when the value cannot be read (it names nothing to remove).
  std::string pool_id;
  std::vector<std::string> zir_ids;
};

// Writes the record of the pool (replacing an earlier one).
[[nodiscard]] StoreResult<void> db_record_open_trial(Connection& conn, std::string_view pool_id,
                                                     const std::vector<std::string>& zir_ids);
// An id without a record is no error.
[[nodiscard]] StoreResult<void> db_forget_open_trial(Connection& conn, std::string_view pool_id);
// Every record, in key order.
[[nodiscard]] StoreResult<std::vector<OpenTrial>> db_open_trials(Connection& conn);

}  // namespace vv::store
