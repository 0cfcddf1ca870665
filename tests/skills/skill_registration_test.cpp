/*
 * Tests the database and file helpers behind skill registration on a migrated database in a
 * temporary home, with a skills root in a temporary profile. They cover how the config record is
 * read with defaults and written, and how upsert, pin, lock and usage-state changes split between
 * the skills and skill_usage rows. They also check list ordering, the hub lock list on disk, and
 * that registering a SKILL.md writes its row, file and lock entry together or leaves no row.
 */
#include "skills/skill_registration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "skills/skill_rows.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_profile.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using store::testing::rows_of;

// Reads the whole file in binary mode, so line endings come back unchanged.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SkillRecords : public ::testing::Test {
 protected:
  store::testing::TempHome home_;
  store::Connection conn_ = store::testing::migrated_db(home_.db_folder());
  test_support::TempProfile profile_;
  fs::path root_ = profile_.root / "skills";
  // The schema seeds a few rows; these tests start from empty tables.
  SkillRecords() { store::testing::exec(conn_, "DELETE FROM skills; DELETE FROM skill_usage;"); }
};

TEST_F(SkillRecords, MetaReadsWithDefaultsAndWritesAllKeys) {
  struct Case {
    std::string config, lifecycle;
    bool locked, pinned;
  };
  // A missing "locked" reads as true and a missing "pinned" as false. An empty record reads as
  // "installed". Text that is not JSON, or a "locked" of the wrong type, gives an empty lifecycle
  // with the same lock and pin defaults.
  for (const auto& c : std::vector<Case>{{"{}", "installed", true, false},
                                         {R"({"locked":false})", "installed", false, false},
                                         {R"({"lifecycle":"draft","x":1})", "draft", true, false},
                                         {"not json", "", true, false},
                                         {R"({"locked":1})", "", true, false}}) {
    store::testing::exec(conn_, "DELETE FROM skills");
    ASSERT_TRUE(upsert_skill(conn_, "s", "S", "", "", c.config));
    auto meta = read_skill_meta(conn_, "s");
    EXPECT_EQ(meta.lifecycle, c.lifecycle) << c.config;
    EXPECT_EQ(meta.locked, c.locked) << c.config;
    EXPECT_EQ(meta.pinned, c.pinned) << c.config;
  }
  // A skill with no row reads with an empty lifecycle.
  EXPECT_EQ(read_skill_meta(conn_, "none").lifecycle, "");
  // All seven keys are always written in a fixed order, with absent values written as null.
  EXPECT_EQ(write_skill_meta(installed_skill_meta("clawhub", std::nullopt, std::nullopt)),
            R"({"lifecycle":"installed","locked":true,"pinned":false,"source":"clawhub",)"
            R"("source_url":null,"installed_from_session_id":null,"promoted_at":null})");
}

TEST_F(SkillRecords, UpsertKeepsEnabledAndAStoredConfig) {
  // The second upsert replaces name, description and icon but keeps enabled = 0. Its nullopt
  // config keeps the stored record. A new row with a nullopt config gets "{}" and enabled = 1.
  ASSERT_TRUE(upsert_skill(conn_, "s", "S", "d", "i", R"({"a":1})"));
  store::testing::exec(conn_, "UPDATE skills SET enabled = 0");
  ASSERT_TRUE(upsert_skill(conn_, "s", "S2", "d2", "i2", std::nullopt));
  ASSERT_TRUE(upsert_skill(conn_, "new", "N", "", "", std::nullopt));
  EXPECT_EQ(rows_of(conn_,
                    "SELECT id, name, description, enabled, icon, config FROM skills "
                    "ORDER BY id"),
            (std::vector<std::string>{"new|N||1||{}", "s|S2|d2|0|i2|{\"a\":1}"}));
}

TEST_F(SkillRecords, PinAndLockWriteTheRecordAndTheUsageRow) {
  // Pinning a skill with no skills row still creates its usage row. Unlocking it succeeds but
  // creates no skills row.
  ASSERT_TRUE(set_skill_pinned(conn_, "ghost", true));
  EXPECT_EQ(rows_of(conn_, "SELECT skill_id, pinned FROM skill_usage"),
            (std::vector<std::string>{"ghost|1"}));
  ASSERT_TRUE(set_skill_locked(conn_, "ghost", false));
  EXPECT_TRUE(rows_of(conn_, "SELECT id FROM skills").empty());

  ASSERT_TRUE(upsert_skill(conn_, "s", "S", "", "", "{}"));
  // On an existing skill, lock and pin go into the config record without touching its lifecycle,
  // and the pin is also copied into the usage row.
  ASSERT_TRUE(set_skill_locked(conn_, "s", false));
  ASSERT_TRUE(set_skill_pinned(conn_, "s", true));
  auto meta = read_skill_meta(conn_, "s");
  EXPECT_FALSE(meta.locked);
  EXPECT_TRUE(meta.pinned);
  EXPECT_EQ(meta.lifecycle, "installed");
  // The state change keeps pinned = 1, and the ghost row has kept the default state "active".
  ASSERT_TRUE(set_skill_usage_state(conn_, "s", "stale"));
  EXPECT_EQ(rows_of(conn_, "SELECT skill_id, state, pinned FROM skill_usage ORDER BY skill_id"),
            (std::vector<std::string>{"ghost|active|1", "s|stale|1"}));
}

