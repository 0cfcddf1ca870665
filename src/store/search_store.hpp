// The three reads of the global search: sessions by title or id, artifacts by name or URI,
// and workspace folders by path, each over the sessions the user may see.
//
// The query is bound as a parameter and matched with SQLite's lower() and instr(): a
// substring test, case-insensitive for ASCII letters only, in which no character of the
// query is special; an empty query matches everything. Sessions the system runs for itself
// (heartbeat, pool, inbox and team sessions, "zir_" ids, phone sessions), archived sessions,
// their artifacts and the workspaces only they use never appear. The caller holds the main
// connection's lock; failures are StoreErrors with SQLite's or the column reader's text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/audit_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

struct GlobalSearchHits {
  // Exact title matches (ignoring ASCII case) first, then the latest updated.
  std::vector<GlobalSearchRow> sessions;
  // The latest created first.
  std::vector<GlobalSearchRow> artifacts;
  // One per folder, represented by its latest updated session, latest first.
  std::vector<GlobalSearchRow> workspaces;
};

// Each list holds at most `row_limit` hits. `query` is matched as given (the caller trims
// it); a session without a folder of its own counts under `default_workspace`.
[[nodiscard]] StoreResult<GlobalSearchHits> db_global_search(Connection& conn,
                                                             std::string_view query,
                                                             std::string_view default_workspace,
                                                             int64_t row_limit);

}  // namespace vv::store
