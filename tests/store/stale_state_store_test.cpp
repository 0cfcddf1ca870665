#include "store/stale_state_store.hpp"

#include <gtest/gtest.h>

#include "store/store_test_support.hpp"

namespace vv::store {
namespace {

using namespace std::chrono_literals;
using testing::exec;
using testing::rows_of;

class StaleStateStore : public ::testing::Test {
 protected:
  testing::TempHome home_;
  Connection conn_ = testing::migrated_db(home_.db_folder());
  std::shared_ptr<testing::LogRecorder> log_ = testing::LogRecorder::install();
  UtcTime now_ = *parse_rfc3339("2026-12-14T09:00:00Z");

  // Clears the log sink so the recorder does not stay installed after the test.
  ~StaleStateStore() override { log::set_sink(nullptr); }

  // One Zir, todo and session per case, each `busy`/`in_progress`/`running`, updated at `at`.
  void working(std::string_view id, std::string_view at) {
    // Builds each insert by concatenating the id and time into the SQL, which suits only the
    // test's own plain values. The same id is used in all three tables, so live holds one row in
    // each.
    const std::string t(at);
    exec(conn_, "INSERT INTO kois (id, name, status, created_at, updated_at) VALUES ('" +
                    std::string(id) + "', 'n" + std::string(id) + "', 'busy', '" + t + "', '" + t +
                    "')");
    exec(conn_,
         "INSERT INTO zir_todos (id, owner_id, title, status, claimed_by, claimed_at, created_at, "
         "updated_at) VALUES ('" +
             std::string(id) + "', '" + std::string(id) + "', 't', 'in_progress', '" +
             std::string(id) + "', '" + t + "', '" + t + "', '" + t + "')");
    exec(conn_, "INSERT INTO sessions (id, status, created_at, updated_at) VALUES ('" +
                    std::string(id) + "', 'running', '" + t + "', '" + t + "')");
  }
  std::vector<std::string> infos() {
    std::vector<std::string> out;
    for (const auto& e : log_->with_level(log::Level::kInfo)) out.push_back(e.message);
    return out;
  }
};

TEST_F(StaleStateStore, WithoutAnAgeBoundEveryRowNoLiveRunHoldsIsResetAndLogged) {
  // a is only half a second old, yet with no bound it is still reset: age matters only when a
  // bound is given.
  working("a", "2026-12-14T08:59:59.500+00:00");
  working("b", "2026-12-14T08:00:00+00:00");
  working("live", "2026-12-14T08:00:00+00:00");
  StaleReset reset{now_, std::nullopt, {"live"}};
  EXPECT_EQ(db_reset_busy_kois(conn_, reset).value(), 2u);
  EXPECT_EQ(db_reset_claimed_todos(conn_, reset).value(), 2u);
  EXPECT_EQ(db_reset_running_sessions(conn_, reset).value(), 2u);
  // Reset Zir become idle with updated_at rewritten to now in +00:00 form; the live one keeps its
  // old time.
  EXPECT_EQ(rows_of(conn_, "SELECT id, status, updated_at FROM kois ORDER BY id"),
            (std::vector<std::string>{"a|idle|2026-12-14T09:00:00+00:00",
                                      "b|idle|2026-12-14T09:00:00+00:00",
                                      "live|busy|2026-12-14T08:00:00+00:00"}));
  EXPECT_EQ(rows_of(conn_, "SELECT id, status, claimed_by, claimed_at FROM zir_todos ORDER BY id"),
            (std::vector<std::string>{"a|todo|<NULL>|<NULL>", "b|todo|<NULL>|<NULL>",
                                      "live|in_progress|live|2026-12-14T08:00:00+00:00"}));
  EXPECT_EQ(rows_of(conn_, "SELECT id, status FROM sessions ORDER BY id"),
            (std::vector<std::string>{"a|idle", "b|idle", "live|running"}));
  EXPECT_EQ(infos(), (std::vector<std::string>{
                         "Startup recovery: reset 2 stale busy Zir to idle",
                         "Startup recovery: reset 2 stale in_progress todos to todo"}));

  // A second run finds nothing and says nothing.
  EXPECT_EQ(db_reset_busy_kois(conn_, reset).value(), 0u);
  EXPECT_EQ(db_reset_claimed_todos(conn_, reset).value(), 0u);
  // Resets that change nothing log nothing, so the count stays at 2.
  EXPECT_EQ(infos().size(), 2u);
}

TEST_F(StaleStateStore, TheAgeBoundComparesStoredTimeTextAndLogsNothing) {
  // Stored text with and without a fraction, on both sides of the bound (08:50:00).
  working("old", "2026-12-14T08:49:59.999+00:00");
  working("edge", "2026-12-14T08:50:00+00:00");
  working("young", "2026-12-14T08:50:00.001+00:00");
  // The bound is now minus 600 s, which is 08:50:00. Only a row strictly older is reset, so edge
  // at exactly 08:50:00 and young one millisecond later both stay.
  StaleReset reset{now_, now_ - 600s, {}};
  EXPECT_EQ(db_reset_busy_kois(conn_, reset).value(), 1u);
  EXPECT_EQ(db_reset_claimed_todos(conn_, reset).value(), 1u);
  EXPECT_EQ(db_reset_running_sessions(conn_, reset).value(), 1u);
  EXPECT_EQ(rows_of(conn_, "SELECT id, status FROM kois ORDER BY id"),
            (std::vector<std::string>{"edge|busy", "old|idle", "young|busy"}));
  EXPECT_EQ(rows_of(conn_, "SELECT id, status FROM sessions ORDER BY id"),
            (std::vector<std::string>{"edge|running", "old|idle", "young|running"}));
  // A bounded run writes no info line even though it reset rows.
  EXPECT_TRUE(infos().empty());
}

// Rows written by others carry other forms of the same instant: SQLite's datetime('now')
// (UTC, a blank instead of "T", no zone), "Z" or another offset. The bound compares instants.
TEST_F(StaleStateStore, TheAgeBoundComparesInstantsWhateverFormTheRowWasWrittenIn) {
  // Each case sits a known distance from 09:00 UTC: 09:49+01:00 is 08:49Z, 11 minutes old, and
  // 03:55-05:00 is 08:55Z, 5 minutes old. The 10-minute bound splits them.
  struct Case {
    std::string id;
    std::string at;
    bool reset;
  } cases[] = {
      {"sql_11min", "2026-12-14 08:49:00", true},
      {"sql_5min", "2026-12-14 08:55:00", false},
      {"zulu_11min", "2026-12-14T08:49:00Z", true},
      {"zulu_5min", "2026-12-14T08:55:00.250Z", false},
      {"east_11min", "2026-12-14T09:49:00+01:00", true},
      {"east_5min", "2026-12-14T09:55:00+01:00", false},
      {"west_5min", "2026-12-14T03:55:00-05:00", false},
      {"yesterday", "2026-12-13 23:59:59", true},
      {"unreadable", "soon", false},
  };
  for (const auto& c : cases) working(c.id, c.at);
  StaleReset reset{now_, now_ - 600s, {}};
  (void)db_reset_busy_kois(conn_, reset).value();
  (void)db_reset_claimed_todos(conn_, reset).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " at " + c.at);
    const std::string where = " WHERE id = '" + c.id + "'";
    EXPECT_EQ(rows_of(conn_, "SELECT status FROM kois" + where),
              std::vector<std::string>{c.reset ? "idle" : "busy"});
    EXPECT_EQ(rows_of(conn_, "SELECT status FROM zir_todos" + where),
              std::vector<std::string>{c.reset ? "todo" : "in_progress"});
  }
  // Without a bound every row goes, the unreadable one too.
  StaleReset all{now_, std::nullopt, {}};
  // The bounded pass reset four Zir, leaving sql_5min, zulu_5min, east_5min, west_5min and
  // unreadable busy, so the unbounded pass resets those 5.
  EXPECT_EQ(db_reset_busy_kois(conn_, all).value(), 5u);
}

TEST_F(StaleStateStore, AZirInErrorIsLeftAloneByBothResets) {
  exec(conn_,
       "INSERT INTO kois (id, name, status, created_at, updated_at) VALUES ('e', 'E', "
       "'error', '2026-12-14 08:00:00', '2026-12-14 08:00:00')");
  // Only busy Zir are reset, so one in error stays as it is, with or without a bound.
  EXPECT_EQ(db_reset_busy_kois(conn_, {now_, now_ - 600s, {}}).value(), 0u);
  EXPECT_EQ(db_reset_busy_kois(conn_, {now_, std::nullopt, {}}).value(), 0u);
  EXPECT_EQ(rows_of(conn_, "SELECT status FROM kois"), std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace vv::store
