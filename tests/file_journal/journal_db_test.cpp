/*
 * Tests for opening the per-workspace journal database. They check that missing, non-directory and
 * linked paths are refused, that the expected schema and owner-only permissions are created, and
 * that a journal is keyed by the resolved workspace. Key validation, turn lookup, and the closing
 * of captures left open by a dead process or by age are covered too. Every test uses JournalTest's
 * ws_ and manual clock_. Because query_text and begin each reopen the journal, the repairs checked
 * here happen as a side effect of opening.
 */
#include "file_journal/journal_db.hpp"

#include <sys/wait.h>

#include <functional>

#include "file_journal/journal_test_support.hpp"
#include "file_journal/path_safety.hpp"
#include "store/query.hpp"

namespace vv::file_journal::testing {
namespace {

using JournalDbTest = JournalTest;

TEST_F(JournalDbTest, MissingWorkspaceFailsAndCreatesNothing) {
  // The error text carries the system's "No such file or directory" message, and the workspace is
  // not created.
  auto db = open_journal_db((root_ / "absent").string(), clock_);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().text().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(JournalDbTest, FileWorkspaceIsRefused) {
  write_file(root_ / "file", "x");
  auto db = open_journal_db((root_ / "file").string(), clock_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "workspace must be a directory");
}

// Three setups, each cleared before the next: journal.db as a directory, journal.db as a hard link
// to a file outside, and the journal folder as a symlink to outside_.
TEST_F(JournalDbTest, LinkedOrSpecialJournalPathsAreRefused) {
  fs::create_directories(at(".ondrelle/journal.db"));
  auto as_dir = open_journal_db(ws(), clock_);
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().text(), "UNSAFE_PATH: journal database is not a regular unlinked file");
  fs::remove_all(at(".ondrelle"));

  fs::create_directories(at(".ondrelle"));
  write_file(outside_ / "other.db", "");
  // The hard link is a regular file but has a second name, and that alone gets it refused.
  fs::create_hard_link(outside_ / "other.db", at(".ondrelle/journal.db"));
  auto hard = open_journal_db(ws(), clock_);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().text(), "UNSAFE_PATH: journal database is not a regular unlinked file");
  fs::remove_all(at(".ondrelle"));

