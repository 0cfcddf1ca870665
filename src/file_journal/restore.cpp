/*
 * Restores one file of a completed turn to its state before the turn, then records that restore in
 * the journal. restore_journal_file checks for confirmation, opens the journal and passes control
 * to restore_in. restore_in holds the turn's write transaction while it re-checks the turn, the
 * hash from the review and the file on disk. It then either records a file that is already in its
 * before state, or writes the snapshot to a temporary file next to the destination. Publisher
 * moves the original aside, puts the new content in place, checks the moved original twice and
 * rolls back on a mismatch; the record and commit come only after that.
 */
#include "file_journal/restore.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "file_journal/journal_db.hpp"
#include "file_journal/path_safety.hpp"
#include "file_journal/review.hpp"
#include "file_journal/snapshot.hpp"
#include "platform/fd_io.hpp"
#include "store/query.hpp"
#include "util/uuid.hpp"

namespace vv::file_journal {
namespace fs = std::filesystem;

namespace {

// Takes the same string slot as a content hash and means no file exists there. destination_state
// returns it, and Publisher::run chooses link-only publication when it sees it.
constexpr std::string_view kAbsent = "absent";
// Shared by every check that finds the destination no longer holding the reviewed after state.
constexpr std::string_view kConflictText =
    "CONFLICT: file changed after this turn; your later edits were preserved. Refresh and "
    "compare manually.";
// Returned when a hard link into the destination's name fails. That covers a name that exists
// again and a filesystem that refuses the link.
constexpr std::string_view kRecreatedText =
    "CONFLICT: destination was recreated or atomic publication is unsupported";

// Keeps every temporary in the destination's own folder, because rename and link work only within
// one filesystem. The random UUID makes a name clash unlikely, and the O_EXCL open or
// RENAME_NOREPLACE refuses one anyway.
fs::path temp_beside(const fs::path& destination) {
  return destination.parent_path() / (std::string(kRestoreTempPrefix) + new_uuid_v4());
}

// Flushes the folder's entries so that the renames, links and unlinks just made survive a crash.
// An open or fsync failure is ignored, because publication has already succeeded or failed by
// then.
void sync_folder(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// The state's hash when it is a plain, unskipped file; the capture's own failure otherwise.
JournalResult<std::optional<std::string>> plain_hash(const fs::path& path) {
  auto state = capture_file_state(path);
  if (!state) return std::unexpected(std::move(state.error()));
  // An empty optional rather than an error: backup_matches and roll_back both treat a skipped file
  // as matching no hash.
  if (state->skipped) return std::optional<std::string>();
  return state->hash;
}

// Publishes one restore on disk. d_ is the destination and t_ is the file holding the new content,
// empty when the restore removes an added file. e_ is the state the destination must hold
// beforehand, and k_ is the name the original moves to. One instance serves a single run(),
// because replace() leaves swapped_ and k_ set for roll_back and backup_at.
class Publisher {
 public:
  Publisher(fs::path destination, std::optional<fs::path> content, std::string_view expected,
            std::optional<std::string> content_hash)
      : d_(std::move(destination)),
        t_(std::move(content)),
        e_(expected),
        t_hash_(std::move(content_hash)) {}

  JournalResult<void> run() {
    // An expected state of absent means the turn deleted the file, so nothing is moved aside and
    // the content is only linked in. The folder is synced whether or not publication succeeded.
    auto done = e_ == kAbsent ? publish_new() : replace();
    sync_folder(d_.parent_path());
    return done;
  }

 private:
  // The destination must not exist: the new content appears under its name in one step.
  JournalResult<void> publish_new() {
    // link fails if any file has taken the name since the last check, so a file created in the
    // meantime is never overwritten. t_ is always set here, because a file absent both before and
    // after the turn is not a change.
    if (::link(t_->c_str(), d_.c_str()) != 0)
      return journal_fail(JournalErrorCode::kConflict, std::string(kRecreatedText));
    return {};
  }

  JournalResult<void> replace() {
    // There are two routes. If the filesystem supports it, the files are exchanged. Otherwise the
    // original is moved aside and the content linked in, which leaves the name empty for a moment.
    k_ = temp_beside(d_);
    if (t_) {
      // One atomic swap: the destination holds the old or the new bytes at every moment.
      if (::renameat2(AT_FDCWD, t_->c_str(), AT_FDCWD, d_.c_str(), RENAME_EXCHANGE) == 0) {
        swapped_ = true;
        // The original now waits under the temporary's name; give it the backup's.
        if (::renameat2(AT_FDCWD, t_->c_str(), AT_FDCWD, k_.c_str(), RENAME_NOREPLACE) != 0) {
          // The rename failed, so the backup keeps the temporary's name. backup_at reports this so
          // that the caller does not delete it.
          k_ = *t_;
        }
      } else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return journal_fail(JournalErrorCode::kConflict,
                            "CONFLICT: destination changed before restore");
      }
    }
    // This route is taken when there is no content (removing an added file) or when the exchange
    // is unsupported. The name stays empty until the link below.
    if (!swapped_ &&
        ::renameat2(AT_FDCWD, d_.c_str(), AT_FDCWD, k_.c_str(), RENAME_NOREPLACE) != 0) {
      return journal_fail(JournalErrorCode::kConflict,
                          "CONFLICT: destination changed before restore");
    }
    // The moved file must still hash to e_. A file replaced between the last check and the move is
    // caught here and put back.
    if (auto ok = backup_matches("CONFLICT: file changed immediately before restore"); !ok) {
      return roll_back(std::move(ok.error()));
    }
    // On the route without an exchange, this link is where the content appears, and it refuses a
    // file recreated under the name while the name was empty.
    if (t_ && !swapped_ && ::link(t_->c_str(), d_.c_str()) != 0) {
      return roll_back(JournalError(JournalErrorCode::kConflict, std::string(kRecreatedText)));
    }
    // Checked a second time because a writer that still has the original open can change it after
    // the move.
    if (auto ok = backup_matches("CONFLICT: original file was edited while restore was publishing");
        !ok) {
      return roll_back(std::move(ok.error()));
    }
    // Reached only after both checks, so the backup deleted here is known to be the reviewed after
    // state. If the unlink fails, the destination stays restored and the error names the leftover
    // path.
    if (::unlink(k_.c_str()) != 0) {
      return journal_fail("Restored destination, but backup cleanup failed: " + k_.string());
    }
    return {};
  }

  // Compares the backup's plain hash with e_. A skipped backup fails as a conflict; a backup that
  // cannot be read fails with the capture's own error.
  JournalResult<void> backup_matches(std::string_view conflict) {
    auto hash = plain_hash(k_);
    if (!hash) return std::unexpected(std::move(hash.error()));
    if (!*hash || **hash != e_)
      return journal_fail(JournalErrorCode::kConflict, std::string(conflict));
    return {};
  }

  // Puts the original back under the destination's name, never over a file someone else
  // created there; otherwise the backup stays and is named.
  JournalResult<void> roll_back(JournalError e) {
    bool back = false;
    if (swapped_) {
      // The destination holds our new content unless someone replaced it meanwhile.
      auto current = plain_hash(d_);
      // The exchange back runs only while the destination still hashes to the written content. For
      // example, if another process replaced the file after the swap, the hashes differ and the
      // original stays at k_.
      back = current && *current && t_hash_ && **current == *t_hash_ &&
             ::renameat2(AT_FDCWD, k_.c_str(), AT_FDCWD, d_.c_str(), RENAME_EXCHANGE) == 0;
    } else {
      // link succeeds only while the name is free, so whatever now sits at the destination stays,
      // and the backup is kept and named instead.
      back = ::link(k_.c_str(), d_.c_str()) == 0;
    }
    if (!back) {
      return journal_fail(e.text() + "; original file preserved at " + k_.string() +
                          ". A new destination was not overwritten; compare both files manually.");
    }
    (void)::unlink(k_.c_str());
    // The original error is returned, so a successful rollback still reports the conflict.
    return std::unexpected(std::move(e));
  }

  fs::path d_;
  std::optional<fs::path> t_;
  std::string e_;
  std::optional<std::string> t_hash_;
  fs::path k_;
  bool swapped_ = false;

 public:
  // True when a kept backup sits under the new-content file's own name, which must then stay.
  bool backup_at(const fs::path& path) const { return swapped_ && k_ == path; }
};

// Creates t, fills it with the snapshot bytes, copies the destination's permission bits, syncs it,
// re-checks the destination and publishes. keep_temp is set when the backup of the original ended
// up under t's name.
JournalResult<void> write_restore_temp(const fs::path& t, const std::vector<std::uint8_t>& content,
                                       const std::string& content_hash,
                                       const platform::UniqueFd& destination_lock,
                                       const fs::path& workspace, std::string_view path,
                                       std::string_view expected, const fs::path& d,
                                       bool& keep_temp) {
  // O_EXCL and O_NOFOLLOW refuse an existing name or a link at t, so the bytes always go into a
  // newly created file.
  platform::UniqueFd fd(
      ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return journal_fail(os_error_text(errno));
  if (int error = platform::write_fd_all(
          fd.get(),
          std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
      error != 0) {
    return journal_fail(os_error_text(error));
  }
  // An empty lock means the destination was absent, so the new file keeps the mode built from 0666
  // and the process umask.
  if (destination_lock) {
    // The file's permission bits carry over; its times stay the new file's own.
    struct stat st {};
    if (::fstat(destination_lock.get(), &st) != 0 || ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
      return journal_fail(os_error_text(errno));
    }
  }
  // Synced before publication so that the destination name never points at content a crash could
  // lose.
  if (::fsync(fd.get()) != 0) return journal_fail(os_error_text(errno));
  // The third comparison with expected, made after the write, shortens the gap before the file is
  // moved into place.
  if (auto ok = check_restore_destination(workspace, path, expected); !ok) return ok;
  Publisher publisher(d, t, expected, content_hash);
  auto published = publisher.run();
  if (publisher.backup_at(t)) keep_temp = true;
  return published;
}

// Records the restore of the file and commits the journal's write transaction.
JournalResult<void> record_restore(store::Connection& conn, WriteTransaction& tx,
                                   std::int64_t turn_id, std::string_view path) {
  // A failed record returns before the commit, so nothing is recorded even though the file on disk
  // may already be restored.
  auto row = record_restored_file(conn, turn_id, path);
  if (!row) return std::unexpected(JournalError(row.error()));
  // If the commit fails after a successful publication, the restore stays on disk. The next
  // attempt then finds the before state and only records it.
  if (auto committed = tx.commit(); !committed) {
    return journal_fail("File restored, but journal update failed. Refresh before retrying.");
  }
  return {};
}

JournalResult<void> restore_in(JournalDb& db, std::string_view session_id,
                               std::string_view turn_key, std::string_view path,
                               std::string_view expected_after_hash_text) {
  // The write transaction opened here stays open through every check below, and only
  // record_restore commits it. Any early return leaves it uncommitted.
  auto write = begin_turn_write(db, session_id, turn_key);
  if (!write) return std::unexpected(std::move(write.error()));
  auto& conn = db.connection;
  auto& tx = write->tx;
  const auto& turn = write->turn;
  if (turn.status != "complete")
    return journal_fail(JournalErrorCode::kCapturePending,
                        "CAPTURE_PENDING: cannot restore an active turn");
  // Refused while any capture of the workspace is open, so that no capture runs while the file is
  // being moved.
  auto open = count_open_captures(conn, db.workspace_key);
  if (!open) return std::unexpected(JournalError(open.error()));
  if (*open > 0) {
    return journal_fail(JournalErrorCode::kCaptureBusy,
                        "CAPTURE_BUSY: wait for workspace execution to finish before restoring");
  }
  // Fails with CHANGE_NOT_FOUND when the path has no pair of differing states in this turn.
  auto pair = load_changed_file(conn, turn.id, path);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto& [before, after] = *pair;
  if ((before && before->skipped) || (after && after->skipped)) {
    return journal_fail(JournalErrorCode::kUnsupported,
                        "UNSUPPORTED: skipped files cannot be restored");
  }
  auto restored = is_restored(conn, turn.id, path);
  if (!restored) return std::unexpected(std::move(restored.error()));
  if (*restored)
    return journal_fail(JournalErrorCode::kAlreadyRestored,
                        "ALREADY_RESTORED: refresh the change list");
  // The caller passes the after hash it was shown. Any difference means the change list it
  // reviewed is out of date.
  std::string expected = expected_after_hash(after);
  if (expected != expected_after_hash_text) {
    return journal_fail(JournalErrorCode::kStaleReview,
                        "STALE_REVIEW: refresh and review the file again");
  }
  auto d = resolve_workspace_path(db.workspace, path);
  if (!d) return std::unexpected(std::move(d.error()));
  // A restore cut off after publishing and before its record (a crash, a kill) left the file
  // as wanted: it counts as restored, as does a file the user already put back.
  auto current = destination_state(db.workspace, path);
  if (!current) return std::unexpected(std::move(current.error()));
  // A before state with no hash gives an empty wanted, which turns off the shortcut below. For
  // example, a file added by the turn has wanted equal to absent, so if it is already gone the
  // restore is only recorded.
  const std::optional<std::string> wanted =
      before ? before->hash : std::optional<std::string>(kAbsent);
  if (wanted && *current == *wanted) return record_restore(conn, tx, turn.id, path);
  if (*current != expected)
    return journal_fail(JournalErrorCode::kConflict, std::string(kConflictText));

  // Holds the shared lock until restore_in returns. The nonblocking request fails while another
  // process holds an exclusive flock on the file.
  platform::UniqueFd destination_lock;
  struct stat st {};
  // lstat is used so that a link at the destination is not followed. ENOENT leaves the lock empty,
  // and any other error fails.
  if (::lstat(d->c_str(), &st) == 0) {
    auto handle = open_regular_file(*d);
    if (!handle) return std::unexpected(std::move(handle.error()));
    if (::flock(handle->get(), LOCK_SH | LOCK_NB) != 0) {
      return journal_fail(JournalErrorCode::kFileBusy, "FILE_BUSY: close the file and retry");
    }
    destination_lock = std::move(*handle);
  } else if (errno != ENOENT) {
    return journal_fail(os_error_text(errno));
  }
  // The second comparison with expected, made while the lock is held.
  if (auto ok = check_restore_destination(db.workspace, path, expected); !ok) return ok;

  // The turn added this file, so restoring it means removing it. Publisher, given no content,
  // moves the file aside, checks it and deletes it.
  if (!before) {
    if (auto ok = check_restore_destination(db.workspace, path, expected); !ok) return ok;
    if (auto ok = Publisher(*d, std::nullopt, expected, std::nullopt).run(); !ok) return ok;
  } else {
    const auto& b = *before;
    if (!b.content)
      return journal_fail(JournalErrorCode::kSnapshotMissing, "SNAPSHOT_MISSING: restore disabled");
    // The stored bytes are hashed again so that a damaged snapshot is never written out.
    std::string hash = content_hash_hex(*b.content);
    if (!b.hash || hash != *b.hash)
      return journal_fail(JournalErrorCode::kSnapshotCorrupt, "SNAPSHOT_CORRUPT: restore disabled");
    fs::path parent = d->parent_path();
    struct stat pst {};
    // The parent folder is not recreated; a missing folder is reported instead.
    if (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
      return journal_fail(
          JournalErrorCode::kParentMissing,
          "PARENT_MISSING: recreate the original parent directory, refresh and retry");
    }
    fs::path t = temp_beside(*d);
    bool keep_temp = false;
    auto written = write_restore_temp(t, *b.content, hash, destination_lock, db.workspace, path,
                                      expected, *d, keep_temp);
    // On success, t is either a second link to the destination or already renamed away, so
    // unlinking it only drops an extra name.
    if (!keep_temp) (void)::unlink(t.c_str());
    if (!written) return written;
  }
  return record_restore(conn, tx, turn.id, path);
}

}  // namespace

JournalResult<std::string> destination_state(const fs::path& workspace, std::string_view path) {
  auto d = resolve_workspace_path(workspace, path);
  if (!d) return std::unexpected(std::move(d.error()));
  struct stat st {};
  if (::lstat(d->c_str(), &st) != 0) {
    // Any lstat error other than ENOENT, such as a permission failure, fails instead of counting
    // as absent.
    if (errno != ENOENT) return journal_fail(os_error_text(errno));
    return std::string(kAbsent);
  }
  auto state = capture_file_state(*d);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->skipped) {
    return journal_fail(JournalErrorCode::kUnsupported,
                        "UNSUPPORTED: destination is linked, special or oversized");
  }
  return *state->hash;
}

JournalResult<void> check_restore_destination(const fs::path& workspace, std::string_view path,
                                              std::string_view expected) {
  auto current = destination_state(workspace, path);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current != expected)
    return journal_fail(JournalErrorCode::kConflict, std::string(kConflictText));
  return {};
}

JournalResult<void> restore_journal_file(std::string_view workspace, std::string_view session_id,
                                         std::string_view turn_key, std::string_view path,
                                         std::string_view expected_after_hash_text, bool confirmed,
                                         const platform::Clock& clock) {
  // Checked before the journal is opened: an unconfirmed restore creates nothing at all.
  if (!confirmed)
    return journal_fail(JournalErrorCode::kConfirmationRequired,
                        "CONFIRMATION_REQUIRED: explicitly confirm this single-file restore");
  // The journal is opened before the path is validated, so a malformed path still opens the
  // journal but is rejected before any turn is read.
  auto db = open_journal_db(workspace, clock);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto valid = validate_journal_path(path); !valid) return valid;
  return restore_in(**db, session_id, turn_key, path, expected_after_hash_text);
}

}  // namespace vv::file_journal
