/*
 * Checks that select_skill_by_id returns an expected holding an optional row, so a missing row and
 * a database error are told apart.
 */
#include "skills/skill_rows.hpp"

#include <gtest/gtest.h>

#include "store/store_test_support.hpp"

namespace vv::skills {
namespace {

TEST(SkillRows, SelectByIdReadsOneRowOrNone) {
  store::testing::TempHome home;
  auto conn = store::testing::migrated_db(home.db_folder());
  ASSERT_TRUE(upsert_skill(conn, "self-improvement-codex", "Self", "d", "i", "{\"a\":1}"));
  store::testing::exec(conn, "UPDATE skills SET enabled = 0");

  auto row = select_skill_by_id(conn, "self-improvement-codex");
  // Both levels must be set: the query succeeded and found a row, whose enabled flag and config
  // come back as stored.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "Self");
  EXPECT_FALSE((*row)->enabled);
  EXPECT_EQ((*row)->config, "{\"a\":1}");

  // Ids match only in exact case, so the uppercase id finds no row, but the query still succeeds.
  auto none = select_skill_by_id(conn, "SELF-IMPROVEMENT-CODEX");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // With the table gone the call fails and passes the SQLite message through as its error text.
  store::testing::exec(conn, "DROP TABLE skills");
  auto failed = select_skill_by_id(conn, "self-improvement-codex");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no such table: skills");
}

}  // namespace
}  // namespace vv::skills
