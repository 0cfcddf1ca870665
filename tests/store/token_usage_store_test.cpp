/*
 * Tests the recording of token usage against per-thread watermarks, the workspace budget status,
 * workspace key normalisation and the budget check. Each test runs on a fresh migrated database
 * from the TokenUsage fixture. It seeds sessions, calls the store functions, then reads the
 * session totals and the codex_usage_watermarks rows back through plain SQL. Reports only ever
 * raise a watermark, and totals grow by the amount a report exceeds it. Budget status sums the
 * totals of every session whose workspace resolves to the same key.
 */
#include "store/token_usage_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "store/session_store.hpp"
#include "store_test_support.hpp"

namespace vv::store {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::rows_of;
using testing::TempHome;

class TokenUsage : public testing::MigratedDb {
 protected:
  // The session is created first and its workspace_root set afterwards, so the budget tests can
  // give any root, including none.
  void add_session(const std::string& id, std::optional<std::string> workspace = std::nullopt) {
    ASSERT_TRUE(db_ensure_session(conn(), id, "t", "chat"));
    ASSERT_TRUE(
        execute(conn(), "UPDATE sessions SET workspace_root = ?1 WHERE id = ?2", {workspace, id}));
  }
  std::string totals(const std::string& id) {
    auto r = rows_of(
        conn(), "SELECT total_input_tokens, total_output_tokens FROM sessions WHERE id = ?1", {id});
    return r.empty() ? "<none>" : r[0];
  }
  // Returns the canonical path, because workspace keys of existing folders are compared against
  // the resolved form.
  fs::path make_dir(const std::string& name) {
    fs::path p = home_.root() / name;
    fs::create_directories(p);
    return fs::canonical(p);
  }
};

// Each report carries the cumulative counts of one thread. Totals grow only by what input or
// output exceeds that thread's watermark, each counted on its own.
TEST_F(TokenUsage, CountsEachTokenOnceAcrossRepeatedAndOutOfOrderReports) {
  struct Report {
    std::string session;
    std::string thread;
    uint32_t input;
    uint32_t output;
    std::string s1_after;  // totals of session s1 after the report
  };
  struct Case {
    std::string name;
    std::vector<Report> reports;
  } cases[] = {
      {"repeated then grown",
       {{"s1", "t1", 100, 10, "100|10"},
        {"s1", "t1", 100, 10, "100|10"},
        {"s1", "t1", 150, 10, "150|10"}}},
      {"restarted count",
       {{"s1", "t1", 100, 10, "100|10"},
        {"s1", "t1", 30, 5, "100|10"},
        {"s1", "t1", 120, 12, "120|12"}}},
      {"input and output apart",
       {{"s1", "t1", 100, 0, "100|0"},
        {"s1", "t1", 50, 20, "100|20"},
        {"s1", "t1", 101, 19, "101|20"}}},
      {"two threads of one session",
       {{"s1", "t1", 100, 10, "100|10"},
        {"s1", "t2", 50, 5, "150|15"},
        {"s1", "t1", 120, 10, "170|15"}}},
      {"one thread id in two sessions",
       {{"s1", "t1", 100, 10, "100|10"},
        {"s2", "t1", 100, 10, "100|10"},
        {"s2", "t1", 300, 10, "100|10"}}},
      {"first report of zeros", {{"s1", "t1", 0, 0, "0|0"}, {"s1", "t1", 1, 0, "1|0"}}},
      {"largest totals",
       {{"s1", "t1", 4294967295u, 4294967295u, "4294967295|4294967295"},
        {"s1", "t1", 4294967295u, 4294967295u, "4294967295|4294967295"}}},
      {"unknown session", {{"nobody", "t1", 5, 5, "0|0"}}},
  };
  // Every case starts from empty tables. Example, "two threads": t2's 50|5 adds to t1's 100|10 for
  // 150|15, then t1 rising to 120 adds 20 input for 170|15.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), "DELETE FROM sessions; DELETE FROM codex_usage_watermarks;");
    add_session("s1");
    add_session("s2");
    for (const auto& r : c.reports) {
      auto done = db_record_codex_usage(conn(), r.session, r.thread, r.input, r.output);
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(totals("s1"), r.s1_after)
          << r.session << "/" << r.thread << " " << r.input << "," << r.output;
    }
  }
  // The watermark keeps the highest totals seen; the row exists from the first report on.
  EXPECT_EQ(rows_of(conn(), "SELECT * FROM codex_usage_watermarks"),
            std::vector<std::string>{"nobody|t1|5|5"});
  // The loop ended on the unknown session, whose watermark row was written though it has no
  // session. In the next steps, a report of zeros still creates a row (t9), and t8 keeps 100 input
  // from its first report but takes 50 output from its second.
  exec(conn(), "DELETE FROM codex_usage_watermarks");
  ASSERT_TRUE(db_record_codex_usage(conn(), "s1", "t9", 0, 0));
  ASSERT_TRUE(db_record_codex_usage(conn(), "s1", "t8", 100, 10));
  ASSERT_TRUE(db_record_codex_usage(conn(), "s1", "t8", 30, 50));
  EXPECT_EQ(rows_of(conn(), "SELECT * FROM codex_usage_watermarks ORDER BY thread_id"),
            (std::vector<std::string>{"s1|t8|100|50", "s1|t9|0|0"}));
}

