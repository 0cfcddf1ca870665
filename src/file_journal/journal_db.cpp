/*
 * Opens and maintains the per-workspace journal database in the workspace's .ondrelle folder, and
 * holds the SQL the journal uses for turns, file snapshots, restores and capture state.
 * open_journal_db canonicalises the workspace and refuses a database entry that exists but is not
 * a regular unlinked file. It then creates the folder private, opens without following links,
 * applies the schema, and sweeps captures left open by processes that are gone. A turn is keyed by
 * workspace key, session id and turn key. Its capture-state row's active flag marks an unfinished
 * capture, and an owner row records the process and start time. WriteTransaction begins IMMEDIATE
 * and rolls back unless committed.
 */
#include "file_journal/journal_db.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <vector>

#include "file_journal/path_safety.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/process_token.hpp"
#include "store/column_rules.hpp"
#include "store/main_db.hpp"
#include "store/query.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vv::file_journal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ondrelle_tormalind_lib::file_journal";
// Byte limit for session ids and turn keys; it matches the 256 quoted in the INVALID_KEY text.
constexpr size_t kMaxKeyBytes = 256;

// The schema runs as one IMMEDIATE transaction, and every statement is IF NOT EXISTS, so reopening
// an existing database changes nothing. The final INSERT OR IGNORE backfills a capture-state row
// for each turn that lacks one, active exactly when its status is still 'capturing'.
constexpr std::string_view kSchemaBatch = R"sql(BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS file_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  tool_use_id TEXT,
  tool_name TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  existed INTEGER NOT NULL,
  before_content BLOB,
  applied INTEGER NOT NULL DEFAULT 0,
  undone INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_snap_session_turn ON file_snapshots(session_id, turn_id);
CREATE TABLE IF NOT EXISTS journal_v2_turns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace TEXT NOT NULL,
  session_id TEXT NOT NULL,
  turn_key TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'capturing',
  UNIQUE(workspace, session_id, turn_key)
);
CREATE TABLE IF NOT EXISTS journal_v2_files (
  turn_id INTEGER NOT NULL,
  phase TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  hash TEXT,
  binary INTEGER NOT NULL,
  skipped TEXT,
  content BLOB,
  PRIMARY KEY(turn_id, phase, path)
);
CREATE TABLE IF NOT EXISTS journal_v2_restores (
  turn_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY(turn_id, path)
);
CREATE TABLE IF NOT EXISTS journal_v2_capture_state (
  turn_id INTEGER PRIMARY KEY,
  active INTEGER NOT NULL,
  error TEXT
);
CREATE TABLE IF NOT EXISTS journal_v2_capture_owner (
  turn_id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL,
  started_at TEXT NOT NULL
);
INSERT OR IGNORE INTO journal_v2_capture_state(turn_id,active)
SELECT id, CASE WHEN status='capturing' THEN 1 ELSE 0 END FROM journal_v2_turns;
COMMIT;)sql";

// The queries pass only a FROM clause, so these column names make up the selected list, read in
// this order into JournalTurn.
constexpr auto kTurnLayout = store::row_layout<JournalTurn>(
    store::column("id", &JournalTurn::id, store::rule::integer),
    store::column("status", &JournalTurn::status, store::rule::text));

constexpr auto kCaptureStateLayout = store::row_layout<CaptureState>(
    store::column("active", &CaptureState::active, store::rule::flag),
    store::column("error", &CaptureState::error, store::rule::optional_text));

// One active capture joined with its owner row. owner and started_at are both empty when the LEFT
// JOIN found no owner row.
struct OpenCapture {
  int64_t turn_id = 0;
  std::optional<std::string> owner;
  std::optional<std::string> started_at;
};

constexpr auto kOpenCaptureLayout = store::row_layout<OpenCapture>(
    store::column("c.turn_id", &OpenCapture::turn_id, store::rule::integer),
    store::column("o.owner", &OpenCapture::owner, store::rule::optional_text),
    store::column("o.started_at", &OpenCapture::started_at, store::rule::optional_text));

// Stale means either of two things. The owner token is non-empty and names a process no longer
// alive. Or the capture started more than kCaptureMaxAge ago by the given clock. An empty owner
// skips the process check. A started_at that does not parse never counts as too old.
bool is_stale(const OpenCapture& c, const platform::Clock& clock) {
  if (c.owner && !c.owner->empty() && !platform::process_token_alive(*c.owner)) return true;
  if (!c.started_at) return false;
  auto started = parse_rfc3339(*c.started_at);
  return started && clock.now() - *started > kCaptureMaxAge;
}

