/*
 * Tests review, diff and restore called directly, without the dispatcher, on turns captured
 * through the fixture's begin and finish. Most tests start from capture_three_changes and restore
 * with an expected after hash from sha256sum of the current file, or "absent" for a deleted one.
 * They then check the file's bytes, the journal_v2_restores rows and any leftover restore
 * temporaries. Refusals are compared by their exact text.
 */
#include <fcntl.h>
#include <sys/file.h>

#include "file_journal/journal_test_support.hpp"
#include "file_journal/restore.hpp"
#include "file_journal/review.hpp"
#include "platform/unique_fd.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"

namespace vv::file_journal::testing {
namespace {

// Returned when the file on disk no longer matches the expected after hash.
constexpr std::string_view kConflict =
    "CONFLICT: file changed after this turn; your later edits were preserved. Refresh and "
    "compare manually.";

// The helpers bind ws() and clock_ and default to session "s" and turn "k1"; restore defaults to
// confirmed.
class ReviewRestoreTest : public JournalTest {
 protected:
  // A completed turn "k1" of session "s" that modifies a.txt, deletes b.txt and adds c.md.
  void capture_three_changes() {
    write_file(at("a.txt"), "alpha before\n");
    write_file(at("b.txt"), "bravo\n");
    write_file(at("same.txt"), "unchanged\n");
    ASSERT_EQ(begin("s", "k1"), std::nullopt);
    // The CRLF ending is kept byte for byte, as the diff test shows.
    write_file(at("a.txt"), "alpha after\r\n");
    fs::remove(at("b.txt"));
    write_file(at("c.md"), "# charlie\n");
    // Rewriting the same bytes is not a change, so review lists three changes and diff refuses
    // same.txt.
    write_file(at("same.txt"), "unchanged\n");  // rewritten with identical bytes
    ASSERT_EQ(finish("s", "k1"), std::nullopt);
  }

  // With no key, review picks the session's newest turn.
  JournalResult<JournalReview> review(std::optional<std::string> key = std::nullopt,
                                      std::string_view session = "s") {
    return build_journal_review(ws(), session, key, clock_);
  }
  JournalResult<JournalDiff> diff(std::string_view path, std::string_view key = "k1") {
    return build_journal_diff(ws(), "s", key, path, clock_);
  }
  JournalResult<void> restore(std::string_view path, std::string_view expected,
                              std::string_view key = "k1", bool confirmed = true) {
    return restore_journal_file(ws(), "s", key, path, expected, confirmed, clock_);
  }
  // Success maps to "" so an ASSERT_EQ failure prints the error text.
  std::string error_of(const JournalResult<void>& r) { return r ? "" : r.error().text(); }
};

TEST_F(ReviewRestoreTest, ReviewListsTheChangesWithSha256sumHashes) {
  capture_three_changes();
  auto r = review();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->turn_key, "k1");
  EXPECT_EQ(r->status, "complete");
  EXPECT_FALSE(r->capture_active);
  EXPECT_TRUE(r->warnings.empty());
  // The changes come sorted by path: a.txt, b.txt, c.md.
  ASSERT_EQ(r->changes.size(), 3u);
  const auto& a = r->changes[0];
  const auto& b = r->changes[1];
  const auto& c = r->changes[2];
  EXPECT_EQ(a.path, "a.txt");
  EXPECT_EQ(a.kind, "modified");
  EXPECT_EQ(a.after->hash, sha256sum_of(at("a.txt")));
  EXPECT_EQ(a.expected_after_hash, sha256sum_of(at("a.txt")));
  EXPECT_TRUE(a.can_restore);
  EXPECT_EQ(b.path, "b.txt");
  EXPECT_EQ(b.kind, "deleted");
  EXPECT_FALSE(b.after);
  EXPECT_EQ(b.expected_after_hash, "absent");
  EXPECT_EQ(c.path, "c.md");
  EXPECT_EQ(c.kind, "added");
  EXPECT_FALSE(c.before);
  // c.md holds the 10 bytes of "# charlie\n", the size in the reply form; its hash appears twice,
  // as the after hash and as the expected after hash.
  EXPECT_EQ(c.after->hash, sha256sum_of(at("c.md")));
  // The reply form: keys in declared order, absent states as null.
  EXPECT_EQ(vv::json::to_text(c),
            "{\"path\":\"c.md\",\"kind\":\"added\",\"before\":null,\"after\":{\"size\":10,\"hash\":"
            "\"" +
                *c.after->hash + "\",\"binary\":false,\"skipped\":null},\"expectedAfterHash\":\"" +
                *c.after->hash + "\",\"canRestore\":true,\"restored\":false}");
}

TEST_F(ReviewRestoreTest, DiffShowsTheStoredTexts) {
  capture_three_changes();
  auto a = diff("a.txt");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->kind, "text");
  EXPECT_EQ(a->before_text, "alpha before\n");
  EXPECT_EQ(a->after_text, "alpha after\r\n");
  EXPECT_FALSE(a->message);
  auto c = diff("c.md");
  ASSERT_TRUE(c);
  // An added file has an empty before text, not a missing one.
  EXPECT_EQ(c->before_text, "");
  EXPECT_EQ(c->after_text, "# charlie\n");
  auto same = diff("same.txt");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), "CHANGE_NOT_FOUND: refresh the change list");
  // "node_modules/a" is refused as an ignored path, not only because of its form.
  for (auto bad : {"../outside/x", "/etc/passwd", "node_modules/a"}) {
    auto r = diff(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("UNSAFE_PATH")) << bad;
  }
}

