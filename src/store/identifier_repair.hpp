// The start-up repair of stored Zir and pool references, and the pool look-up it uses.
//
// Older versions stored names, id prefixes or ids with surrounding white space where a full
// id belongs. Called by the schema routine on the main connection before the application
// uses it; never waits, logs or emits.
#pragma once

#include <optional>
#include <string_view>

#include "store/pool_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// The pool a reference names: trimmed of white space (empty gives absent), then by exact id,
// then as the only pool whose id starts with it literally (ASCII letters in any case; two or
// more fail with "Pool id prefix '<text>' is ambiguous"), then as the only pool whose name
// equals it byte for byte (two or more fail with "Pool identifier '<text>' is ambiguous").
// The pool comes with its member Zir ids.
[[nodiscard]] StoreResult<std::optional<PoolSession>> resolve_pool_session(
    Connection& conn, std::string_view identifier);

// Rewrites every todo and memory reference that resolves to a Zir or pool whose id differs
// from the stored text. Returns the number of references changed. The first error ends the
// repair; updates already made stay. Memory references are repaired only once the memory
// table has its owner and scope columns, and memories of the assistant itself ("ondrelle")
// keep their owner.
[[nodiscard]] StoreResult<int> repair_legacy_identifiers(Connection& conn);

}  // namespace vv::store
