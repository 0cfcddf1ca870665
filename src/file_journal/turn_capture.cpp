/*
 * Records a turn's file capture in the journal: a before snapshot when the turn starts, an after
 * snapshot when it ends, and moves to unavailable or abandoned. Each plain call opens the journal
 * through with_journal, runs one *_in step inside a write transaction and returns a failure as
 * text rather than throwing. The coroutines run those calls on the blocking pool and log failures
 * instead of stopping the task. A TurnCapture carries the keys, an unavailable flag and a finished
 * flag behind an async lock. Once finished is set, attach_after_snapshot returns without touching
 * the journal.
 */
#include "file_journal/turn_capture.hpp"

#include <exception>
#include <mutex>

#include "file_journal/journal_db.hpp"
#include "file_journal/path_safety.hpp"
#include "file_journal/snapshot.hpp"
#include "store/column_rules.hpp"
#include "store/query.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::file_journal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBusyText =
    "CAPTURE_BUSY: overlapping workspace writers; changes cannot be safely attributed. Chat may "
    "continue, but review/restore is unavailable for overlapping turns.";
// Number of newest closed turns kept per workspace; older closed turns are deleted before a new
// turn is inserted.
constexpr int64_t kClosedTurnsKept = 19;
// Limit passed to utf8::take_scalars when a reason is stored.
constexpr size_t kMaxReasonChars = 2048;

// Success becomes no text and failure becomes its message, which is the form the plain calls
// return.
std::optional<std::string> error_of(const JournalResult<void>& r) {
  if (r) return std::nullopt;
  return r.error().text();
}

// Wraps a store error in a JournalError and returns before the transaction is committed.
#define VV_TRY_STORE(expr)                                 \
  if (auto vv_done = (expr); !vv_done) {                   \
    return std::unexpected(JournalError(vv_done.error())); \
  }

JournalResult<void> prune_closed_turns(store::Connection& conn, std::string_view workspace_key) {
  // LIMIT -1 OFFSET 19 selects every closed turn after the newest 19 by id. For example, 25 closed
  // turns delete the 6 oldest. Active turns never match c.active=0.
  auto ids = store::query_all(
      conn,
      "SELECT t.id FROM journal_v2_turns t JOIN journal_v2_capture_state c ON c.turn_id=t.id "
      "WHERE t.workspace=?1 AND c.active=0 ORDER BY t.id DESC LIMIT -1 OFFSET ?2",
      {workspace_key, kClosedTurnsKept},
      [](const store::Row& row) { return store::rule::integer.read(row, 0); });
  if (!ids) return std::unexpected(JournalError(ids.error()));
  for (int64_t id : *ids) VV_TRY_STORE(delete_journal_turn(conn, id));
  return {};
}