TEST_F(ReviewRestoreTest, RestoreBringsTheFileBackAtomicallyAndOnlyOnce) {
  capture_three_changes();
  // The file is made read-only; the restore still succeeds and the file keeps that mode.
  fs::permissions(at("a.txt"), fs::perms::owner_read | fs::perms::group_read);
  auto expected = sha256sum_of(at("a.txt"));
  ASSERT_EQ(error_of(restore("a.txt", expected)), "");
  EXPECT_EQ(read_file(at("a.txt")), "alpha before\n");
  EXPECT_EQ(fs::status(at("a.txt")).permissions(), fs::perms::owner_read | fs::perms::group_read);
  // No restore temporaries are left in the workspace.
  EXPECT_TRUE(restore_leftovers(ws_).empty());
  EXPECT_EQ(query_text("SELECT count(*) FROM journal_v2_restores WHERE path='a.txt'"), "1");
  EXPECT_EQ(error_of(restore("a.txt", expected)), "ALREADY_RESTORED: refresh the change list");
  auto r = review();
  ASSERT_TRUE(r);
  // After one restore the review marks the change restored and no longer restorable.
  EXPECT_TRUE(r->changes[0].restored);
  EXPECT_FALSE(r->changes[0].can_restore);
}

TEST_F(ReviewRestoreTest, ConflictingEditIsPreserved) {
  capture_three_changes();
  auto expected = sha256sum_of(at("a.txt"));
  // Simulates a later user edit; the restore must refuse and leave those bytes and the journal
  // unchanged.
  write_file(at("a.txt"), "my own later edit\n");
  EXPECT_EQ(error_of(restore("a.txt", expected)), kConflict);
  EXPECT_EQ(read_file(at("a.txt")), "my own later edit\n");
  EXPECT_TRUE(restore_leftovers(ws_).empty());
  EXPECT_EQ(query_text("SELECT count(*) FROM journal_v2_restores"), "0");
}

