// The five journal commands through the dispatcher, on a real main database, a real workspace
// and captures made by the turn capture operations.
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "file_journal/journal_test_support.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "store/session_store.hpp"
#include "store/store_test_support.hpp"
#include "support/command_calls.hpp"

namespace vv::file_journal::testing {
namespace {

// Fixture that runs the journal commands through a real dispatcher. The registry holds only the
// journal commands, the shell uses the test's manual clock, and the app state carries a migrated
// main database and settings whose workspace root is root_/default-ws. The main database also
// holds one session "s", whose stored workspace_root is ws() padded with whitespace.
class JournalCommandsTest : public JournalTest {
 protected:
  // The order matters: the commands go into registry_ before the shell and dispatcher are built on
  // it, and state_ gets its db, settings and app handle before the shell manages it.
  JournalCommandsTest() {
    commands::register_journal_commands(registry_);
    shell::ShellOptions options;
    options.clock = clock_ptr_;
    shell_ = std::make_unique<shell::Shell>(runtime_, registry_, options);
    // The main database lives under root_/db, beside ws_ rather than inside it.
    state_->db = std::make_shared<store::MainConnection>(store::testing::migrated_db(root_ / "db"));
    store::Settings settings;
    // This root is what an unknown session falls back to, as
    // UnknownSessionUsesTheSettingsWorkspace checks; the folder itself is not created here.
    settings.workspace_root = (root_ / "default-ws").string();
    state_->settings = std::make_shared<state::SettingsState>(std::move(settings));
    state_->app_handle = shell_.get();
    shell_->states().manage(state_);
    dispatcher_ = std::make_unique<commands::Dispatcher>(registry_, runtime_, *shell_);
    // The locked connection is held until the constructor ends, covering both statements on the
    // sessions table.
    auto conn = state_->db->lock_blocking();
    EXPECT_TRUE(store::db_ensure_session(*conn, "s", "t", "chat"));
    // The stored root has two leading spaces and a trailing tab, yet the tests that pass plain
    // ws() are accepted, so the commands compare the trimmed value.
    EXPECT_TRUE(store::execute(*conn, "UPDATE sessions SET workspace_root=?1 WHERE id='s'",
                               {"  " + ws() + "\t"}));
  }
  // Stopping the runtime in the destructor body runs before any member is destroyed, so no worker
  // is left using the dispatcher, shell or state as they go.
  ~JournalCommandsTest() override { runtime_.stop(); }

  // call returns the raw CommandResult; ok and err below unwrap it as parsed reply JSON or as
  // error text through test_support.
  commands::CommandResult call(std::string name, nlohmann::json args) {
    return test_support::call_command(*dispatcher_, std::move(name), std::move(args));
  }
  nlohmann::json ok(std::string name, nlohmann::json args) {
    return test_support::reply_json(call(std::move(name), std::move(args)));
  }
  std::string err(std::string name, nlohmann::json args) {
    return test_support::reply_error(call(std::move(name), std::move(args)));
  }

  // A finished capture of session "s" that modifies a.txt; its turn key.
  std::string captured_turn() {
    write_file(at("a.txt"), "before\n");
    // The capture runs on the runtime and is blocked on; c carries the turn key and any error, and
    // the same c must go to finish_turn_capture.
    auto c = async::block_on(runtime_, begin_turn_capture(ws(), "s", *clock_ptr_));
    EXPECT_FALSE(c.error);
    // The edit between begin and finish is the change the journal records for the turn.
    write_file(at("a.txt"), "after\n");
    EXPECT_EQ(async::block_on(runtime_, finish_turn_capture(c, *clock_ptr_)), std::nullopt);
    return c.turn_key;
  }