// Closes the open captures that no living turn can finish. A capture without an owner row
// (written by a program that kept none) is adopted with the current time, so that only its
// age can close it.
store::StoreResult<void> close_stale_captures(store::Connection& conn,
                                              const platform::Clock& clock) {
  // The common case, no open capture at all, takes no write lock.
  auto any =
      store::query_one(conn, "SELECT 1 FROM journal_v2_capture_state WHERE active=1", {},
                       [](const store::Row& row) { return store::rule::integer.read(row, 0); });
  if (!any) return std::unexpected(std::move(any.error()));
  if (!*any) return {};
  // Open captures are read again inside the IMMEDIATE transaction, so the rows acted on are the
  // ones current under the write lock.
  auto tx = WriteTransaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto open =
      store::query_all(conn, kOpenCaptureLayout,
                       "FROM journal_v2_capture_state c LEFT JOIN journal_v2_capture_owner o "
                       "ON o.turn_id=c.turn_id WHERE c.active=1",
                       {});
  if (!open) return std::unexpected(std::move(open.error()));
  bool changed = false;
  for (const auto& c : *open) {
    // An ownerless capture gets owner '' and the current time and is not checked again in this
    // pass. On later sweeps only its age can close it.
    if (!c.owner && !c.started_at) {
      auto adopted = store::execute(
          conn, "INSERT INTO journal_v2_capture_owner(turn_id,owner,started_at) VALUES (?1,'',?2)",
          {c.turn_id, db_time_text(clock.now())});
      if (!adopted) return std::unexpected(std::move(adopted.error()));
      changed = true;
      continue;
    }
    if (!is_stale(c, clock)) continue;
    // Only a turn still 'capturing' becomes 'unavailable'; a turn already complete or abandoned
    // keeps its status while its capture is closed.
    auto status = store::execute(conn,
                                 "UPDATE journal_v2_turns SET status='unavailable' "
                                 "WHERE id=?1 AND status='capturing'",
                                 {c.turn_id});
    if (!status) return std::unexpected(std::move(status.error()));
    // COALESCE keeps any error already recorded and only fills an empty one with the stale-capture
    // text.
    auto state = store::execute(
        conn,
        "UPDATE journal_v2_capture_state SET active=0,error=COALESCE(error,?1) WHERE turn_id=?2",
        {kStaleCaptureText, c.turn_id});
    if (!state) return std::unexpected(std::move(state.error()));
    log::warn(kTarget, "Closed a file capture left open by a process that is gone",
              {{"turn_id", std::to_string(c.turn_id)}});
    changed = true;
  }
  if (!changed) return {};  // dropped: rolled back, nothing was written
  return tx->commit();
}

}  // namespace

// workspace_key is the workspace's native path converted to valid UTF-8; every turn query matches
// this string against journal_v2_turns.workspace.
JournalDb::JournalDb(fs::path ws, fs::path db, store::Connection conn)
    : workspace(std::move(ws)),
      path(std::move(db)),
      workspace_key(utf8::to_valid(workspace.native())),
      connection(std::move(conn)) {}