// A restore killed after it put the file back but before it recorded that, or a file the user
// put back by hand: the next restore finds the wanted state and only records it.
TEST_F(ReviewRestoreTest, AFileAlreadyInItsWantedStateCountsAsRestored) {
  capture_three_changes();
  // One case per kind of change; wanted is the state before the turn, with none for a file that
  // did not exist.
  struct Case {
    std::string path;
    std::string expected;
    std::optional<std::string> wanted;  // the bytes before the turn; none: absent
  } cases[] = {
      {"a.txt", sha256sum_of(at("a.txt")), "alpha before\n"},
      {"b.txt", "absent", "bravo\n"},
      {"c.md", sha256sum_of(at("c.md")), std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(error_of(restore(c.path, c.expected)), "") << c.path;
    // As if the process had died right before the record.
    ASSERT_TRUE(store::execute(open()->connection, "DELETE FROM journal_v2_restores"));
    // The second restore finds the wanted state, records it without a conflict, and leaves the
    // file as wanted.
    EXPECT_EQ(error_of(restore(c.path, c.expected)), "") << c.path;
    EXPECT_EQ(fs::exists(at(c.path)), c.wanted.has_value()) << c.path;
    if (c.wanted) {
      EXPECT_EQ(read_file(at(c.path)), *c.wanted);
    }
    EXPECT_EQ(query_text("SELECT count(*) FROM journal_v2_restores"), "1") << c.path;
    // The recorded restore now blocks a third attempt.
    EXPECT_EQ(error_of(restore(c.path, c.expected)), "ALREADY_RESTORED: refresh the change list");
  }
  EXPECT_TRUE(restore_leftovers(ws_).empty());
}

TEST_F(ReviewRestoreTest, DeletedFileIsRecreatedAndAddedFileRemoved) {
  capture_three_changes();
  // The deleted file comes back with its before bytes.
  ASSERT_EQ(error_of(restore("b.txt", "absent")), "");
  EXPECT_EQ(read_file(at("b.txt")), "bravo\n");
  // The added file is removed, since it did not exist before the turn.
  ASSERT_EQ(error_of(restore("c.md", sha256sum_of(at("c.md")))), "");
  EXPECT_FALSE(fs::exists(at("c.md")));
  EXPECT_TRUE(restore_leftovers(ws_).empty());
}

TEST_F(ReviewRestoreTest, RefusalsLeaveEverythingAsItWas) {
  capture_three_changes();
  auto a_hash = sha256sum_of(at("a.txt"));
  // "0000" matches nothing. b.txt is given a.txt's hash while its own expected after hash is
  // "absent", which is also stale.
  EXPECT_EQ(error_of(restore("a.txt", "0000")), "STALE_REVIEW: refresh and review the file again");
  EXPECT_EQ(error_of(restore("b.txt", a_hash)), "STALE_REVIEW: refresh and review the file again");
  // same.txt exists in both snapshots but is not a change.
  EXPECT_EQ(error_of(restore("same.txt", "absent")), "CHANGE_NOT_FOUND: refresh the change list");
  EXPECT_EQ(error_of(restore("a.txt", a_hash, "nope")),
            "TURN_NOT_FOUND: no baseline for this session, turn and workspace");
  // A turn key of one space is refused as invalid before any lookup.
  EXPECT_EQ(error_of(restore("a.txt", a_hash, " ")),
            "INVALID_KEY: nonempty session/turn keys (max 256 bytes) required");
  for (auto bad : {"../outside/a.txt", "/etc/passwd", "a/../a.txt"}) {
    EXPECT_TRUE(error_of(restore(bad, a_hash)).starts_with("UNSAFE_PATH")) << bad;
  }
  // c.md is now gone from disk, but "absent" differs from the after hash of c.md in the review, so
  // the restore answers STALE_REVIEW. The argument is checked against the journal, not the disk.
  fs::remove(at("c.md"));  // the user already removed the added file
  EXPECT_EQ(error_of(restore("c.md", "absent")), "STALE_REVIEW: refresh and review the file again");
  // After all the refusals a.txt still holds its after bytes.
  EXPECT_EQ(read_file(at("a.txt")), "alpha after\r\n");
}

TEST_F(ReviewRestoreTest, UnconfirmedRestoreTouchesNothingNotEvenTheJournal) {
  write_file(at("a.txt"), "x");
  // Confirmation is checked first, so the bad path and the missing turn never come into play, and
  // no journal folder is created.
  auto r = restore("../../etc/passwd", "absent", "k1", false);
  EXPECT_EQ(error_of(r), "CONFIRMATION_REQUIRED: explicitly confirm this single-file restore");
  EXPECT_FALSE(fs::exists(at(".ondrelle")));
}

TEST_F(ReviewRestoreTest, LockedDestinationIsBusy) {
  capture_three_changes();
  platform::UniqueFd holder(::open(at("a.txt").c_str(), O_RDONLY));
  // An exclusive flock held on the file makes the restore refuse with FILE_BUSY and leave the
  // bytes alone.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  EXPECT_EQ(error_of(restore("a.txt", sha256sum_of(at("a.txt")))),
            "FILE_BUSY: close the file and retry");
  EXPECT_EQ(read_file(at("a.txt")), "alpha after\r\n");
}

