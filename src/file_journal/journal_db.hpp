// The journal of one workspace: its own SQLite file ".ondrelle/journal.db", opened afresh by
// every journal operation and closed when that operation ends.
//
// `open_journal_db` resolves the workspace, refuses a linked or special journal path, creates
// the private ".ondrelle" folder, opens the file (the default rollback journal, a 5000 ms busy
// timeout) and runs the schema batch, which only adds what is missing. It then closes the
// captures whose process is gone or that are older than any turn runs (`platform::Clock`), so
// that a runtime that died cannot block later captures and restores for ever.
//
// A JournalDb is owned by the operation that opened it; its connection sits behind a mutex
// that every user takes first. Several operations, in this or other processes, may hold the
// same journal open: SQLite's file lock orders them, and write sequences start with
// "BEGIN IMMEDIATE". Store functions here take the locked connection and never wait beyond
// the busy timeout. Every write of the journal's tables is one of the store functions below.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "file_journal/file_journal_error.hpp"
#include "file_journal/snapshot.hpp"
#include "store/sqlite.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::file_journal {

// A capture still open after this long belongs to no turn that can still run.
inline constexpr std::chrono::hours kCaptureMaxAge{24};

// The reason stored for a capture closed because its process is gone or it outlived any turn.
inline constexpr std::string_view kStaleCaptureText =
    "runtime process shut down without a matching terminal";

struct JournalDb {
  std::filesystem::path workspace;  // canonical workspace folder
  std::filesystem::path path;       // canonical journal file
  std::string workspace_key;        // the workspace as UTF-8 text, the key of its turn rows
  std::mutex mutex;
  store::Connection connection;

  JournalDb(std::filesystem::path ws, std::filesystem::path db, store::Connection conn);
};

struct JournalTurn {
  int64_t id = 0;
  std::string status;
};

struct CaptureState {
  bool active = false;
  std::optional<std::string> error;
};

// Opens (creating when missing) and migrates the journal of a workspace; see the header note.
JournalResult<std::unique_ptr<JournalDb>> open_journal_db(std::string_view workspace,
                                                          const platform::Clock& clock);

// Both keys non-blank and at most 256 bytes, else the INVALID_KEY text.
JournalResult<void> validate_journal_keys(std::string_view session_id, std::string_view turn_key);

store::StoreResult<std::optional<JournalTurn>> select_journal_turn(store::Connection& conn,
                                                                   std::string_view workspace_key,
                                                                   std::string_view session_id,
                                                                   std::string_view turn_key);

// The turn of the key pair in this workspace, or the INVALID_KEY / TURN_NOT_FOUND text.
JournalResult<JournalTurn> find_journal_turn(const JournalDb& db, store::Connection& conn,
                                             std::string_view session_id,
                                             std::string_view turn_key);

// A missing row is an error.
JournalResult<CaptureState> read_capture_state(store::Connection& conn, int64_t turn_id);

// Status 'unavailable'; the capture state's active flag and error set as given.
store::StoreResult<void> mark_capture_unavailable(store::Connection& conn, int64_t turn_id,
                                                  std::string_view error, bool active);

// Records which process opened a capture, and when, for the stale-capture sweep.
store::StoreResult<void> record_capture_owner(store::Connection& conn, int64_t turn_id,
                                              const platform::Clock& clock);

// A new turn of the key pair, its capture open; returns its id.
store::StoreResult<int64_t> insert_capturing_turn(store::Connection& conn,
                                                  std::string_view workspace_key,
                                                  std::string_view session_id,
                                                  std::string_view turn_key);

// One journal_v2_files row per entry, in map order, the statement prepared once; runs inside
// the caller's transaction and returns the first failure.
store::StoreResult<void> insert_journal_files(store::Connection& conn, int64_t turn_id,
                                              std::string_view phase,
                                              const WorkspaceSnapshot& snapshot);

// Every open capture of the workspace becomes 'unavailable', keeping an earlier error or
// taking `error`.
store::StoreResult<void> mark_open_captures_unavailable(store::Connection& conn,
                                                        std::string_view workspace_key,
                                                        std::string_view error);

// Status 'complete' and the capture closed.
store::StoreResult<void> complete_capture(store::Connection& conn, int64_t turn_id);

// The capture closed; the turn's status stays.
store::StoreResult<void> close_capture(store::Connection& conn, int64_t turn_id);

// The capture closed with the abandon error unless an earlier one stands; with `mark_turn`
// the turn's status becomes 'abandoned' first.
store::StoreResult<void> abandon_capture(store::Connection& conn, int64_t turn_id, bool mark_turn);

// Records that a file of the turn was restored.
store::StoreResult<void> record_restored_file(store::Connection& conn, int64_t turn_id,
                                              std::string_view path);

// Removes a closed turn and everything kept for it.
store::StoreResult<void> delete_journal_turn(store::Connection& conn, int64_t turn_id);

// Count of the workspace's captures that are still open.
store::StoreResult<int64_t> count_open_captures(store::Connection& conn,
                                                std::string_view workspace_key);

std::string capture_unavailable_fresh_key_error(const std::optional<std::string>& stored);
std::string capture_unavailable_error(const std::optional<std::string>& stored);

// A write sequence: "BEGIN IMMEDIATE" at construction; rolled back when dropped uncommitted.
class [[nodiscard]] WriteTransaction {
 public:
  static store::StoreResult<WriteTransaction> begin(store::Connection& conn);
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();
  store::StoreResult<void> commit();

 private:
  explicit WriteTransaction(store::Connection& conn) : conn_(&conn) {}
  store::Connection* conn_;
};

// One write sequence on one turn: the connection locked, "BEGIN IMMEDIATE" taken and the
// turn of the key pair found. Dropping it rolls back (unless committed), then unlocks.
struct TurnWrite {
  std::unique_lock<std::mutex> lock;
  WriteTransaction tx;
  JournalTurn turn;
};
JournalResult<TurnWrite> begin_turn_write(JournalDb& db, std::string_view session_id,
                                          std::string_view turn_key);

}  // namespace vv::file_journal