JournalResult<std::unique_ptr<JournalDb>> open_journal_db(std::string_view workspace,
                                                          const platform::Clock& clock) {
  auto canonical = canonical_path(fs::path(std::string(workspace)));
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  fs::path db_path = *canonical / ".ondrelle" / "journal.db";
  // The canonical path is resolved a second time and checked with stat, which follows links, to be
  // a directory. Everything after this uses the second result.
  auto again = canonical_path(*canonical);
  if (!again) return journal_fail("workspace unavailable");
  struct stat st {};
  if (::stat(again->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return journal_fail("workspace must be a directory");
  }
  // The database location comes from resolve_workspace_path relative to the checked workspace,
  // rather than being joined by hand.
  auto resolved = resolve_workspace_path(*again, ".ondrelle/journal.db");
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // lstat does not follow links. An existing entry that is not a regular file, or that is_linked
  // reports, is refused. A missing file passes this check.
  if (::lstat(resolved->c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || is_linked(st))) {
    return journal_fail(JournalErrorCode::kUnsafePath,
                        "UNSAFE_PATH: journal database is not a regular unlinked file");
  }
  // The journal holds copies of the workspace's files: its folder and files are ours only.
  fs::path dir = resolved->parent_path();
  // If the folder cannot be created private, opening stops before the database file is touched.
  if (!platform::make_private_folder(dir)) {
    return journal_fail("create journal dir " + dir.string());
  }
  store::make_database_file_private(*resolved);
  auto conn =
      store::Connection::open(*resolved, store::kDefaultOpenFlags | store::OpenFlags::kNoFollow);
  if (!conn) return journal_fail("open journal db " + resolved->string());
  // A statement waits up to 5000 ms on a locked database before it reports busy.
  if (auto busy = conn->set_busy_timeout(std::chrono::milliseconds(5000)); !busy) {
    return std::unexpected(JournalError(busy.error()));
  }
  // The batch's own error text is dropped; the caller sees only "journal migrate failed".
  if (auto migrated = conn->execute_batch(kSchemaBatch); !migrated) {
    return journal_fail("journal migrate failed");
  }
  // The stored path is the canonical form of the database file, taken after the connection is
  // open.
  auto db_canonical = canonical_path(*resolved);
  if (!db_canonical) return std::unexpected(std::move(db_canonical.error()));
  auto db =
      std::make_unique<JournalDb>(std::move(*again), std::move(*db_canonical), std::move(*conn));
  // A failed sweep leaves the captures open; the next opening tries again.
  if (auto swept = close_stale_captures(db->connection, clock); !swept) {
    log::warn(kTarget, "Could not close stale file captures", {{"error", swept.error().text()}});
  }
  return db;
}

// A key is valid when it is at most 256 bytes, valid UTF-8 and not blank after trimming. The
// length is measured on the untrimmed bytes, so a key of only spaces fails on blankness.
JournalResult<void> validate_journal_keys(std::string_view session_id, std::string_view turn_key) {
  auto valid = [](std::string_view key) {
    return key.size() <= kMaxKeyBytes && utf8::is_valid(key) &&
           !utf8::trim_white_space(key).empty();
  };
  if (!valid(session_id) || !valid(turn_key)) {
    return journal_fail(JournalErrorCode::kInvalidKey,
                        "INVALID_KEY: nonempty session/turn keys (max 256 bytes) required");
  }
  return {};
}

// Returns nullopt rather than an error when nothing matches. The triple is UNIQUE in the schema,
// so at most one row comes back.
store::StoreResult<std::optional<JournalTurn>> select_journal_turn(store::Connection& conn,
                                                                   std::string_view workspace_key,
                                                                   std::string_view session_id,
                                                                   std::string_view turn_key) {
  return store::query_one(
      conn, kTurnLayout,
      "FROM journal_v2_turns WHERE workspace=?1 AND session_id=?2 AND turn_key=?3",
      {workspace_key, session_id, turn_key});
}

// Keys are validated before the query. A store failure becomes kDatabase, and a missing row
// becomes TURN_NOT_FOUND.
JournalResult<JournalTurn> find_journal_turn(const JournalDb& db, store::Connection& conn,
                                             std::string_view session_id,
                                             std::string_view turn_key) {
  if (auto keys = validate_journal_keys(session_id, turn_key); !keys) {
    return std::unexpected(std::move(keys.error()));
  }
  auto turn = select_journal_turn(conn, db.workspace_key, session_id, turn_key);
  if (!turn) return std::unexpected(JournalError(turn.error()));
  if (!*turn)
    return journal_fail(JournalErrorCode::kTurnNotFound,
                        "TURN_NOT_FOUND: no baseline for this session, turn and workspace");
  return std::move(**turn);
}

JournalResult<CaptureState> read_capture_state(store::Connection& conn, int64_t turn_id) {
  auto state = store::query_one(conn, kCaptureStateLayout,
                                "FROM journal_v2_capture_state WHERE turn_id=?1", {turn_id});
  if (!state) return std::unexpected(JournalError(state.error()));
  // A turn without a capture-state row is reported as a plain kFailed text, not as a code.
  if (!*state) return journal_fail("Query returned no rows");
  return std::move(**state);
}

// Sets the turn to 'unavailable' whatever its status and overwrites the stored error, unlike the
// sweep. active lets the caller leave the capture open or close it.
store::StoreResult<void> mark_capture_unavailable(store::Connection& conn, int64_t turn_id,
                                                  std::string_view error, bool active) {
  auto status = store::execute(conn, "UPDATE journal_v2_turns SET status='unavailable' WHERE id=?1",
                               {turn_id});
  if (!status) return std::unexpected(std::move(status.error()));
  auto state = store::execute(
      conn, "UPDATE journal_v2_capture_state SET active=?1,error=?2 WHERE turn_id=?3",
      {active, error, turn_id});
  if (!state) return std::unexpected(std::move(state.error()));
  return {};
}

store::StoreResult<void> record_capture_owner(store::Connection& conn, int64_t turn_id,
                                              const platform::Clock& clock) {
  // INSERT OR REPLACE makes the calling process the owner and restarts the age clock, replacing an
  // adopted or earlier owner row.
  auto done = store::execute(
      conn,
      "INSERT OR REPLACE INTO journal_v2_capture_owner(turn_id,owner,started_at) VALUES (?1,?2,?3)",
      {turn_id, platform::current_process_token(), db_time_text(clock.now())});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

store::StoreResult<int64_t> insert_capturing_turn(store::Connection& conn,
                                                  std::string_view workspace_key,
                                                  std::string_view session_id,
                                                  std::string_view turn_key) {
  // status takes its 'capturing' default. Inserting the same workspace, session and turn key again
  // fails on the UNIQUE constraint.
  auto turn = store::execute(
      conn, "INSERT INTO journal_v2_turns(workspace,session_id,turn_key) VALUES (?1,?2,?3)",
      {workspace_key, session_id, turn_key});
  if (!turn) return std::unexpected(std::move(turn.error()));
  // The rowid is read straight after the turn insert, before the state insert runs.
  const int64_t turn_id = conn.last_insert_rowid();
  auto state = store::execute(
      conn, "INSERT INTO journal_v2_capture_state(turn_id,active) VALUES (?1,1)", {turn_id});
  if (!state) return std::unexpected(std::move(state.error()));
  return turn_id;
}

store::StoreResult<void> insert_journal_files(store::Connection& conn, int64_t turn_id,
                                              std::string_view phase,
                                              const WorkspaceSnapshot& snapshot) {
  // Writes one row per snapshot entry, keyed by turn, phase and path; a path already stored for
  // this turn and phase fails on the primary key.
  return store::execute_each(
      conn,
      "INSERT INTO journal_v2_files(turn_id,phase,path,size,hash,binary,skipped,content) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8)",
      snapshot, [&](const auto& entry) {
        const auto& [path, state] = entry;
        // An entry without content is stored as NULL; content that is present is bound as a blob.
        store::Param content = nullptr;
        if (state.content) content = store::Param(store::Blob{*state.content});
        return std::array<store::Param, 8>{
            turn_id,    phase,        path,          static_cast<int64_t>(state.size),
            state.hash, state.binary, state.skipped, content};
      });
}

store::StoreResult<void> mark_open_captures_unavailable(store::Connection& conn,
                                                        std::string_view workspace_key,
                                                        std::string_view error) {
  // Every turn of this workspace with an active capture becomes 'unavailable' whatever its status.
  // The capture stays active, and the second update only fills an error where none is set.
  auto status = store::execute(
      conn,
      "UPDATE journal_v2_turns SET status='unavailable' WHERE workspace=?1 AND id IN (SELECT "
      "turn_id FROM journal_v2_capture_state WHERE active=1)",
      {workspace_key});
  if (!status) return std::unexpected(std::move(status.error()));
  auto state = store::execute(
      conn,
      "UPDATE journal_v2_capture_state SET error=COALESCE(error,?1) WHERE active=1 AND turn_id "
      "IN (SELECT id FROM journal_v2_turns WHERE workspace=?2)",
      {error, workspace_key});
  if (!state) return std::unexpected(std::move(state.error()));
  return {};
}

// The status update runs first; if it fails, the capture is left active.
store::StoreResult<void> complete_capture(store::Connection& conn, int64_t turn_id) {
  auto status =
      store::execute(conn, "UPDATE journal_v2_turns SET status='complete' WHERE id=?1", {turn_id});
  if (!status) return std::unexpected(std::move(status.error()));
  return close_capture(conn, turn_id);
}

store::StoreResult<void> close_capture(store::Connection& conn, int64_t turn_id) {
  auto state = store::execute(conn, "UPDATE journal_v2_capture_state SET active=0 WHERE turn_id=?1",
                              {turn_id});
  if (!state) return std::unexpected(std::move(state.error()));
  return {};
}

// With mark_turn false, the capture is closed with the abandoned error, but the turn's status is
// unchanged.
store::StoreResult<void> abandon_capture(store::Connection& conn, int64_t turn_id, bool mark_turn) {
  if (mark_turn) {
    auto status = store::execute(conn, "UPDATE journal_v2_turns SET status='abandoned' WHERE id=?1",
                                 {turn_id});
    if (!status) return std::unexpected(std::move(status.error()));
  }
  auto state = store::execute(
      conn,
      "UPDATE journal_v2_capture_state SET active=0, error=COALESCE(error,'CAPTURE_ABANDONED: no "
      "trustworthy terminal snapshot') WHERE turn_id=?1",
      {turn_id});
  if (!state) return std::unexpected(std::move(state.error()));
  return {};
}

store::StoreResult<void> record_restored_file(store::Connection& conn, int64_t turn_id,
                                              std::string_view path) {
  // Restoring the same path twice for one turn fails on the (turn_id, path) primary key.
  auto row = store::execute(conn, "INSERT INTO journal_v2_restores(turn_id,path) VALUES (?1,?2)",
                            {turn_id, path});
  if (!row) return std::unexpected(std::move(row.error()));
  return {};
}

store::StoreResult<void> delete_journal_turn(store::Connection& conn, int64_t turn_id) {
  // Deletes the turn and every row keyed to it, in this order. The loop stops at the first
  // failure, and deletes already executed remain on the connection.
  for (std::string_view sql : {"DELETE FROM journal_v2_files WHERE turn_id=?1",
                               "DELETE FROM journal_v2_restores WHERE turn_id=?1",
                               "DELETE FROM journal_v2_turns WHERE id=?1",
                               "DELETE FROM journal_v2_capture_state WHERE turn_id=?1",
                               "DELETE FROM journal_v2_capture_owner WHERE turn_id=?1"}) {
    auto done = store::execute(conn, sql, {turn_id});
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

store::StoreResult<int64_t> count_open_captures(store::Connection& conn,
                                                std::string_view workspace_key) {
  auto count = store::query_one(
      conn,
      "SELECT count(*) FROM journal_v2_turns t JOIN journal_v2_capture_state c ON "
      "c.turn_id=t.id WHERE t.workspace=?1 AND c.active=1",
      {workspace_key}, [](const store::Row& row) { return store::rule::integer.read(row, 0); });
  if (!count) return std::unexpected(std::move(count.error()));
  // count(*) returns one row; value_or(0) covers the case where the helper reports no row.
  return count->value_or(0);
}

// A stored error text is returned as it stands. The two variants differ only when none is stored,
// and this one asks for a fresh turn key.
std::string capture_unavailable_fresh_key_error(const std::optional<std::string>& stored) {
  return stored ? *stored : "CAPTURE_UNAVAILABLE: use a fresh turn key";
}

std::string capture_unavailable_error(const std::optional<std::string>& stored) {
  return stored ? *stored : "CAPTURE_UNAVAILABLE";
}

store::StoreResult<WriteTransaction> WriteTransaction::begin(store::Connection& conn) {
  // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here, after the busy
  // timeout, rather than at the first write.
  auto begun = store::execute(conn, "BEGIN IMMEDIATE");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return WriteTransaction(conn);
}

// The moved-from object is left with a null connection, so only one object can roll back.
WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

WriteTransaction::~WriteTransaction() {
  // Rolls back only while the connection still reports an open transaction; a failed rollback is
  // ignored.
  if (conn_ != nullptr && conn_->in_transaction()) (void)store::execute(*conn_, "ROLLBACK");
}

store::StoreResult<void> WriteTransaction::commit() {
  auto done = store::execute(*conn_, "COMMIT");
  if (!done) {
    // A failed COMMIT can leave the transaction open, so it is rolled back here. Clearing conn_
    // keeps the destructor from acting again.
    if (conn_->in_transaction()) (void)store::execute(*conn_, "ROLLBACK");
    conn_ = nullptr;
    return std::unexpected(std::move(done.error()));
  }
  conn_ = nullptr;
  return {};
}

JournalResult<TurnWrite> begin_turn_write(JournalDb& db, std::string_view session_id,
                                          std::string_view turn_key) {
  // The db mutex is taken before BEGIN and moved into TurnWrite together with the transaction and
  // turn. On any failure here the lock is released and the transaction rolls back.
  std::unique_lock lock(db.mutex);
  auto tx = WriteTransaction::begin(db.connection);
  if (!tx) return std::unexpected(JournalError(tx.error()));
  auto turn = find_journal_turn(db, db.connection, session_id, turn_key);
  if (!turn) return std::unexpected(std::move(turn.error()));
  return TurnWrite{std::move(lock), std::move(*tx), std::move(*turn)};
}

}  // namespace vv::file_journal