TEST_F(ReviewRestoreTest, LinkedDestinationIsRefused) {
  capture_three_changes();
  auto expected = sha256sum_of(at("a.txt"));
  fs::rename(at("a.txt"), outside_ / "a.txt");
  // With a symlink at the destination the refusal is the link error; with a hard link it is
  // UNSUPPORTED. Either way the outside file keeps its bytes.
  fs::create_symlink(outside_ / "a.txt", at("a.txt"));
  EXPECT_EQ(error_of(restore("a.txt", expected)),
            "UNSAFE_PATH: symbolic links/reparse points are not supported");
  fs::remove(at("a.txt"));
  fs::create_hard_link(outside_ / "a.txt", at("a.txt"));
  EXPECT_EQ(error_of(restore("a.txt", expected)),
            "UNSUPPORTED: destination is linked, special or oversized");
  EXPECT_EQ(read_file(outside_ / "a.txt"), "alpha after\r\n");
}

TEST_F(ReviewRestoreTest, MissingParentAndCorruptSnapshotAreRefused) {
  // dir/x.txt is removed with its parent, so the restore would have to recreate a folder; it
  // refuses instead and makes no folder.
  write_file(at("dir/x.txt"), "x before");
  write_file(at("y.txt"), "y before");
  ASSERT_EQ(begin("s", "k1"), std::nullopt);
  fs::remove_all(at("dir"));
  write_file(at("y.txt"), "y after");
  ASSERT_EQ(finish("s", "k1"), std::nullopt);
  EXPECT_EQ(error_of(restore("dir/x.txt", "absent")),
            "PARENT_MISSING: recreate the original parent directory, refresh and retry");
  EXPECT_FALSE(fs::exists(at("dir")));
  {
    auto db = open();
    // The stored before content of y.txt is overwritten with a single zero byte; the restore
    // detects this and leaves y.txt as it is.
    ASSERT_TRUE(store::execute(db->connection,
                               "UPDATE journal_v2_files SET content=X'00' WHERE path='y.txt' AND "
                               "phase='before'"));
  }
  EXPECT_EQ(error_of(restore("y.txt", sha256sum_of(at("y.txt")))),
            "SNAPSHOT_CORRUPT: restore disabled");
  EXPECT_EQ(read_file(at("y.txt")), "y after");
}

TEST_F(ReviewRestoreTest, OpenCapturesBlockRestoresAndPendingTurnsCannotBeRestored) {
  capture_three_changes();
  auto expected = sha256sum_of(at("a.txt"));
  // While k2 is still capturing, a restore of k1 is blocked, and k2 itself cannot be restored or
  // diffed.
  ASSERT_EQ(begin("s", "k2"), std::nullopt);
  EXPECT_EQ(error_of(restore("a.txt", expected)),
            "CAPTURE_BUSY: wait for workspace execution to finish before restoring");
  EXPECT_EQ(error_of(restore("a.txt", expected, "k2")),
            "CAPTURE_PENDING: cannot restore an active turn");
  auto pending = review("k2");
  ASSERT_TRUE(pending);
  // The pending turn is reviewable but has no changes and carries the single warning.
  EXPECT_EQ(pending->status, "capturing");
  EXPECT_TRUE(pending->capture_active);
  EXPECT_TRUE(pending->changes.empty());
  EXPECT_EQ(pending->warnings,
            std::vector<std::string>{"After snapshot pending or failed. Finish/retry capture after "
                                     "the runtime has stopped; restore is disabled."});
  auto d = diff("a.txt", "k2");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "CAPTURE_PENDING: the turn has not finished");
}