TEST_F(TokenUsage, AFailingStepCountsNothing) {
  add_session("s1");
  ASSERT_TRUE(db_record_codex_usage(conn(), "s1", "t1", 10, 1));

  // A watermark outside the unsigned 32-bit range.
  exec(conn(), "UPDATE codex_usage_watermarks SET input_tokens = -1");
  // The watermark is read before anything is added, so a stored value outside the unsigned 32-bit
  // range fails the whole report.
  auto bad = db_record_codex_usage(conn(), "s1", "t1", 50, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Integer -1 out of range at index 0");
  EXPECT_EQ(totals("s1"), "10|1");
  EXPECT_FALSE(conn().in_transaction());
  exec(conn(), "UPDATE codex_usage_watermarks SET input_tokens = 4294967296");
  EXPECT_EQ(db_record_codex_usage(conn(), "s1", "t1", 50, 5).error().text(),
            "Integer 4294967296 out of range at index 0");
  // Restoring 10 makes the watermark 10|1 again, matching the totals for the steps below.
  exec(conn(), "UPDATE codex_usage_watermarks SET input_tokens = 10");

  // The watermark write fails after the totals were raised: both are rolled back.
  exec(conn(),
       "CREATE TRIGGER refuse_mark BEFORE UPDATE ON codex_usage_watermarks "
       "BEGIN SELECT RAISE(ABORT, 'watermark refused'); END;");
  // This report would raise the totals by 50|5 before the trigger refuses the watermark update.
  // The test shows both changes are undone together and no transaction is left open.
  auto refused = db_record_codex_usage(conn(), "s1", "t1", 60, 6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "watermark refused");
  EXPECT_EQ(totals("s1"), "10|1");
  EXPECT_EQ(rows_of(conn(), "SELECT input_tokens, output_tokens FROM codex_usage_watermarks"),
            std::vector<std::string>{"10|1"});
  EXPECT_FALSE(conn().in_transaction());
  exec(conn(), "DROP TRIGGER refuse_mark");
  ASSERT_TRUE(db_record_codex_usage(conn(), "s1", "t1", 60, 6));
  EXPECT_EQ(totals("s1"), "60|6");

  // Inside a transaction already open it fails at its begin and changes nothing.
  exec(conn(), "BEGIN");
  // The function opens its own transaction, so it fails when the caller already holds one, and
  // nothing is written.
  auto nested = db_record_codex_usage(conn(), "s1", "t1", 70, 7);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "cannot start a transaction within a transaction");
  exec(conn(), "ROLLBACK");
  EXPECT_EQ(totals("s1"), "60|6");
}

// For each i, one connection reports i*10 and the other the lower i*10-5. The lower report never
// adds anything because the watermark lives in the shared file, so i=20 leaves exactly 200|20.
TEST_F(TokenUsage, ReportsFromAnotherConnectionAreCountedOnce) {
  add_session("s1");
  auto other = testing::open_db(home_.db_folder());
  for (uint32_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(db_record_codex_usage(i % 2 ? conn() : other, "s1", "t1", i * 10, i));
    ASSERT_TRUE(db_record_codex_usage(i % 2 ? other : conn(), "s1", "t1", i * 10 - 5, i));
  }
  EXPECT_EQ(totals("s1"), "200|20");
}

