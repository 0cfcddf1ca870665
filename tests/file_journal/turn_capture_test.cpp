/*
 * Tests the turn capture lifecycle: begin_turn_capture takes a baseline snapshot and opens a turn
 * row, and finish_turn_capture takes the after snapshot and closes it.
 * mark_turn_capture_unavailable and abandon_turn_capture change a turn's state in between. Each
 * async call runs to completion on a two-worker runtime through block_on, using the fixture's
 * clock. Results are read back with SQL from the journal_v2 tables and from warnings caught by a
 * log recorder. That way each step's stored status, active flag and error text are checked.
 */
#include "file_journal/turn_capture.hpp"

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "file_journal/journal_test_support.hpp"
#include "store/store_test_support.hpp"

namespace vv::file_journal::testing {
namespace {

// Both overlapping captures carry this exact error, both as the returned text and in their stored
// rows.
constexpr std::string_view kBusy =
    "CAPTURE_BUSY: overlapping workspace writers; changes cannot be safely attributed. Chat may "
    "continue, but review/restore is unavailable for overlapping turns.";

class TurnCaptureTest : public JournalTest {
 protected:
  // Stops the runtime before the base fixture is destroyed, and detaches the log sink so later
  // tests do not write into this recorder.
  ~TurnCaptureTest() override {
    runtime_.stop();
    log::set_sink(nullptr);
  }

  TurnCapture begin_capture(std::string session) {
    return async::block_on(runtime_, begin_turn_capture(ws(), std::move(session), clock_));
  }
  std::optional<std::string> finish_capture(const TurnCapture& c) {
    return async::block_on(runtime_, finish_turn_capture(c, clock_));
  }
  void mark(const TurnCapture& c, std::string reason) {
    async::block_on(runtime_, mark_turn_capture_unavailable(c, std::move(reason), clock_));
  }
  void abandon(const TurnCapture& c) { async::block_on(runtime_, abandon_turn_capture(c, clock_)); }

  // "status|active|error" of the capture's turn row.
  std::string row(const TurnCapture& c) {
    // The row is found through turn_key; the prune test relies on an empty result meaning the row
    // is gone.
    return query_text(
        "SELECT status || '|' || active || '|' || COALESCE(error, '-') FROM journal_v2_turns t "
        "JOIN journal_v2_capture_state c ON c.turn_id=t.id WHERE turn_key='" +
        c.turn_key + "'");
  }
  // True when a warning under kTurnCaptureTarget with exactly this message has an error field
  // starting with error_prefix.
  bool warned(std::string_view message, std::string_view error_prefix) {
    for (const auto& e : log_->with_level(log::Level::kWarn)) {
      if (e.target != kTurnCaptureTarget || e.message != message) continue;
      for (const auto& f : e.fields) {
        if (f.name == "error" && f.value.starts_with(error_prefix)) return true;
      }
    }
    return false;
  }