TEST_F(ReviewRestoreTest, EmptyReviewAndTheNewestTwentyTurns) {
  auto empty = review();
  ASSERT_TRUE(empty);
  // With no turns, review answers status "empty" with a null key and empty lists.
  EXPECT_EQ(vv::json::to_text(*empty),
            "{\"turnKey\":null,\"status\":\"empty\",\"captureError\":null,\"captureActive\":false,"
            "\"turns\":[],\"changes\":[],\"warnings\":[]}");
  // 21 turns with no file changes are still recorded as turns.
  for (int i = 1; i <= 21; ++i) {
    std::string key = std::string("k").append(std::to_string(i));
    ASSERT_EQ(begin("s", key), std::nullopt);
    ASSERT_EQ(finish("s", key), std::nullopt);
  }
  auto r = review();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->turn_key, "k21");
  // Only the newest 20 are listed, newest first: k21 down to k2, leaving out k1.
  ASSERT_EQ(r->turns.size(), 20u);
  EXPECT_EQ(r->turns.front().turn_key, "k21");
  EXPECT_EQ(r->turns.back().turn_key, "k2");
  // Another session cannot see k21, even in the same workspace.
  auto other = review("k21", "other-session");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "TURN_NOT_FOUND: no baseline for this session, turn and workspace");
  auto blank = review(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(),
            "INVALID_KEY: nonempty session/turn keys (max 256 bytes) required");
}

TEST_F(ReviewRestoreTest, SkippedAndBinaryFilesCannotBeRestoredOrShown) {
  write_file(at("big.bin"), std::string(kMaxFileContent + 1, 'a'));
  write_file(at("bin.dat"), "text");
  // big.bin and untouched-big.bin exceed kMaxFileContent in both snapshots, which makes the 4
  // skipped entries in the warning. untouched-big.bin is unchanged, so it is counted without being
  // listed.
  write_file(at("untouched-big.bin"), std::string(kMaxFileContent + 5, 'b'));
  ASSERT_EQ(begin("s", "k1"), std::nullopt);
  write_file(at("big.bin"), std::string(kMaxFileContent + 2, 'a'));
  // The embedded NUL, kept by the explicit length of 5, makes the after content binary.
  write_file(at("bin.dat"), std::string("te\0xt", 5));
  ASSERT_EQ(finish("s", "k1"), std::nullopt);
  auto r = review();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->changes.size(), 2u);
  EXPECT_FALSE(r->changes[0].can_restore);  // big.bin
  // bin.dat is binary, yet its change can still be restored.
  EXPECT_TRUE(r->changes[1].can_restore);   // bin.dat
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0],
            "4 snapshot entries were skipped (large, linked or special files); they cannot be "
            "restored.");
  auto big = diff("big.bin");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind, "unavailable");
  EXPECT_EQ(big->message, "File snapshot was skipped; no safe diff or restore is available.");
  // Even with "absent" as the expected hash, the refusal is UNSUPPORTED rather than STALE_REVIEW.
  EXPECT_EQ(error_of(restore("big.bin", "absent")),
            "UNSUPPORTED: skipped files cannot be restored");
  auto bin = diff("bin.dat");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, "binary");
  EXPECT_FALSE(bin->before_text);
  EXPECT_FALSE(bin->after_text);
}

TEST_F(ReviewRestoreTest, DiffDisplayLimits) {
  struct Case {
    std::string after;
    std::string kind;
  };
  // The display limits sit at 131072 bytes and at 4000 newlines; one more of either gives
  // "too_large".
  const std::vector<Case> cases = {
      {std::string(131072, 'x'), "text"},
      {std::string(131073, 'x'), "too_large"},
      {std::string(4000, '\n'), "text"},
      {std::string(4001, '\n'), "too_large"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new key per case (d1 to d4) gives each case its own turn, starting from "start".
    std::string key = std::string("d").append(std::to_string(++n));
    write_file(at("f.txt"), "start");
    ASSERT_EQ(begin("s", key), std::nullopt);
    write_file(at("f.txt"), c.after);
    ASSERT_EQ(finish("s", key), std::nullopt);
    auto d = diff("f.txt", key);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->kind, c.kind) << c.after.size();
    // Only cases shown as text have their after text compared.
    if (c.kind == "text") {
      EXPECT_EQ(d->after_text, c.after);
    }
  }
}

}  // namespace
}  // namespace vv::file_journal::testing
