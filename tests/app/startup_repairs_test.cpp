/*
 * Runs the startup repair routines against the fixture's database and profile folder, then reads
 * back table rows, the settings file and the bootstrap log. Seeding is gated by
 * starter_kois_initialized in config.json. A fresh install gets three rows and sets the flag, a
 * failed seed leaves no rows and no flag, and existing rows skip the seed but still set the flag.
 * Further tests cover folding namesakes, syncing skill rows with the catalogue, deriving skill
 * ids, creating the skill folders and returning stale working rows to rest.
 */
#include "app/startup_repairs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/app_state_fixture.hpp"
#include "app/bootstrap.hpp"
#include "settings/settings_file.hpp"
#include "skills/skill_rows.hpp"
#include "store/stale_state_store.hpp"

namespace vv::app {
namespace {

namespace fs = std::filesystem;

// Adds two helpers to the shared app-state fixture. run blocks until a task ends, and flag_on_disk
// rereads config.json instead of in-memory state, so tests see what a restart would.
class StartupRepairs : public testing::AppStateFixture {
 protected:
  void run(async::Task<void> task) { async::block_on(runtime_, std::move(task)); }
  bool flag_on_disk() {
    auto loaded = settings::load_settings_file(profile_.roaming_dir() / "config.json");
    // A settings file that is missing or fails to load counts as the flag being off.
    return loaded && loaded->starter_kois_initialized;
  }
};

TEST_F(StartupRepairs, AFreshInstallationGetsTheThreeStarterKoisOnce) {
  // Ordering by created_at and then rowid keeps rows stamped in the same instant in insert order.
  // length(system_prompt) pins each prompt's size without spelling out its text.
  run(seed_starter_kois(*state_));
  EXPECT_EQ(rows("SELECT name, role, icon, color, status, length(system_prompt), "
                 "llm_provider_id FROM kois ORDER BY created_at, rowid"),
            (std::vector<std::string>{
                "Architect|架构师|🏗️|#7c6af7|idle|212|<NULL>",
                "Coder|程序员|💻|#45b7d1|idle|171|<NULL>",
                "Reviewer|代码审查员|🔍|#26de81|idle|169|<NULL>",
            }));
  EXPECT_TRUE(flag_on_disk());
  EXPECT_EQ(logged(kBootstrapTarget),
            (std::vector<std::string>{
                "Startup Zir seed: created starter Zir [Architect, Coder, Reviewer]"}));

  // With the flag set nothing is inserted even once every Zir is gone.
  exec("DELETE FROM kois");
  run(seed_starter_kois(*state_));
  EXPECT_TRUE(rows("SELECT id FROM kois").empty());
  // The log still holds only the first run's line, so a run stopped by the flag writes nothing to
  // the bootstrap target.
  EXPECT_EQ(logged(kBootstrapTarget).size(), 1u);
}

// A seed that fails part-way leaves no starter Zir behind (a partial set would pass for the
// user's own at the next start and stop the seed for good) and no flag: the next start seeds.
TEST_F(StartupRepairs, AFailedSeedLeavesNothingAndIsTriedAgain) {
  // The trigger refuses only the second starter insert, so Architect has already gone in when
  // Coder fails. The empty table afterwards shows that the Architect row was undone as well.
  exec(
      "CREATE TRIGGER no_coder BEFORE INSERT ON kois WHEN new.name = 'Coder' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  run(seed_starter_kois(*state_));
  EXPECT_TRUE(rows("SELECT name FROM kois").empty());
  EXPECT_FALSE(flag_on_disk());
  // The failure line carries the RAISE message and is the only line logged.
  EXPECT_EQ(logged(kBootstrapTarget),
            (std::vector<std::string>{"Startup Zir seed failed: refused"}));

  // Once the trigger is gone, the same call seeds all three rows, because the failed run wrote no
  // flag to stop it.
  exec("DROP TRIGGER no_coder");
  run(seed_starter_kois(*state_));
  EXPECT_EQ(rows("SELECT name FROM kois ORDER BY created_at, rowid"),
            (std::vector<std::string>{"Architect", "Coder", "Reviewer"}));
  EXPECT_TRUE(flag_on_disk());
}

TEST_F(StartupRepairs, AnExistingZirSkipsTheSeedButSetsTheFlag) {
  // A single row named Mine, which is not one of the starter names, is enough to make the seed
  // skip.
  exec(
      "INSERT INTO kois (id, name, created_at, updated_at) VALUES ('z', 'Mine', "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  run(seed_starter_kois(*state_));
  EXPECT_EQ(rows("SELECT name FROM kois"), (std::vector<std::string>{"Mine"}));
  EXPECT_TRUE(flag_on_disk());
  EXPECT_EQ(logged(kBootstrapTarget),
            (std::vector<std::string>{
                "Startup Zir seed: skipped starter Zir creation because Zir already exist"}));
}

TEST_F(StartupRepairs, NamesakeKoisAreFoldedAndCounted) {
  exec(R"SQL(
    INSERT INTO kois (id, name, created_at, updated_at) VALUES
      ('a', 'Coder', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'),
      ('b', 'Coder', '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00'),
      ('c', 'CODER', '2026-01-03T00:00:00+00:00', '2026-01-03T00:00:00+00:00');
  )SQL");
  // Only exact namesakes fold. Of the two 'Coder' rows, 'a' is kept and 'b' removed, while 'CODER'
  // differs by case and stays, so the count is 1.
  run(startup_dedup_kois(*state_));
  EXPECT_EQ(rows("SELECT id FROM kois ORDER BY id"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(logged(kBootstrapTarget),
            (std::vector<std::string>{"Startup dedup: removed 1 duplicate Zir entries"}));
  // A second pass finds nothing to fold and logs nothing, so the log keeps its one line.
  run(startup_dedup_kois(*state_));
  EXPECT_EQ(logged(kBootstrapTarget).size(), 1u);
}

TEST_F(StartupRepairs, SkillRowsMirrorTheCatalogueAndUnnamedRowsGo) {
  exec(R"SQL(
    INSERT INTO skills (id, name, description, enabled, icon, config) VALUES
      ('excel_report', 'Old', 'old text', 0, 'x', '{"k":1}'),
      ('unnamed', 'something', '', 1, '', '{}'),
      ('other', 'unnamed', '', 1, '', '{}'),
      ('gone_from_disk', 'Gone', '', 1, '', '{}');
  )SQL");
  with_db([](store::Connection& c) {
    auto named = [](std::string name, std::string description) {
      skills::Skill s;
      s.name = std::move(name);
      s.description = std::move(description);
      return s;
    };
    // Both 'My Skill' and 'my_skill' map to the id my_skill, and the stored row carries the later
    // one's description. The skill named 'unnamed' gets no row.
    sync_skill_rows(
        c, {named("Excel Report", "Reports"), named("unnamed", "no name"), named("", "empty"),
            named("My Skill", "first"), named("my_skill", "second")});
  });
  // excel_report takes the catalogue's name and description and has its icon set to 📦, but its
  // stored enabled and config values survive. gone_from_disk is absent from the catalogue yet
  // stays untouched, so here the only rows removed are those whose id or name is 'unnamed'.
  EXPECT_EQ(rows("SELECT id, name, description, enabled, icon, config FROM skills WHERE id IN "
                 "('excel_report', 'my_skill', 'unnamed', 'other', 'gone_from_disk') ORDER BY id"),
            (std::vector<std::string>{
                "excel_report|Excel Report|Reports|0|📦|{\"k\":1}",
                "gone_from_disk|Gone||1||{}",
                "my_skill|my_skill|second|1|📦|{}",
            }));
  auto removed = logged(kBootstrapTarget);
  // The two removal lines may come in either order, so they are sorted before comparing.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{
                         "Startup skill sync: removed stale 'unnamed' entry 'other'",
                         "Startup skill sync: removed stale 'unnamed' entry 'unnamed'"}));
}

TEST_F(StartupRepairs, SkillIdsKeepLettersDigitsAndHyphensOfAnyScript) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Excel Report", "excel_report"},
      {"PDF (v2)", "pdf__v2_"},
      {"写作-助手", "写作-助手"},
      {"ÄÖ Ü", "äö_ü"},
      {"a.b/c", "a_b_c"},
      {"x²", "x²"},
  };
  // An id is the lower-cased name with every character other than a letter, digit or hyphen turned
  // into '_'. For example, 'PDF (v2)' becomes 'pdf', then '__' for the space and '(', then 'v2',
  // then '_' for ')', giving 'pdf__v2_'. Letters of any script, such as the accented capitals, are
  // lower-cased, and '²' is kept.
  for (const auto& [name, id] : cases) EXPECT_EQ(skills::skill_id_from_name(name), id) << name;
}

TEST_F(StartupRepairs, TheSkillSyncMakesTheQuadrantFolders) {
  // The folders are checked right after one sync on the fixture's profile, so the sync itself is
  // what creates them.
  run(startup_skill_sync(load_startup_skills(profile_.roaming_dir()), *state_));
  for (const char* sub :
       {"installed", ".draft", "learned", ".archive", ".curator_backups", ".hub"}) {
    EXPECT_TRUE(fs::is_directory(profile_.roaming_dir() / "skills" / sub)) << sub;
  }
}

TEST_F(StartupRepairs, RecoveryReturnsWorkingRowsToRestExceptLiveRuns) {
  exec(R"SQL(
    INSERT INTO kois (id, name, status, created_at, updated_at) VALUES
      ('z', 'Busy', 'busy', '2026-12-14T08:00:00+00:00', '2026-12-14T08:00:00+00:00');
    INSERT INTO zir_todos (id, owner_id, title, status, claimed_by, claimed_at, created_at,
        updated_at) VALUES
      ('t', 'z', 'todo', 'in_progress', 'z', '2026-12-14T08:00:00+00:00',
       '2026-12-14T08:00:00+00:00', '2026-12-14T08:00:00+00:00');
    INSERT INTO sessions (id, status, created_at, updated_at) VALUES
      ('s', 'running', '2026-12-14T08:00:00+00:00', '2026-12-14T08:00:00+00:00'),
      ('live', 'running', '2026-12-14T08:00:00+00:00', '2026-12-14T08:00:00+00:00');
  )SQL");
  (void)async::block_on(runtime_, state_->running_tasks->register_session_run("live"));
  run(startup_recovery(*state_, *clock_));
  EXPECT_EQ(rows("SELECT status, updated_at FROM kois"),
            (std::vector<std::string>{"idle|2026-12-14T09:00:00+00:00"}));
  EXPECT_EQ(rows("SELECT status, claimed_by, claimed_at, updated_at FROM zir_todos"),
            (std::vector<std::string>{"todo|<NULL>|<NULL>|2026-12-14T09:00:00+00:00"}));
  EXPECT_EQ(rows("SELECT id, status FROM sessions ORDER BY id"),
            (std::vector<std::string>{"live|running", "s|idle"}));
  // These counts go to the store's log target, not the bootstrap one, and the session reset adds
  // no line there.
  EXPECT_EQ(
      logged(store::kStoreDbTarget),
      (std::vector<std::string>{"Startup recovery: reset 1 stale busy Zir to idle",
                                "Startup recovery: reset 1 stale in_progress todos to todo"}));
}

}  // namespace
}  // namespace vv::app
