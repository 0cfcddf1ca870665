// The schema routine of the main database.
//
// db_migrate_schema runs at every start on the freshly opened main connection, before the
// settings are loaded and before anything else uses the database: it creates every table,
// index and trigger that is missing, adds missing columns, repairs references left by older
// versions, removes orphan rows and repeated message rows, and seeds the skill table when it
// is empty. Every step is safe to repeat. All steps run in one transaction: a fatal step rolls
// the whole run back.
#pragma once

#include <string_view>

#include "store/sqlite.hpp"

namespace vv::store {

// Returns the SQLite error of the first fatal step unchanged; quiet steps log their errors at
// debug level and the routine goes on.
//
// `new_database_schema`, when given, is the schema the steps leave in a new database, as one
// script (dumped from the steps at build time): a database without any schema gets it first,
// and the steps then find their work done but for the rows they add. Each column a step adds
// makes SQLite read the whole schema again, which is most of a new database's set-up.
// `new_file`: this start made the file (from the image of that schema); like a database
// without any schema, its set-up does not wait for the disk.
[[nodiscard]] StoreResult<void> db_migrate_schema(Connection& conn,
                                                  std::string_view new_database_schema = {},
                                                  bool new_file = false);

// The schema of `conn` as one script that makes it again: every table, index, trigger and view
// in the order SQLite needs them (a full-text index's own tables come with it).
[[nodiscard]] StoreResult<std::string> dump_schema_script(Connection& conn);

}  // namespace vv::store
