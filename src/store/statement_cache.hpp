// The statements a connection keeps for reuse.
//
// Every Statement::prepare on a Connection lends a statement from that connection's cache:
// kept by its SQL text, prepared at the first use of the text, at most kStatementCacheSize of
// them, the least recently used idle one finalised to make room. A statement goes back when
// its Statement is destroyed, reset and with its bindings cleared, so it holds no read
// transaction and no value of the call before. A text already lent out (a statement run inside
// the visit of its own rows) is prepared anew for that call and finalised afterwards. The cache
// goes, its statements finalised, when the connection closes.
#pragma once

#include <cstddef>

#include "store/sqlite.hpp"

namespace vv::store {

inline constexpr std::size_t kStatementCacheSize = 64;

// How many statements the connection keeps, lent out or idle.
[[nodiscard]] std::size_t cached_statement_count(const Connection& conn);

}  // namespace vv::store