TEST_F(SkillRecords, UsageAndRevisionsComeBackInOrder) {
  store::testing::exec(conn_, R"SQL(
    INSERT INTO skill_usage (skill_id, view_count, use_count) VALUES
      ('a', 1, 5), ('b', 9, 5), ('c', 0, 7);
    INSERT INTO skill_revisions (id, skill_id, session_id, created_at) VALUES
      ('r1', 'a', 's', '2026-01-01T00:00:00Z'), ('r2', 'a', 's', '2026-02-01T00:00:00Z'),
      ('r3', 'b', 't', '2026-03-01T00:00:00Z');
  )SQL");
  // The expected order is use_count descending and then view_count descending: c (7) comes first,
  // then b (5, 9) before a (5, 1).
  auto usage = db_list_skill_usage(conn_);
  ASSERT_TRUE(usage);
  std::vector<std::string> ids;
  for (const auto& u : *usage) ids.push_back(u.skill_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  // Revisions of a skill come newest first, so a limit of 1 keeps r2 over r1.
  auto of_a = db_list_skill_revisions_of_skill(conn_, "a", 1);
  ASSERT_TRUE(of_a);
  ASSERT_EQ(of_a->size(), 1u);
  EXPECT_EQ((*of_a)[0].id, "r2");
  // The second argument filters by session id, so only r3 from session "t" is returned.
  auto of_t = db_list_skill_revisions(conn_, "t", 10);
  ASSERT_TRUE(of_t);
  ASSERT_EQ(of_t->size(), 1u);
  EXPECT_EQ((*of_t)[0].id, "r3");
}

TEST_F(SkillRecords, RegistrationReplacesTheRecordAndKeepsEnabledAndCreator) {
  // The second registration replaces description and source and sets the icon, but keeps enabled =
  // 0 and the first creator, "manual".
  ASSERT_TRUE(register_installed_skill(conn_, "pdf_tools", "PDF Tools", "d",
                                       installed_skill_meta("manual", "http://x", std::nullopt),
                                       "manual"));
  store::testing::exec(conn_, "UPDATE skills SET enabled = 0");
  ASSERT_TRUE(register_installed_skill(conn_, "pdf_tools", "PDF Tools", "d2",
                                       installed_skill_meta("clawhub", std::nullopt, std::nullopt),
                                       "clawhub"));
  EXPECT_EQ(rows_of(conn_,
                    "SELECT enabled, icon, description, json_extract(config, "
                    "'$.source') FROM skills"),
            (std::vector<std::string>{"0|📦|d2|clawhub"}));
  EXPECT_EQ(rows_of(conn_, "SELECT created_by FROM skill_usage"),
            (std::vector<std::string>{"manual"}));
}

TEST_F(SkillRecords, HubLockListIsWrittenOnceAndReplacesDamage) {
  // Adding an id that is already listed leaves the list unchanged. The list is written as a
  // two-space indented JSON array.
  ASSERT_TRUE(add_to_hub_lock(root_, "a"));
  ASSERT_TRUE(add_to_hub_lock(root_, "b"));
  ASSERT_TRUE(add_to_hub_lock(root_, "a"));
  EXPECT_EQ(read(root_ / ".hub" / "lock.json"), "[\n  \"a\",\n  \"b\"\n]");
  // When the file holds something other than a JSON array, the list is started again with only the
  // new id.
  std::ofstream(root_ / ".hub" / "lock.json") << "{not an array";
  ASSERT_TRUE(add_to_hub_lock(root_, "c"));
  EXPECT_EQ(read(root_ / ".hub" / "lock.json"), "[\n  \"c\"\n]");
}

TEST_F(SkillRecords, SkillMdRegistrationIsOneTransaction) {
  // The id "my_skill_v2" is the name lowercased, with the space and the dot turned into "_". It
  // names both the folder and the lock entry.
  const std::string md = "---\nname: My Skill.v2\ndescription: D\n---\nbody";
  ASSERT_TRUE(register_installed_skill_md(conn_, root_, md, "clawhub", "https://h/x"));
  EXPECT_EQ(rows_of(conn_, "SELECT id, name, json_extract(config, '$.source_url') FROM skills"),
            (std::vector<std::string>{"my_skill_v2|My Skill.v2|https://h/x"}));
  EXPECT_EQ(read(root_ / "installed" / "my_skill_v2" / "SKILL.md"), md);
  EXPECT_EQ(read(root_ / ".hub" / "lock.json"), "[\n  \"my_skill_v2\"\n]");

  // Both a missing name and "unnamed" are refused with this function's own message, which differs
  // from the install command's message.
  for (std::string_view bad : {"---\ndescription: x\n---\n", "---\nname: unnamed\n---\n"}) {
    auto r = register_installed_skill_md(conn_, root_, bad, "manual", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SKILL.md must declare a name");
  }
  // A file that cannot be written leaves no row.
  fs::create_directories(root_ / "installed" / "blocked" / "SKILL.md");
  auto blocked = register_installed_skill_md(conn_, root_, "---\nname: Blocked\n---\n", "manual",
                                             std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(rows_of(conn_, "SELECT count(*) FROM skills WHERE id = 'blocked'"),
            (std::vector<std::string>{"0"}));
  // After that failure no row is left and the connection is back outside any transaction.
  EXPECT_FALSE(conn_.in_transaction());
}

}  // namespace
}  // namespace vv::skills