TEST_F(TokenUsage, BudgetStatusSumsEverySessionOfTheWorkspace) {
  fs::path ws = make_dir("proj");
  fs::path other_ws = make_dir("other");
  fs::create_directory_symlink(ws, home_.root() / "link");
  // Sessions with no usable workspace are counted under this fallback root.
  std::string fallback = ws.string();

  struct Seed {
    std::string id;
    std::optional<std::string> workspace;
    int64_t input;
    int64_t output;
  } seeds[] = {
      {"a", ws.string(), 100, 10},
      {"b", ws.string() + "//", 1, 2},
      {"c", (other_ws / ".." / "proj").string(), 3, 4},
      {"d", (home_.root() / "link").string(), 5, 6},
      {"e", std::nullopt, 7, 8},
      {"f", " \t\u3000", 9, 10},
      {"g", "", 11, 12},
      {"h", other_ws.string(), 1000, 1000},
      {"neg", ws.string(), -50, -60},
      {"missing-upper", "/no/such/Folder", 20, 2},
      {"missing-lower", "/no/such/folder/", 30, 3},
  };
  for (const auto& s : seeds) {
    add_session(s.id, s.workspace);
    ASSERT_TRUE(execute(conn(),
                        "UPDATE sessions SET total_input_tokens = ?1, total_output_tokens = ?2 "
                        "WHERE id = ?3",
                        {s.input, s.output, s.id}));
  }
  // Session b is archived and c gets another source, yet both still count in a's sums below.
  exec(conn(),
       "UPDATE sessions SET archived_at = '2026-01-01T00:00:00+00:00' WHERE id = 'b';"
       "UPDATE sessions SET source = 'mobile_executor' WHERE id = 'c';");

  auto a = db_usage_budget_status(conn(), "a", fallback);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->workspace_root, ws.string());
  EXPECT_EQ(a->session_input_tokens, 100u);
  EXPECT_EQ(a->session_output_tokens, 10u);
  EXPECT_EQ(a->session_count, 8u);  // a b c d e f g neg
  // In input plus output, a gives 110, b 3, c 7, d 11, e 15, f 19 and g 23. Neg's negative totals
  // add nothing, and h belongs to the other workspace.
  EXPECT_EQ(a->project_tokens, 110u + 3 + 7 + 11 + 15 + 19 + 23);
  EXPECT_EQ(a->budget, (UsageBudget{0, 0}));
  EXPECT_FALSE(usage_budget_exhausted(*a));

  // A NULL root (e) and one of only whitespace, tab and ideographic space (f) both resolve to the
  // fallback.
  auto e = db_usage_budget_status(conn(), "e", fallback);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->workspace_root, fallback);
  EXPECT_EQ(e->session_count, 8u);
  auto f = db_usage_budget_status(conn(), "f", fallback);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->workspace_root, fallback);

  // Negative stored totals are reported as zero.
  auto neg = db_usage_budget_status(conn(), "neg", fallback);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->session_input_tokens, 0u);
  EXPECT_EQ(neg->session_output_tokens, 0u);

  // Folders that don't exist are not case-folded, so "Folder" stands alone: 20+2 gives 22 tokens.
  auto upper = db_usage_budget_status(conn(), "missing-upper", fallback);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->workspace_root, "/no/such/Folder");
  EXPECT_EQ(upper->session_count, 1u);
  EXPECT_EQ(upper->project_tokens, 22u);

  // Budgets are looked up under the key of the workspace.
  ASSERT_TRUE(execute(conn(), "INSERT INTO usage_budgets VALUES (?1, 0, 185)", {ws.string()}));
  ASSERT_TRUE(execute(conn(), "INSERT INTO usage_budgets VALUES ('/no/such/folder', 33, 0)"));
  // Under a new fallback, e, f and g leave this workspace, leaving a, b, c, d and neg. Their
  // project tokens, 110+3+7+11 = 131, stay below the budget of 185.
  auto d = db_usage_budget_status(conn(), "d", "/elsewhere");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->budget, (UsageBudget{0, 185}));
  EXPECT_EQ(d->session_count, 5u);  // e, f and g now count under the other fallback
  EXPECT_FALSE(usage_budget_exhausted(*d));
  // The trailing slash is dropped, so the key matches the budget row. The session's 30+3 = 33
  // reaches its session budget of 33.
  auto lower = db_usage_budget_status(conn(), "missing-lower", fallback);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->budget, (UsageBudget{33, 0}));
  EXPECT_TRUE(usage_budget_exhausted(*lower));
}