// Steps 3 to 9 of the baseline on the opened journal.
JournalResult<void> baseline_in(JournalDb& db, std::string_view session_id,
                                std::string_view turn_key, const platform::Clock& clock) {
  if (auto keys = validate_journal_keys(session_id, turn_key); !keys) return keys;
  // The connection mutex is held for the whole transaction, including the before snapshot.
  std::lock_guard lock(db.mutex);
  auto& conn = db.connection;
  auto tx = WriteTransaction::begin(conn);
  if (!tx) return std::unexpected(JournalError(tx.error()));
  auto existing = select_journal_turn(conn, db.workspace_key, session_id, turn_key);
  if (!existing) return std::unexpected(JournalError(existing.error()));
  // A turn that already exists with the same keys returns its stored unavailable error or refuses
  // if abandoned. Any other status succeeds without taking a new snapshot.
  if (*existing) {
    if ((*existing)->status == "unavailable") {
      auto turn = find_journal_turn(db, conn, session_id, turn_key);
      if (!turn) return std::unexpected(std::move(turn.error()));
      auto state = read_capture_state(conn, turn->id);
      if (!state) return std::unexpected(std::move(state.error()));
      return journal_fail(JournalErrorCode::kCaptureUnavailable,
                          capture_unavailable_fresh_key_error(state->error));
    }
    if ((*existing)->status == "abandoned") {
      return journal_fail(JournalErrorCode::kCaptureAbandoned,
                          "CAPTURE_ABANDONED: use a fresh turn key");
    }
    return {};
  }
  // Open captures are counted before this turn is inserted, so it does not count itself.
  auto running = count_open_captures(conn, db.workspace_key);
  if (!running) return std::unexpected(JournalError(running.error()));
  if (auto pruned = prune_closed_turns(conn, db.workspace_key); !pruned) return pruned;
  auto inserted = insert_capturing_turn(conn, db.workspace_key, session_id, turn_key);
  if (!inserted) return std::unexpected(JournalError(inserted.error()));
  const int64_t turn_id = *inserted;
  VV_TRY_STORE(record_capture_owner(conn, turn_id, clock));
  // Another open capture means overlapping writers. The open captures are marked unavailable and
  // committed, so the turn row and reason persist even though CAPTURE_BUSY is returned.
  if (*running > 0) {
    VV_TRY_STORE(mark_open_captures_unavailable(conn, db.workspace_key, kBusyText));
    VV_TRY_STORE(tx->commit());
    return journal_fail(JournalErrorCode::kCaptureBusy, std::string(kBusyText));
  }
  auto snapshot = snapshot_workspace(db);
  if (!snapshot) {
    // The failure is committed so that a later after step finds the turn unavailable instead of
    // capturing.
    VV_TRY_STORE(mark_capture_unavailable(conn, turn_id, snapshot.error().text(), true));
    VV_TRY_STORE(tx->commit());
    return std::unexpected(std::move(snapshot.error()));
  }
  VV_TRY_STORE(insert_journal_files(conn, turn_id, "before", *snapshot));
  VV_TRY_STORE(tx->commit());
  return {};
}

JournalResult<void> after_in(JournalDb& db, std::string_view session_id,
                             std::string_view turn_key) {
  if (auto keys = validate_journal_keys(session_id, turn_key); !keys) return keys;
  // begin_turn_write supplies the transaction and the turn row; what happens next depends on the
  // turn's status.
  auto write = begin_turn_write(db, session_id, turn_key);
  if (!write) return std::unexpected(std::move(write.error()));
  auto& conn = db.connection;
  auto& tx = write->tx;
  const auto& turn = write->turn;
  if (turn.status == "capturing") {
    auto snapshot = snapshot_workspace(db);
    if (!snapshot) {
      VV_TRY_STORE(mark_capture_unavailable(conn, turn.id, snapshot.error().text(), false));
      VV_TRY_STORE(tx.commit());
      return std::unexpected(std::move(snapshot.error()));
    }
    // The after files and the completion are written in one commit.
    VV_TRY_STORE(insert_journal_files(conn, turn.id, "after", *snapshot));
    VV_TRY_STORE(complete_capture(conn, turn.id));
    VV_TRY_STORE(tx.commit());
    return {};
  }
  if (turn.status == "unavailable") {
    auto state = read_capture_state(conn, turn.id);
    if (!state) return std::unexpected(std::move(state.error()));
    // The capture is closed and committed, but the stored error is still returned so the caller
    // knows there is no review.
    VV_TRY_STORE(close_capture(conn, turn.id));
    VV_TRY_STORE(tx.commit());
    return journal_fail(JournalErrorCode::kCaptureUnavailable,
                        capture_unavailable_error(state->error));
  }
  // A repeated after call on a completed turn succeeds and writes nothing.
  if (turn.status == "complete") return {};
  return journal_fail(JournalErrorCode::kCaptureAbandoned,
                      "CAPTURE_ABANDONED: cannot attach an after snapshot to an abandoned turn");
}

