// A new main database made by the dumped schema, or put in place from the image of the file it
// leaves, is the one the start-up steps make, rows included, and the steps run over it again as
// over any other database.
#include "app/new_database_schema.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/file_read.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/new_database.hpp"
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

TEST(NewDatabaseImage, IsWhatTheStepsMakeAndNeverTakesAnExistingFilesPlace) {
  store::testing::TempHome by_steps_home, by_image_home;
  store::Connection by_steps = store::testing::open_db(by_steps_home.db_folder());
  ASSERT_TRUE(store::db_migrate_schema(by_steps));

  const auto folder = by_image_home.db_folder();
  std::filesystem::create_directories(folder);
  const auto file = folder / store::kMainDbFileName;
  ASSERT_TRUE(store::create_database_from_image(file, kNewDatabaseImage));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kNewDatabaseImage.size);
  // Only the file: no temporary sibling stays.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  // A file already there is left as it is, an empty one too (it takes the script).
  const auto empty = folder / "empty.db";
  { std::ofstream{empty}; }
  EXPECT_FALSE(store::create_database_from_image(empty, kNewDatabaseImage));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  std::filesystem::remove(empty);
  const auto before = platform::read_file(file);
  ASSERT_TRUE(before);
  EXPECT_FALSE(store::create_database_from_image(file, kNewDatabaseImage));
  const auto after = platform::read_file(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);

  store::Connection by_image = store::testing::open_db(folder);
  EXPECT_EQ(rows_of(by_image, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  auto made = store::db_migrate_schema(by_image, kNewDatabaseSchema, true);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(contents(by_image), contents(by_steps));
  EXPECT_EQ(rows_of(by_image, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(rows_of(by_image, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vv::app
