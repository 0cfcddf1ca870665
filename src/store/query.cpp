/*
 * Implements the non-template store helpers. `execute` prepares, binds and runs one statement and
 * reports `conn.changes()`, and the detail transaction helpers are built on `execute`.
 */
#include "store/query.hpp"

namespace vv::store {

StoreResult<int64_t> execute(Connection& conn, std::string_view sql, const Params& params) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return std::unexpected(std::move(bound.error()));
  if (auto ran = stmt->run_to_end(); !ran) return std::unexpected(std::move(ran.error()));
  return conn.changes();
}

std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 2);
  for (char c : prefix) {
    // Example: prefix "a_b%" becomes "a\_b\%%", so under ESCAPE '\' only the final '%' is a
    // wildcard.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

namespace detail {

StoreResult<void> begin(Connection& conn, bool writes) {
  auto r = execute(conn, writes ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> commit_or_rollback(Connection& conn) {
  auto r = execute(conn, "COMMIT");
  if (r) return {};
  // This runs only when the failed COMMIT left the transaction open.
  rollback_quietly(conn);
  return std::unexpected(std::move(r.error()));
}

void rollback_quietly(Connection& conn) {
  if (conn.in_transaction()) (void)execute(conn, "ROLLBACK");
}

}  // namespace detail
}  // namespace vv::store
