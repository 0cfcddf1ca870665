// Pool look-ups by id and name, used by the start-up identifier repair and by the pool
// subsystem.
//
// Every function takes the main connection, locked by the caller. Database errors are
// returned as StoreError; ambiguity is an error with its own message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pool_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// The Zir a reference names: trimmed of white space (empty gives absent), then by
// db_find_zir, then as the only Zir whose name equals it byte for byte. Two or more such
// names fail with "Zir identifier '<text>' is ambiguous".
[[nodiscard]] StoreResult<std::optional<Zir>> resolve_zir(Connection& conn,
                                                          std::string_view identifier);

// The pool with this id, with its member Zir ids; absent when none.
[[nodiscard]] StoreResult<std::optional<PoolSession>> db_get_pool_session(Connection& conn,
                                                                          std::string_view pool_id);

// Every pool, newest updated_at first, each with its member Zir ids.
[[nodiscard]] StoreResult<std::vector<PoolSession>> db_list_pool_sessions(Connection& conn);

// The Zir ids of a pool's members, in order of joining.
[[nodiscard]] StoreResult<std::vector<std::string>> db_pool_member_ids(Connection& conn,
                                                                       std::string_view pool_id);

}  // namespace vv::store
