#include "store/new_database.hpp"

#include "store/query.hpp"

namespace vv::store {

StoreResult<void> enable_wal(Connection& conn) {
  auto pages = query_one(conn, "PRAGMA page_count", {},
                         [](const Row& row) -> StoreResult<std::int64_t> { return row.int64(0); });
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (pages->value_or(0) != 0) return conn.execute_batch("PRAGMA journal_mode=WAL");
  return conn.execute_batch(
      "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
}

StoreResult<bool> has_no_schema(Connection& conn) {
  auto any = query_one(conn, "SELECT 1 FROM sqlite_master LIMIT 1", {},
                       [](const Row&) -> StoreResult<bool> { return true; });
  if (!any) return std::unexpected(std::move(any.error()));
  return !any->has_value();
}

}  // namespace vv::store