TEST_F(TokenUsage, BudgetStatusFailures) {
  add_session("a", "/w");
  add_session("b", "/w");
  // A session id with no row is an error, not an empty status.
  auto missing = db_usage_budget_status(conn(), "nobody", "/w");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "会话不存在");

  exec(conn(), "INSERT INTO usage_budgets VALUES ('/w', -1, 0)");
  EXPECT_EQ(db_usage_budget_status(conn(), "a", "/w").error().text(),
            "Integer -1 out of range at index 0");
  // With a valid budget, the failure moves to session b's text total, which is read because b
  // shares the workspace.
  exec(conn(),
       "UPDATE usage_budgets SET session_tokens = 5;"
       "UPDATE sessions SET total_input_tokens = 'many' WHERE id = 'b'");
  EXPECT_EQ(db_usage_budget_status(conn(), "a", "/w").error().text(),
            "Invalid column type Text at index: 1, name: total_input_tokens");

  // Project sums saturate rather than wrap.
  exec(conn(),
       "UPDATE sessions SET total_input_tokens = 9223372036854775807, "
       "total_output_tokens = 9223372036854775807");
  // Each of the two sessions holds the int64 maximum in both columns, and the four values together
  // exceed uint64.
  auto full = db_usage_budget_status(conn(), "a", "/w");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->project_tokens, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(full->session_count, 2u);
}