JournalResult<void> unavailable_in(JournalDb& db, std::string_view session_id,
                                   std::string_view turn_key, std::string_view reason) {
  auto write = begin_turn_write(db, session_id, turn_key);
  if (!write) return std::unexpected(std::move(write.error()));
  auto& conn = db.connection;
  auto& tx = write->tx;
  const auto& turn = write->turn;
  // Only capturing or already unavailable turns accept a new reason.
  if (turn.status != "unavailable" && turn.status != "capturing") {
    return journal_fail(JournalErrorCode::kCaptureClosed,
                        "CAPTURE_CLOSED: completed/abandoned capture cannot be reopened");
  }
  auto state = read_capture_state(conn, turn.id);
  if (!state) return std::unexpected(std::move(state.error()));
  // Invalid UTF-8 is repaired before truncation, so the stored reason is valid text of at most
  // kMaxReasonChars.
  std::string valid = utf8::to_valid(reason);
  // The turn's current active flag is passed through unchanged.
  VV_TRY_STORE(mark_capture_unavailable(conn, turn.id, utf8::take_scalars(valid, kMaxReasonChars),
                                        state->active));
  VV_TRY_STORE(tx.commit());
  return {};
}

JournalResult<void> abandoned_in(JournalDb& db, std::string_view session_id,
                                 std::string_view turn_key) {
  auto write = begin_turn_write(db, session_id, turn_key);
  if (!write) return std::unexpected(std::move(write.error()));
  auto& conn = db.connection;
  auto& tx = write->tx;
  const auto& turn = write->turn;
  // A completed turn keeps its review, and any other status can be abandoned.
  if (turn.status == "complete") {
    return journal_fail(JournalErrorCode::kCaptureComplete,
                        "CAPTURE_COMPLETE: completed review cannot be abandoned");
  }
  VV_TRY_STORE(abandon_capture(conn, turn.id, turn.status != "unavailable"));
  VV_TRY_STORE(tx.commit());
  return {};
}

#undef VV_TRY_STORE

template <class Step>
std::optional<std::string> with_journal(std::string_view workspace, const platform::Clock& clock,
                                        Step&& step) {
  // The journal is opened once per call. An open failure and a step failure both come back as
  // text, and success comes back as nullopt.
  auto db = open_journal_db(workspace, clock);
  if (!db) return db.error().text();
  return error_of(step(**db));
}

// The text of a blocking step that could not complete.
std::string failure_text(const std::exception& e) {
  return std::string("blocking task failed: ") + e.what();
}

// Runs the after-snapshot step under the held `finished` lock.
[[nodiscard]] async::Task<std::optional<std::string>> attach_after_snapshot(
    const TurnCapture& capture, const platform::Clock& clock) {
  // Holding finished across the blocking call serialises attaches with each other and with the
  // final lock in abandon_turn_capture.
  auto finished = co_await capture.finished->lock();
  if (*finished) co_return std::nullopt;
  std::optional<std::string> error;
  try {
    error = co_await async::run_blocking([&] {
      return store_after_snapshot(capture.workspace, capture.session_id, capture.turn_key, clock);
    });
  } catch (const std::exception& e) {
    // An exception from run_blocking becomes text, just like a journal failure.
    error = failure_text(e);
  }
  // finished is set on success or when the capture is already flagged unavailable. A failure on a
  // capture that is still available leaves it clear, so finish_turn_capture can retry.
  if (!error || capture.unavailable->load()) *finished = true;
  co_return error;
}

}  // namespace

BaselineOutcome open_turn_baseline(std::string workspace, std::string_view session_id,
                                   std::string_view turn_key, const platform::Clock& clock) {
  BaselineOutcome out{std::move(workspace), std::nullopt};
  // The canonical path replaces the given one only when it resolves and is valid UTF-8. The chosen
  // path is returned so that later steps open the same journal.
  if (auto canonical = canonical_path(fs::path(out.workspace));
      canonical && utf8::is_valid(canonical->native())) {
    out.workspace = canonical->native();
  }
  out.error = with_journal(out.workspace, clock, [&](JournalDb& db) {
    return baseline_in(db, session_id, turn_key, clock);
  });
  return out;
}

std::optional<std::string> store_after_snapshot(std::string_view workspace,
                                                std::string_view session_id,
                                                std::string_view turn_key,
                                                const platform::Clock& clock) {
  return with_journal(workspace, clock,
                      [&](JournalDb& db) { return after_in(db, session_id, turn_key); });
}