  fs::create_directory_symlink(outside_, at(".ondrelle"));
  auto linked = open_journal_db(ws(), clock_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kUnsafeLinkText);
  // other.db stays empty and no journal.db appears in outside_, so nothing was written through the
  // link.
  EXPECT_TRUE(fs::is_empty(outside_ / "other.db"));
  EXPECT_FALSE(fs::exists(outside_ / "journal.db"));
}

TEST_F(JournalDbTest, FreshJournalHasItsSchemaAndReopensUnchanged) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->path, ws_ / ".ondrelle/journal.db");
    EXPECT_EQ(db->workspace_key, ws());
  }
  // Checked after the scope has closed the journal.
  struct stat st {};
  ASSERT_EQ(::stat(at(".ondrelle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Lists every schema object except SQLite's internal ones, sorted by name: six tables and one
  // index.
  EXPECT_EQ(query_text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                       "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "file_snapshots,idx_snap_session_turn,journal_v2_capture_owner,"
            "journal_v2_capture_state,journal_v2_files,journal_v2_restores,journal_v2_turns");
  auto schema = query_text("SELECT group_concat(sql, ';') FROM sqlite_master");
  // Each query_text opens the journal again; identical schema text shows that reopening redefines
  // nothing.
  auto again = query_text("SELECT group_concat(sql, ';') FROM sqlite_master");
  EXPECT_EQ(schema, again);
}

// The journal keeps copies of the workspace's files: new or left wider by an earlier version,
// its folder is 0700 and its files 0600 once it has been opened.
TEST_F(JournalDbTest, TheJournalFolderAndFilesAreTheUsersOnly) {
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  // Each case prepares the folder before the open; the two wide cases start at 0755 and 0777, with
  // files at 0644.
  const Case cases[] = {
      {"fresh", [] {}},
      {"wide folder",
       [&] {
         fs::create_directories(at(".ondrelle"));
         fs::permissions(at(".ondrelle"), fs::perms(0755));
       }},
      {"wide files",
       [&] {
         fs::create_directories(at(".ondrelle"));
         fs::permissions(at(".ondrelle"), fs::perms(0777));
         for (const char* f : {"journal.db", "journal.db-wal", "journal.db-shm"}) {
           write_file(at(std::string(".ondrelle/") + f), "");
           fs::permissions(at(std::string(".ondrelle/") + f), fs::perms(0644));
         }
       }},
  };
  // lstat inspects a link itself rather than its target, and only the permission bits are kept.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder first keeps each case independent of the one before.
    fs::remove_all(at(".ondrelle"));
    c.before();
    {
      auto db = open();
      ASSERT_TRUE(db);
      EXPECT_EQ(mode(at(".ondrelle")), 0700u);
      // While the database is open, any WAL and shared-memory files are listed here and must be
      // 0600 as well.
      for (const auto& entry : fs::directory_iterator(at(".ondrelle"))) {
        EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
      }
    }
    // The main file is still 0600 after the journal is closed.
    EXPECT_EQ(mode(at(".ondrelle/journal.db")), 0600u);
  }
}

// Opened through a symlink, the journal reports ws_ as its workspace and ws() as its key, so both
// names reach the same journal.
TEST_F(JournalDbTest, OpeningThroughALinkKeysByTheTarget) {
  fs::create_directory_symlink(ws_, root_ / "alias");
  auto db = open_journal_db((root_ / "alias").string(), clock_);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ((*db)->workspace, ws_);
  EXPECT_EQ((*db)->workspace_key, ws());
}

TEST_F(JournalDbTest, MissingCaptureStatesAreBackFilled) {
  {
    auto db = open();
    // Turns are inserted without capture_state rows. The next open, done inside query_text, adds
    // rows for ids 1 and 2, active for "capturing" and not for "complete".
    ASSERT_TRUE(store::execute(db->connection,
                               "INSERT INTO journal_v2_turns(workspace,session_id,turn_key,status) "
                               "VALUES ('w','s','a','capturing'),('w','s','b','complete')"));
  }
  EXPECT_EQ(query_text("SELECT group_concat(turn_id || ':' || active, ',') FROM "
                       "journal_v2_capture_state"),
            "1:1,2:0");
}

TEST_F(JournalDbTest, KeysAreBoundedAndNonBlank) {
  // Exactly 256 bytes is the accepted maximum for both keys.
  std::string max(256, 'k');
  EXPECT_TRUE(validate_journal_keys(max, max));
  constexpr std::string_view kInvalid =
      "INVALID_KEY: nonempty session/turn keys (max 256 bytes) required";
  // Refused: 257 bytes in either key, an empty session, a turn of spaces only, and a session of
  // three non-ASCII bytes; all give the same message.
  for (auto [s, t] : std::vector<std::pair<std::string, std::string>>{{std::string(257, 'k'), "t"},
                                                                      {"s", std::string(257, 'k')},
                                                                      {"", "t"},
                                                                      {"s", "   "},
                                                                      {"\xe3\x80\x80", "t"}}) {
    auto r = validate_journal_keys(s, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kInvalid);
  }
  // 256 bytes of multi-byte characters are still 256 bytes.
  std::string wide;
  while (wide.size() + 3 <= 255) wide += "\xe4\xb8\xad";
  EXPECT_TRUE(validate_journal_keys(wide + "a", "t"));
}

TEST_F(JournalDbTest, UnknownTurnIsNotFound) {
  auto db = open();
  // The lookup is made with the journal's mutex held.
  std::lock_guard lock(db->mutex);
  auto turn = find_journal_turn(*db, db->connection, "s", "never");
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().text(),
            "TURN_NOT_FOUND: no baseline for this session, turn and workspace");
}

// A runtime that dies mid-turn must not block every later capture and restore.
TEST_F(JournalDbTest, CaptureOfADeadProcessIsClosedAtTheNextOpening) {
  // The child opens a baseline and leaves through _exit without finishing, so the capture rows
  // stay marked active.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto out = open_turn_baseline(ws(), "s", "k-dead", clock_);
    ::_exit(out.error ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means the child's baseline opened.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Still open as far as the rows go, but its process is gone.
  ASSERT_EQ(begin("s", "k-next"), std::nullopt);
  EXPECT_EQ(query_text("SELECT status || '|' || active || '|' || error FROM journal_v2_turns t "
                       "JOIN journal_v2_capture_state c ON c.turn_id=t.id WHERE turn_key='k-dead'"),
            "unavailable|0|runtime process shut down without a matching terminal");
  EXPECT_EQ(query_text("SELECT status FROM journal_v2_turns WHERE turn_key='k-next'"), "capturing");
}

TEST_F(JournalDbTest, CaptureOlderThanAnyTurnIsClosedAndALiveOneIsNot) {
  ASSERT_EQ(begin("s", "k-old"), std::nullopt);
  // At 23 hours the capture stays open; after 25 hours in all it is closed. The limit therefore
  // lies between the two, although the capturing process is still alive.
  clock_.advance(std::chrono::hours(23));
  (void)open();
  EXPECT_EQ(query_text("SELECT status FROM journal_v2_turns WHERE turn_key='k-old'"), "capturing");
  clock_.advance(std::chrono::hours(2));
  (void)open();
  EXPECT_EQ(query_text("SELECT status || '|' || active FROM journal_v2_turns t JOIN "
                       "journal_v2_capture_state c ON c.turn_id=t.id WHERE turn_key='k-old'"),
            "unavailable|0");
}

}  // namespace
}  // namespace vv::file_journal::testing
