// JSON forms of the pool rows as command replies and broadcasts carry them (staff agent,
// todo, pool, pool chat line: every key always present, absent values as null unless noted
// below), the two members of the todo and pool-message payloads built as values, and the
// test that tells whether a todo still counts as open.
//
// Pure functions; writers never fail. Any thread.
#pragma once

#include <cstdint>

#include "store/pool_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::store {

VV_JSON_RECORD(Zir);
VV_JSON_RECORD(ZirTodo);
// `origin_im_binding_key`, `team_id` and `workflow_run_id` are left out when absent.
VV_JSON_RECORD(PoolSession);
// `metadata` is the stored text, written as a JSON string.
VV_JSON_RECORD(PoolMessage);

// True exactly for the statuses "todo" and "in_progress", compared byte for byte.
bool zir_todo_is_open(const ZirTodo& todo);

}  // namespace vv::store
