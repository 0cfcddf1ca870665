#include "store/new_database.hpp"

#include <gtest/gtest.h>

#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/query.hpp"
#include "store_test_support.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::int_of;
using testing::TempHome;

std::string journal_mode(Connection& conn) {
  return testing::text_of(conn, "PRAGMA journal_mode").value_or("");
}

// A new file is set up without flush waits, and every connection leaves the set-up at SQLite's
// default level again, whether the file was new or held data.
TEST(NewDatabase, SetUpLeavesWalAndFullSyncOnNewAndExistingFiles) {
  TempHome home;
  {
    Connection conn = testing::migrated_db(home.db_folder());
    EXPECT_EQ(journal_mode(conn), "wal");
    EXPECT_EQ(int_of(conn, "PRAGMA synchronous"), 2);
    auto empty = has_no_schema(conn);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    exec(conn, "INSERT INTO app_meta (key, value) VALUES ('kept', 'yes');");
  }
  Connection again = testing::migrated_db(home.db_folder());
  EXPECT_EQ(journal_mode(again), "wal");
  EXPECT_EQ(int_of(again, "PRAGMA synchronous"), 2);
  EXPECT_EQ(testing::text_of(again, "SELECT value FROM app_meta WHERE key = 'kept'"), "yes");
}

TEST(NewDatabase, RelaxedSyncOnlyForTheBodyAndOnlyWhenAsked) {
  TempHome home;
  Connection conn = testing::open_db(home.db_folder());
  auto empty = has_no_schema(conn);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
  for (bool relaxed : {true, false}) {
    int inside = -1;
    auto r = with_relaxed_sync(conn, relaxed, [&]() -> StoreResult<int> {
      inside = static_cast<int>(int_of(conn, "PRAGMA synchronous"));
      return 5;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
    EXPECT_EQ(inside, relaxed ? 0 : 2);
    EXPECT_EQ(int_of(conn, "PRAGMA synchronous"), 2);
  }
  // A failing body returns its error and still restores the level.
  auto failed = with_relaxed_sync(conn, true, [&]() -> StoreResult<void> {
    return conn.execute_batch("INSERT INTO nosuch VALUES (1)");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no such table: nosuch");
  EXPECT_EQ(int_of(conn, "PRAGMA synchronous"), 2);
}

}  // namespace
}  // namespace vv::store