std::optional<std::string> record_capture_unavailable(std::string_view workspace,
                                                      std::string_view session_id,
                                                      std::string_view turn_key,
                                                      std::string_view reason,
                                                      const platform::Clock& clock) {
  return with_journal(workspace, clock, [&](JournalDb& db) {
    return unavailable_in(db, session_id, turn_key, reason);
  });
}

std::optional<std::string> record_capture_abandoned(std::string_view workspace,
                                                    std::string_view session_id,
                                                    std::string_view turn_key,
                                                    const platform::Clock& clock) {
  return with_journal(workspace, clock,
                      [&](JournalDb& db) { return abandoned_in(db, session_id, turn_key); });
}

async::Task<TurnCapture> begin_turn_capture(std::string workspace, std::string session_id,
                                            const platform::Clock& clock) {
  TurnCapture capture;
  capture.workspace = std::move(workspace);
  capture.session_id = std::move(session_id);
  // Each turn gets a fresh key, so the baseline creates a new turn row instead of meeting an
  // existing one.
  capture.turn_key = "runtime_" + new_uuid_v4();
  try {
    auto outcome = co_await async::run_blocking([&] {
      return open_turn_baseline(capture.workspace, capture.session_id, capture.turn_key, clock);
    });
    // The outcome's workspace is kept so the after step uses the same canonical path.
    capture.workspace = std::move(outcome.workspace);
    capture.error = std::move(outcome.error);
  } catch (const std::exception& e) {
    capture.error = failure_text(e);
  }
  // A baseline failure flags the capture unavailable but does not stop the task; a later attach
  // then sets finished whatever it returns.
  if (capture.error) {
    capture.unavailable->store(true);
    log::warn(kTurnCaptureTarget, "File review baseline unavailable; continuing the task",
              {{"error", *capture.error}, {"session_id", capture.session_id}});
  }
  co_return capture;
}

async::Task<std::optional<std::string>> finish_turn_capture(TurnCapture capture,
                                                            const platform::Clock& clock) {
  // If the first attach succeeds, or finds the capture already finished, nothing more is done.
  auto first = co_await attach_after_snapshot(capture, clock);
  if (!first) co_return std::nullopt;
  {
    auto finished = co_await capture.finished->lock();
    // finished was set even though the attach failed, which happens when the capture was already
    // flagged unavailable.
    if (*finished) co_return first;
  }
  // Marks the turn unavailable, which also sets the flag. The second attach then closes the turn
  // through the unavailable branch of after_in, and finished is set whatever that attach returns.
  co_await mark_turn_capture_unavailable(
      capture, "after snapshot failed after writer termination: " + *first, clock);
  (void)co_await attach_after_snapshot(capture, clock);
  co_return first;
}

async::Task<void> mark_turn_capture_unavailable(TurnCapture capture, std::string reason,
                                                const platform::Clock& clock) {
  // The flag is set before the journal write, so a later attach sets finished even if this write
  // fails.
  capture.unavailable->store(true);
  std::optional<std::string> error;
  try {
    error = co_await async::run_blocking([&] {
      return record_capture_unavailable(capture.workspace, capture.session_id, capture.turn_key,
                                        reason, clock);
    });
  } catch (const std::exception& e) {
    error = failure_text(e);
  }
  if (error) {
    log::warn(kTurnCaptureTarget, "Could not mark a pending file capture unavailable",
              {{"error", *error}});
  }
}

async::Task<void> abandon_turn_capture(TurnCapture capture, const platform::Clock& clock) {
  std::optional<std::string> error;
  try {
    error = co_await async::run_blocking([&] {
      return record_capture_abandoned(capture.workspace, capture.session_id, capture.turn_key,
                                      clock);
    });
  } catch (const std::exception& e) {
    error = failure_text(e);
  }
  if (error) {
    log::warn(kTurnCaptureTarget, "Could not abandon file capture after confirmed process shutdown",
              {{"error", *error}});
  }
  // The lock is taken after the journal write, so an attach already in progress completes first.
  // finished is set even when abandoning failed.
  auto finished = co_await capture.finished->lock();
  *finished = true;
}

}  // namespace vv::file_journal