// Existing paths lose trailing slashes and "." parts and have symlinks resolved. Missing ones only
// lose trailing slashes. Whitespace, backslashes and the empty string are left as they are.
TEST_F(TokenUsage, WorkspaceKeys) {
  fs::path ws = make_dir("Mixed Case");
  fs::create_directory_symlink(ws, home_.root() / "alias");
  struct Case {
    std::string text;
    std::string key;
  } cases[] = {
      {ws.string(), ws.string()},
      {ws.string() + "/", ws.string()},
      {ws.string() + "/./", ws.string()},
      {(home_.root() / "alias").string() + "/", ws.string()},
      {"/", "/"},
      {"///", "/"},
      {"", ""},
      {"/no/such/Dir//", "/no/such/Dir"},
      {"/no/such/dir", "/no/such/dir"},
      {"  /no/such  ", "  /no/such  "},
      {"C:\\Work\\", "C:\\Work\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_workspace_key(c.text), c.key) << c.text;
}

// A budget of zero means no limit. Otherwise the session check is input+output >= session budget
// and the project check is project >= project budget: 60+40 reaches 100, while 60+39 does not.
TEST(TokenBudget, ExhaustedWhenAPositiveBudgetIsReached) {
  struct Case {
    uint64_t in, out, project, session_budget, project_budget;
    bool refused;
  } cases[] = {
      {0, 0, 0, 0, 0, false},       {100, 100, 10000, 0, 0, false}, {60, 40, 100, 100, 0, true},
      {60, 39, 100, 100, 0, false}, {1, 1, 500, 0, 500, true},      {1, 1, 499, 0, 500, false},
      {1, 1, 499, 3, 500, false},
  };
  for (const auto& c : cases) {
    WorkspaceUsage u{"w", c.in, c.out, c.project, 1, {c.session_budget, c.project_budget}};
    EXPECT_EQ(usage_budget_exhausted(u), c.refused) << c.in << "+" << c.out << " " << c.project;
  }
}

// A headless run's own counts against a thread: each step is one call, then the session's
// totals and the three rows (thread, base, exec) as they stand.
TEST_F(TokenUsage, HeadlessRunsAddTheirCountsOnceAboveTheThreadsWatermark) {
  // Each step is one headless report of the run's own cumulative counts. It may be preceded by an
  // interactive report that raises the thread watermark.
  struct Step {
    std::optional<std::pair<uint32_t, uint32_t>> interactive;  // the thread row raised first
    uint64_t input;
    uint64_t output;
    std::string totals;
    std::string thread_row;
    std::string base_row;
    std::string exec_row;
  };
  struct Case {
    std::string name;
    std::string thread;  // empty: the run reported no thread
    // The thread watermark recorded before the first headless call.
    std::optional<std::pair<uint32_t, uint32_t>> seed;
    std::vector<Step> steps;
  } cases[] = {
      {"reservation, report, same again, later report",
       "t-1",
       std::pair{1000u, 200u},
       {{std::nullopt, 0, 0, "1000|200", "1000|200", "1000|200", "0|0"},
        {std::nullopt, 300, 50, "1300|250", "1300|250", "1000|200", "300|50"},
        {std::nullopt, 300, 50, "1300|250", "1300|250", "1000|200", "300|50"},
        {std::nullopt, 250, 60, "1300|260", "1300|260", "1000|200", "300|60"}}},
      {"no reservation",
       "t-1",
       std::pair{500u, 10u},
       {{std::nullopt, 100, 5, "600|15", "600|15", "500|10", "100|5"}}},
      {"interactive usage between reservation and report",
       "t-1",
       std::pair{1000u, 200u},
       {{std::nullopt, 0, 0, "1000|200", "1000|200", "1000|200", "0|0"},
        {std::pair{1250u, 240u}, 300, 50, "1300|250", "1300|250", "1000|200", "300|50"}}},
      {"no thread reported",
       "",
       std::nullopt,
       {{std::nullopt, 70, 7, "70|7", "70|7", "0|0", "70|7"}}},
      {"counts beyond 32 bits",
       "t-1",
       std::pair{0u, 0u},
       {{std::nullopt, 5'000'000'000, 1, "4294967295|1", "4294967295|1", "0|0", "4294967295|1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), "DELETE FROM codex_usage_watermarks");
    exec(conn(), "DELETE FROM sessions");
    add_session("s1");
    const std::string exec_key = "e-1";
    // A run without a thread is keyed by its exec key instead.
    const std::string thread = c.thread.empty() ? "unknown-exec:" + exec_key : c.thread;
    if (c.seed) {
      ASSERT_TRUE(db_record_codex_usage(conn(), "s1", thread, c.seed->first, c.seed->second));
    }
    auto row = [&](const std::string& key) {
      auto r = rows_of(conn(),
                       "SELECT input_tokens, output_tokens FROM codex_usage_watermarks "
                       "WHERE session_id = 's1' AND thread_id = ?1",
                       {key});
      return r.empty() ? std::string("<none>") : r[0];
    };
    // In the first case, the zero report captures the thread's 1000|200 as the base and leaves
    // exec at 0|0. 300|50 then gives base plus exec, 1300|250. 250|60 only raises exec output to
    // 60.
    for (const auto& step : c.steps) {
      if (step.interactive) {
        ASSERT_TRUE(db_record_codex_usage(conn(), "s1", thread, step.interactive->first,
                                          step.interactive->second));
      }
      // Totals are raised so the thread reaches base plus exec. In the interactive case, 1250|240
      // becomes 1300|250, so that report adds only 50|10.
      ASSERT_TRUE(record_headless_usage(conn(), "s1", thread, exec_key, step.input, step.output));
      EXPECT_EQ(totals("s1"), step.totals);
      EXPECT_EQ(row(thread), step.thread_row);
      EXPECT_EQ(row("velmora-exec-base:" + exec_key + ":" + thread), step.base_row);
      EXPECT_EQ(row("velmora-exec:" + exec_key + ":" + thread), step.exec_row);
    }
  }
}

TEST_F(TokenUsage, AHeadlessReportThatFailsChangesNothing) {
  add_session("s1");
  ASSERT_TRUE(db_record_codex_usage(conn(), "s1", "t-1", 10, 1));
  // A base row with a count outside 32 bits cannot be read: the report fails as a whole.
  exec(conn(),
       "INSERT INTO codex_usage_watermarks VALUES "
       "('s1', 'velmora-exec-base:e-1:t-1', 99999999999, 0)");
  // The base row can't be read, so no exec row is added and the row count stays at two.
  EXPECT_FALSE(record_headless_usage(conn(), "s1", "t-1", "e-1", 300, 50));
  EXPECT_EQ(totals("s1"), "10|1");
  EXPECT_EQ(rows_of(conn(), "SELECT COUNT(*) FROM codex_usage_watermarks"),
            std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace vv::store
