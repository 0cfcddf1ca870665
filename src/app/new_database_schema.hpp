// The schema every start-up step leaves in a new main database, as one script. It is dumped at
// build time by running the steps themselves (tools/new_database_schema.cpp): a new database is
// then made by one script instead of some forty steps, whose column additions each make SQLite
// read the whole schema again.
#pragma once

#include <string_view>

namespace vv::app {

extern const std::string_view kNewDatabaseSchema;

}  // namespace vv::app
