// The schema every start-up step leaves in a new main database, as one script. It is dumped at
// build time by running the steps themselves (tools/new_database_schema.cpp): a new database is
// then made by one script instead of some forty steps, whose column additions each make SQLite
// read the whole schema again.
//
// Beside it the file that script and the steps leave, as an image: a start that finds no main
// database puts the image in place instead of running any of that SQL, whose parsing and
// B-tree building is most of a new database's set-up. An empty file left by an older version
// still takes the script.
#pragma once

#include <string_view>

#include "store/new_database.hpp"

namespace vv::app {

extern const std::string_view kNewDatabaseSchema;
extern const store::DatabaseImage kNewDatabaseImage;

}  // namespace vv::app
