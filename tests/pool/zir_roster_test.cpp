#include "pool/zir_roster.hpp"

#include <gtest/gtest.h>

#include "store/store_test_support.hpp"
#include "store/zir_store.hpp"

namespace vv::pool {
namespace {

using store::testing::exec;
using store::testing::rows_of;

// Members are initialised in declaration order, so home_ has made the database folder before
// migrated_db opens conn_ inside it.
class ZirRoster : public ::testing::Test {
 protected:
  store::testing::TempHome home_;
  store::Connection conn_ = store::testing::migrated_db(home_.db_folder());
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();

  // Clears the global log sink so it no longer points at this fixture's recorder once the test
  // object is gone.
  ~ZirRoster() override { log::set_sink(nullptr); }

  // created_at and updated_at get the same stamp, and the cleanup orders namesakes by it. Values
  // are pasted into the SQL text unescaped, so no argument may contain a single quote.
  void zir(std::string_view id, std::string_view name, std::string_view created) {
    exec(conn_, "INSERT INTO kois (id, name, created_at, updated_at) VALUES ('" + std::string(id) +
                    "', '" + std::string(name) + "', '" + std::string(created) + "', '" +
                    std::string(created) + "')");
  }
};

TEST_F(ZirRoster, NamesAreCheckedBeforeAnInsert) {
  struct Case {
    std::string name;
    std::string error;
  };
  // Any whitespace is refused, whether space, tab or a byte-escaped sequence, and so are the
  // byte-escaped pictographic cases. A hyphen, a digit and non-ASCII letters are accepted. An
  // empty error text marks a case that must insert.
  const std::vector<Case> cases{
      {"", "Zir 名称不能为空"},
      {"two words", "Zir 名称不能包含空格或其他空白字符"},
      {"tab\tname", "Zir 名称不能包含空格或其他空白字符"},
      {"ideo\xE3\x80\x80space", "Zir 名称不能包含空格或其他空白字符"},
      {"fish\xF0\x9F\x90\xA1", "Zir 名称不能包含 emoji 或其他 pictographic 字符"},
      {"\xE2\x9D\xA4", "Zir 名称不能包含 emoji 或其他 pictographic 字符"},
      {"架构师-2", ""},
      {"Coder", ""},
  };
  for (const auto& c : cases) {
    CreateZirInput z;
    z.name = c.name;
    auto r = db_insert_zir(conn_, z);
    // An accepted insert starts as "idle", with created_at equal to updated_at.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->status, "idle");
      EXPECT_EQ(r->created_at, r->updated_at);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // Only the two accepted names reach the table, so a refused name writes nothing. SQLite's
  // default binary collation compares bytes, so ASCII 'C' (0x43) sorts before any multibyte UTF-8
  // lead byte.
  EXPECT_EQ(rows_of(conn_, "SELECT name, status FROM kois ORDER BY name"),
            (std::vector<std::string>{"Coder|idle", "架构师-2|idle"}));
}

TEST_F(ZirRoster, ALaterNamesakeHandsItsTodosMemoriesAndSeatsToTheOldest) {
  zir("old", "Coder", "2026-01-01T00:00:00+00:00");
  zir("new", "Coder", "2026-02-01T00:00:00+00:00");
  // Differs from "Coder" only in letter case and is not treated as a namesake, as the kept ids
  // show.
  zir("case", "coder", "2026-03-01T00:00:00+00:00");
  exec(conn_, R"SQL(
    INSERT INTO pool_sessions (id, name, created_at, updated_at)
      VALUES ('p', 'pool', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
    INSERT INTO pool_members (pool_session_id, zir_id, joined_at)
      VALUES ('p', 'new', '2026-02-02T00:00:00+00:00');
    INSERT INTO zir_todos (id, owner_id, title, status, claimed_by, created_at, updated_at)
      VALUES ('t1', 'new', 'todo of the namesake', 'todo', 'new', '2026-02-02T00:00:00+00:00',
              '2026-02-02T00:00:00+00:00');
    INSERT INTO memories (id, content, owner_id, scope_type, scope_id, created_at, updated_at)
      VALUES ('m1', 'remember', 'new', 'private', 'new', '2026-02-02T00:00:00+00:00',
              '2026-02-02T00:00:00+00:00');
  )SQL");
  auto removed = remove_duplicate_kois(conn_);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(rows_of(conn_, "SELECT id FROM kois ORDER BY id"),
            (std::vector<std::string>{"case", "old"}));
  // Both owner_id and claimed_by move to the kept row, and for the memory both owner_id and
  // scope_id do.
  EXPECT_EQ(rows_of(conn_, "SELECT id, owner_id, claimed_by FROM zir_todos"),
            (std::vector<std::string>{"t1|old|old"}));
  EXPECT_EQ(rows_of(conn_, "SELECT id, owner_id, scope_id FROM memories"),
            (std::vector<std::string>{"m1|old|old"}));
  EXPECT_EQ(rows_of(conn_, "SELECT pool_session_id, zir_id FROM pool_members"),
            (std::vector<std::string>{"p|old"}));
}

TEST_F(ZirRoster, ANamesakeWhoseHandOverFailsIsLeftWholeAndWarned) {
  zir("old", "Coder", "2026-01-01T00:00:00+00:00");
  zir("stuck", "Coder", "2026-02-01T00:00:00+00:00");
  zir("dup", "Reviewer", "2026-02-01T00:00:00+00:00");
  zir("dup2", "Reviewer", "2026-03-01T00:00:00+00:00");
  // The temporary trigger aborts only the deletion of "stuck", so that one hand-over fails while
  // the Reviewer pair is cleaned normally.
  exec(conn_, R"SQL(
    INSERT INTO zir_todos (id, owner_id, title, created_at, updated_at)
      VALUES ('t1', 'stuck', 'kept', '2026-02-02T00:00:00+00:00', '2026-02-02T00:00:00+00:00');
    CREATE TEMP TRIGGER refuse BEFORE DELETE ON kois WHEN OLD.id = 'stuck'
      BEGIN SELECT RAISE(ABORT, 'refused'); END;
  )SQL");
  auto removed = remove_duplicate_kois(conn_);
  ASSERT_TRUE(removed) << removed.error().text();
  // The count is 1 because only dup2 went: a namesake whose deletion failed is not counted.
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(rows_of(conn_, "SELECT id FROM kois ORDER BY id"),
            (std::vector<std::string>{"dup", "old", "stuck"}));
  // The transaction rolled back: the todo still belongs to the Zir that stayed.
  EXPECT_EQ(rows_of(conn_, "SELECT owner_id FROM zir_todos"), (std::vector<std::string>{"stuck"}));
  auto warns = log_->with_level(log::Level::kWarn);
  ASSERT_EQ(warns.size(), 1u);
  // The warning names the Zir as its name in quotes followed by its id in parentheses.
  EXPECT_NE(warns[0].message.find("'Coder' (stuck)"), std::string::npos) << warns[0].message;
}

// Each profile column is changed on a separate namesake, so every column is shown on its own to
// keep a namesake.
TEST_F(ZirRoster, ANamesakeThatDiffersInAnyProfileFieldIsKeptAndLogged) {
  const std::vector<std::string> differences{
      "role = 'reviewer'",     "icon = 'x'",
      "color = '#000000'",     "system_prompt = 'other persona'",
      "description = 'other'", "llm_provider_id = 'prov'",
      "max_iterations = 3",    "task_timeout_secs = 60",
  };
  zir("base", "Coder", "2026-01-01T00:00:00+00:00");
  for (size_t i = 0; i < differences.size(); ++i) {
    const std::string id = "v" + std::to_string(i);
    // The day is written as "0" followed by i+1, so this stays a valid stamp only while there are
    // at most nine differences. Every stamp is later than base's, so base is the oldest.
    zir(id, "Coder", "2026-02-0" + std::to_string(i + 1) + "T00:00:00+00:00");
    exec(conn_, "UPDATE kois SET " + differences[i] + " WHERE id = '" + id + "'");
  }
  // Busy or not, a true copy goes: status and times are not part of the profile.
  zir("copy", "Coder", "2026-03-01T00:00:00+00:00");
  exec(conn_, "UPDATE kois SET status = 'busy' WHERE id = 'copy'");
  auto removed = remove_duplicate_kois(conn_);
  ASSERT_TRUE(removed) << removed.error().text();
  // Only "copy" is removed: it matches base in every profile column, and its differing status does
  // not count.
  EXPECT_EQ(*removed, 1u);
  // Eight variants plus base makes nine rows.
  EXPECT_EQ(rows_of(conn_, "SELECT COUNT(*) FROM kois"),
            std::vector<std::string>{std::to_string(differences.size() + 1)});
  EXPECT_EQ(rows_of(conn_, "SELECT COUNT(*) FROM kois WHERE id = 'copy'"),
            std::vector<std::string>{"0"});
  auto infos = log_->with_level(log::Level::kInfo);
  // Exactly one info line is logged per kept variant, in variant order.
  ASSERT_EQ(infos.size(), differences.size());
  EXPECT_EQ(infos[0].message, "Kept Zir 'Coder' (v0): a namesake of base whose profile differs");
}

}  // namespace
}  // namespace vv::pool