  // Two workers and two blocking threads let the journal work run while the test thread blocks.
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();
};

TEST_F(TurnCaptureTest, BeginThenFinishCompletesTheTurn) {
  write_file(at("a.txt"), "a");
  auto c = begin_capture("s");
  EXPECT_FALSE(c.error);
  EXPECT_FALSE(c.unavailable->load());
  EXPECT_EQ(c.workspace, ws());
  EXPECT_TRUE(c.turn_key.starts_with("runtime_"));
  // The key is the runtime_ prefix plus 36 more characters, 44 in all.
  EXPECT_EQ(c.turn_key.size(), 44u);
  EXPECT_EQ(row(c), "capturing|1|-");
  write_file(at("a.txt"), "b");
  // A clean finish returns no error and clears the active flag.
  EXPECT_EQ(finish_capture(c), std::nullopt);
  EXPECT_EQ(row(c), "complete|0|-");
  EXPECT_EQ(finish_capture(c), std::nullopt);  // a second finish writes nothing
  // Two rows remain, so the second finish added none.
  EXPECT_EQ(query_text("SELECT count(*) FROM journal_v2_files"), "2");
}

TEST_F(TurnCaptureTest, OverlappingCapturesMakeBothUnavailable) {
  auto first = begin_capture("s1");
  ASSERT_FALSE(first.error);
  auto second = begin_capture("s2");
  // A second begin while the first is running fails with CAPTURE_BUSY, and both turns become
  // unavailable but stay active until finished.
  EXPECT_EQ(second.error, kBusy);
  EXPECT_TRUE(second.unavailable->load());
  EXPECT_EQ(row(first), "unavailable|1|" + std::string(kBusy));
  EXPECT_EQ(row(second), "unavailable|1|" + std::string(kBusy));
  // The first turn's own handle did not know; its finish records why the after step failed.
  EXPECT_EQ(finish_capture(first), kBusy);
  // The first turn's stored error gains the after-snapshot prefix.
  EXPECT_EQ(row(first),
            "unavailable|0|after snapshot failed after writer termination: " + std::string(kBusy));
  EXPECT_EQ(finish_capture(second), kBusy);
  // The second turn already held the error, so it keeps it without a prefix.
  EXPECT_EQ(row(second), "unavailable|0|" + std::string(kBusy));
}

TEST_F(TurnCaptureTest, BeginKeepsOnlyTheNewestClosedTurns) {
  // After 25 closed turns, the 26th begin leaves 20 rows with ids 7 to 26: the newest 19 closed
  // turns plus the open one.
  for (int i = 0; i < 25; ++i) {
    auto c = begin_capture("s");
    ASSERT_EQ(finish_capture(c), std::nullopt);
  }
  auto open = begin_capture("s");
  EXPECT_EQ(query_text("SELECT count(*) FROM journal_v2_turns"), "20");
  EXPECT_EQ(query_text("SELECT count(*) FROM journal_v2_capture_state"), "20");
  EXPECT_EQ(query_text("SELECT min(id) FROM journal_v2_turns"), "7");
  // A running capture is never pruned.
  for (int i = 0; i < 25; ++i) (void)begin_capture("s");
  // Each later begin overlaps the open turn, yet pruning still spares its row.
  EXPECT_NE(row(open), "");
}

TEST_F(TurnCaptureTest, FailedBaselineIsRecordedAndTheTurnGoesOn) {
  // 2001 files pass the default file limit, so the baseline snapshot fails.
  for (int i = 0; i < 2001; ++i) write_file(at("f") / std::to_string(i), "x");
  // This session id must appear as a field on a warning.
  auto c = begin_capture("session-42");
  constexpr std::string_view kLimit = "FILE_LIMIT: more than 2000 files; narrow the workspace";
  EXPECT_EQ(c.error, kLimit);
  EXPECT_EQ(row(c), "unavailable|1|" + std::string(kLimit));
  bool named = false;
  for (const auto& e : log_->with_level(log::Level::kWarn)) {
    for (const auto& f : e.fields) named |= f.name == "session_id" && f.value == "session-42";
  }
  EXPECT_TRUE(named);
  // Finish returns the baseline's error and stores it without the after-snapshot prefix.
  EXPECT_EQ(finish_capture(c), kLimit);
  EXPECT_EQ(row(c), "unavailable|0|" + std::string(kLimit));
}

TEST_F(TurnCaptureTest, FailedAfterSnapshotIsStoredWithItsCause) {
  auto c = begin_capture("s");
  // Files added after begin make only the after snapshot fail.
  for (int i = 0; i < 2001; ++i) write_file(at("f") / std::to_string(i), "x");
  constexpr std::string_view kLimit = "FILE_LIMIT: more than 2000 files; narrow the workspace";
  EXPECT_EQ(finish_capture(c), kLimit);
  EXPECT_EQ(row(c),
            "unavailable|0|after snapshot failed after writer termination: " + std::string(kLimit));
}

TEST_F(TurnCaptureTest, MarkAndAbandonFollowTheTable) {
  auto done = begin_capture("s");
  ASSERT_EQ(finish_capture(done), std::nullopt);
  // Marking or abandoning a completed turn only logs a warning; the row stays complete.
  mark(done, "late");
  EXPECT_TRUE(warned("Could not mark a pending file capture unavailable", "CAPTURE_CLOSED: "));
  abandon(done);
  EXPECT_TRUE(warned("Could not abandon file capture after confirmed process shutdown",
                     "CAPTURE_COMPLETE: "));
  EXPECT_EQ(row(done), "complete|0|-");

  auto c = begin_capture("s");
  // 3000 bytes of reason plus three more bytes; only the first 2048 bytes are stored.
  std::string reason(3000, 'r');
  reason += "\xe4\xb8\xad";
  mark(c, reason);
  EXPECT_EQ(row(c), "unavailable|1|" + std::string(2048, 'r'));
  // Abandoning a turn already marked unavailable keeps its status and error and only clears
  // active.
  abandon(c);
  EXPECT_EQ(row(c), "unavailable|0|" + std::string(2048, 'r'));
  EXPECT_EQ(finish_capture(c), std::nullopt);  // finished by the abandon

  auto plain = begin_capture("s");
  // A running turn with no mark becomes abandoned with a fixed error text.
  abandon(plain);
  EXPECT_EQ(row(plain), "abandoned|0|CAPTURE_ABANDONED: no trustworthy terminal snapshot");
  EXPECT_EQ(finish_capture(plain), std::nullopt);
}

TEST_F(TurnCaptureTest, VanishedWorkspaceOnlyLogs) {
  auto c = begin_capture("s");
  // With the workspace gone, the after snapshot fails with the system error and the follow-up mark
  // fails too, which is only logged.
  fs::remove_all(ws_);
  auto error = finish_capture(c);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(warned("Could not mark a pending file capture unavailable", "No such file"));
  EXPECT_FALSE(fs::exists(ws_));
}

}  // namespace
}  // namespace vv::file_journal::testing
