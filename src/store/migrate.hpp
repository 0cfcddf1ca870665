// The schema routine of the main database.
//
// db_migrate_schema runs at every start on the freshly opened main connection, before the
// settings are loaded and before anything else uses the database: it creates every table,
// index and trigger that is missing, adds missing columns, repairs references left by older
// versions, removes orphan rows and repeated message rows, and seeds the skill table when it
// is empty. Every step is safe to repeat. No transaction surrounds it; steps already done stay
// done when a later one fails.
#pragma once

#include "store/sqlite.hpp"

namespace vv::store {

// Returns the SQLite error of the first fatal step unchanged; quiet steps log their errors at
// debug level and the routine goes on.
[[nodiscard]] StoreResult<void> db_migrate_schema(Connection& conn);

}  // namespace vv::store