  // Shared with the shell through options.clock, so the commands and the direct capture calls read
  // the same time.
  std::shared_ptr<platform::ManualClock> clock_ptr_ =
      std::make_shared<platform::ManualClock>(*parse_rfc3339("2026-03-01T10:00:00Z"));
  // Declared before registry_, shell_ and dispatcher_, so it is destroyed after them.
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(JournalCommandsTest, ReviewDiffAndRestoreThroughTheDispatcher) {
  auto key = captured_turn();
  // No turnKey is passed, and the reply is the turn just captured, so review defaults to the
  // newest turn.
  auto review = ok("journal_review", {{"sessionId", "s"}, {"workspaceRoot", ws()}});
  EXPECT_EQ(review["turnKey"], key);
  EXPECT_EQ(review["status"], "complete");
  ASSERT_EQ(review["changes"].size(), 1u);
  auto change = review["changes"][0];
  // The after hash must equal what sha256sum prints for the file's current bytes.
  EXPECT_EQ(change["after"]["hash"], sha256sum_of(at("a.txt")));

  auto diff =
      ok("journal_diff",
         {{"sessionId", "s"}, {"workspaceRoot", ws()}, {"turnKey", key}, {"path", "a.txt"}});
  EXPECT_EQ(diff["beforeText"], "before\n");
  EXPECT_EQ(diff["afterText"], "after\n");

  // expectedAfterHash is copied from the review reply, so the restore is tied to what was
  // reviewed; confirmed must be true.
  nlohmann::json restore = {{"sessionId", "s"},
                            {"workspaceRoot", ws()},
                            {"turnKey", key},
                            {"path", "a.txt"},
                            {"expectedAfterHash", change["expectedAfterHash"]},
                            {"confirmed", true}};
  auto r = call("journal_restore_file", restore);
  ASSERT_TRUE(r) << r.error();
  // A successful restore replies with the JSON text null.
  EXPECT_EQ(r->text, "null");
  EXPECT_EQ(read_file(at("a.txt")), "before\n");
  // Repeating the identical restore is refused rather than applied twice.
  EXPECT_EQ(err("journal_restore_file", restore), "ALREADY_RESTORED: refresh the change list");

  // ".." and absolute paths in every path argument.
  for (auto bad : {"../outside/a.txt", "/etc/passwd", "sub/../../a.txt"}) {
    // Only path changes in the reused arguments, so each refusal comes from the path alone.
    restore["path"] = bad;
    EXPECT_TRUE(err("journal_restore_file", restore).starts_with("UNSAFE_PATH")) << bad;
    EXPECT_TRUE(err("journal_diff",
                    {{"sessionId", "s"}, {"workspaceRoot", ws()}, {"turnKey", key}, {"path", bad}})
                    .starts_with("UNSAFE_PATH"))
        << bad;
  }
  // Both roots are real directories but not the session's workspace, so review answers with a
  // mismatch rather than a path error.
  for (auto root : {(ws_ / "..").string(), outside_.string()}) {
    EXPECT_EQ(err("journal_review", {{"sessionId", "s"}, {"workspaceRoot", root}}),
              "WORKSPACE_MISMATCH: session workspace changed; reopen file review in the current "
              "workspace");
  }
  // Without confirmed the call fails in the dispatcher's argument parsing, with its generic
  // missing-key message instead of CONFIRMATION_REQUIRED.
  restore.erase("confirmed");
  EXPECT_EQ(err("journal_restore_file", restore),
            "invalid args `confirmed` for command `journal_restore_file`: command "
            "journal_restore_file missing required key confirmed");
}

TEST_F(JournalCommandsTest, WorkspaceReachedThroughALinkIsAccepted) {
  (void)captured_turn();
  // The alias is a symlink to ws_, and review accepts it as the session's root, so the comparison
  // goes by the link's target.
  fs::create_directory_symlink(ws_, root_ / "alias");
  auto review =
      ok("journal_review",
         {{"sessionId", "s"}, {"workspaceRoot", (root_ / "alias").string()}, {"turnKey", nullptr}});
  EXPECT_EQ(review["status"], "complete");
}

TEST_F(JournalCommandsTest, UnknownSessionUsesTheSettingsWorkspace) {
  // Created first because opening a journal on a missing folder fails.
  fs::create_directories(root_ / "default-ws");
  // Session "nobody" has no row in the main database, so its expected workspace is the settings
  // root, and ws() is refused for it.
  auto review = ok("journal_review",
                   {{"sessionId", "nobody"}, {"workspaceRoot", (root_ / "default-ws").string()}});
  EXPECT_EQ(review["status"], "empty");
  EXPECT_EQ(err("journal_review", {{"sessionId", "nobody"}, {"workspaceRoot", ws()}}),
            "WORKSPACE_MISMATCH: session workspace changed; reopen file review in the current "
            "workspace");
}

TEST_F(JournalCommandsTest, UnconfirmedRestoreCreatesNoJournal) {
  // Confirmation is checked before the key and the path, so even "../../etc/passwd" gets
  // CONFIRMATION_REQUIRED and no journal folder appears in the workspace.
  EXPECT_EQ(err("journal_restore_file", {{"sessionId", "s"},
                                         {"workspaceRoot", ws()},
                                         {"turnKey", "k"},
                                         {"path", "../../etc/passwd"},
                                         {"expectedAfterHash", "absent"},
                                         {"confirmed", false}}),
            "CONFIRMATION_REQUIRED: explicitly confirm this single-file restore");
  EXPECT_FALSE(fs::exists(at(".ondrelle")));
}

TEST_F(JournalCommandsTest, LegacySnapshotsAreListedAndUndoIsRefused) {
  nlohmann::json args = {{"sessionId", "s"}};
  // With no file_snapshots rows, both commands reply with an empty array.
  EXPECT_EQ(ok("journal_list_changes", args), nlohmann::json::array());
  EXPECT_EQ(ok("journal_undo_last", args), nlohmann::json::array());
  {
    // The legacy rows go into the workspace journal opened by the fixture, not into the main
    // database.
    auto db = open();
    // The rows get ids 1 to 7 in order. Row 6 is undone and row 7 belongs to another session, so
    // neither can be listed; row 5 (t1) is the newest qualifying row.
    ASSERT_TRUE(store::execute(
        db->connection,
        "INSERT INTO file_snapshots(session_id,turn_id,tool_name,rel_path,existed,applied,undone) "
        "VALUES ('s','t1','write','x.txt',1,1,0),('s','t2','write','a.txt',1,1,0),"
        "('s','t2','edit','a.txt',0,1,0),('s','t2','edit','b.txt',1,0,0),"
        "('s','t1','write','late.txt',1,1,0),('s','t3','write','z.txt',1,1,1),"
        "('other','t9','write','o.txt',1,1,0)"));
  }
  // The last turn is that of the newest applied, not undone row (t1 here).
  EXPECT_EQ(
      ok("journal_list_changes", args),
      nlohmann::json::parse(
          R"([{"id":5,"rel_path":"late.txt","tool_name":"write","existed":true,"applied":true},
                                      {"id":1,"rel_path":"x.txt","tool_name":"write","existed":true,"applied":true}])"));
  {
    auto db = open();
    ASSERT_TRUE(
        store::execute(db->connection, "UPDATE file_snapshots SET undone=1 WHERE turn_id='t1'"));
  }
  // With t1 undone the newest qualifying row is 3 (t2). The reply lists a.txt once, from row 3 and
  // not row 2, and leaves out row 4, which was never applied.
  EXPECT_EQ(
      ok("journal_list_changes", args),
      nlohmann::json::parse(
          R"([{"id":3,"rel_path":"a.txt","tool_name":"edit","existed":false,"applied":true}])"));
  EXPECT_EQ(err("journal_undo_last", args),
            "CONFIRMATION_REQUIRED: legacy snapshots have no after hash; automatic undo is "
            "disabled. Review and restore one captured file at a time.");
  // Rows 2, 3, 4 and 7 still have undone=0, which shows the refused undo changed nothing.
  EXPECT_EQ(query_text("SELECT count(*) FROM file_snapshots WHERE undone=0"), "4");
}

}  // namespace
}  // namespace vv::file_journal::testing
