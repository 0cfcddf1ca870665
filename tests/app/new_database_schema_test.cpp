// A new main database made by the dumped schema is the one the start-up steps make, rows
// included, and the steps run over it again as over any other database.
#include "app/new_database_schema.hpp"

#include <gtest/gtest.h>

#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/store_test_support.hpp"

namespace vv::app {
namespace {

using store::testing::rows_of;

// Every schema entry (its SQL included), each table's row count and the seeded rows.
std::vector<std::string> contents(store::Connection& conn) {
  auto out = rows_of(conn,
                     "SELECT type || '|' || name || '|' || tbl_name || '|' || COALESCE(sql, '') "
                     "FROM sqlite_master ORDER BY type, name");
  for (const auto& table : rows_of(conn,
                                   "SELECT name FROM sqlite_master WHERE type = 'table' "
                                   "AND name NOT LIKE 'memories_fts%' ORDER BY name")) {
    auto rows = rows_of(conn, "SELECT * FROM \"" + table + "\" ORDER BY 1");
    out.push_back(table + ": " + std::to_string(rows.size()) + " rows");
    if (table == "skills" || table == "app_meta") out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

TEST(NewDatabaseSchema, MakesWhatTheStepsMakeAndTheStepsRunOverItAgain) {
  ASSERT_FALSE(kNewDatabaseSchema.empty());
  store::testing::TempHome by_steps_home, by_script_home;
  store::Connection by_steps = store::testing::open_db(by_steps_home.db_folder());
  ASSERT_TRUE(store::db_migrate_schema(by_steps));
  store::Connection by_script = store::testing::open_db(by_script_home.db_folder());
  auto made = store::db_migrate_schema(by_script, kNewDatabaseSchema);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(contents(by_script), contents(by_steps));

  // Only a database without any schema takes the script: one that has a table goes through
  // the steps alone, so no statement of the script meets a table it would clash with.
  auto again = store::db_migrate_schema(by_script, kNewDatabaseSchema);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(contents(by_script), contents(by_steps));
  EXPECT_EQ(rows_of(by_script, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(rows_of(by_script, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vv::app
