// Pausing, resuming and archiving a pool: the todos put back, the runs asked to stop (only
// those of that pool), the status lines and the order of the announcements.
#include "pool/pool_lifecycle.hpp"

#include <gtest/gtest.h>

#include "pool/mentions.hpp"
#include "pool/pool_fixture.hpp"
#include "pool/pool_scripts.hpp"
#include "pool/zir_roster.hpp"
#include "support/process_probe.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using testing::json;
using testing::PoolFixture;
using namespace std::chrono_literals;

class PoolLifecycle : public PoolFixture {
 protected:
  // A todo row as the board would hold it, `minute` ordering the creation times.
  void todo(const std::string& id, const std::string& pool, const std::string& owner,
            const std::string& status, int minute) {
    // The minute is zero-padded to two digits, so minute 4 gives 08:04:00 and rows sort by
    // created_at in the order the test writes them; the text assumes a minute from 0 to 59.
    const std::string at = "2026-12-14T08:" + std::string(minute < 10 ? "0" : "") +
                           std::to_string(minute) + ":00+00:00";
    // Only an in_progress row gets a claimant, its owner, quoted as an SQL string; every other
    // status stores NULL, so a test can see whether a requeue keeps the claim.
    const std::string claimed = status == "in_progress" ? "'" + owner + "'" : "NULL";
    exec(
        "INSERT INTO zir_todos (id, owner_id, title, status, pool_session_id, claimed_by, "
        "created_at, updated_at) VALUES ('" +
        id + "', '" + owner + "', 't', '" + status + "', '" + pool + "', " + claimed + ", '" + at +
        "', '" + at + "')");
  }
  // A Zir's run in the pool, as todo activation registers it.
  state::CancelFlag register_run(const std::string& zir, const std::string& pool) {
    // The returned flag stays false until a command asks this run to stop, and the tests read it
    // with load().
    return run(state_->running_tasks->register_zir_run(zir, pool, ""));
  }
  // (event name, "kind" of a typed event or the legacy name again) in order.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    for (auto& [name, payload] : sent()) {
      out.push_back(name == "host://pool_event"
                        ? "pool_event:" + json::parse(payload)["kind"].get<std::string>()
                        : name);
    }
    return out;
  }
  // Each chat line of the pool is flattened to sender|type|metadata|content, in insertion order by
  // id.
  std::vector<std::string> lines(const std::string& pool) {
    return rows(
        "SELECT sender_id || '|' || msg_type || '|' || metadata || '|' || content FROM "
        "pool_messages WHERE pool_session_id = '" +
        pool + "' ORDER BY id");
  }
  std::vector<std::string> pool_logs() {
    std::vector<std::string> out;
    // Only entries at info level or above with the pool target are kept, so the pause's per-run
    // flag lines can be compared exactly.
    for (const auto& e : log_->at_least(log::Level::kInfo)) {
      if (e.target == kPoolTarget) out.push_back(e.message);
    }
    return out;
  }
  std::string status_of(const std::string& pool) {
    // at(0) throws when the pool has no row, which fails the test instead of reading past the end.
    return rows("SELECT status FROM pool_sessions WHERE id = '" + pool + "'").at(0);
  }
};

TEST_F(PoolLifecycle, PauseRequeuesRunningTodosFlagsOnlyThatPoolsRunsAndAnnouncesInOrder) {
  const std::string p = make_pool("P");
  const std::string q = make_pool("Q");
  const std::string a = make_zir("Ava");
  const std::string b = make_zir("Bo");
  todo("t1", p, a, "in_progress", 1);
  todo("t2", p, b, "in_progress", 2);
  todo("t3", p, a, "blocked", 3);
  todo("t4", q, a, "in_progress", 4);
  auto run_a = register_run(a, p);
  auto run_b = register_run(b, p);
  auto other_pool = register_run(a, q);
  auto no_pool = register_run(a, "");
  // Drops what the setup sent, so announced() sees only the pause's events.
  forget_events();

  EXPECT_TRUE(ok("pause_pool_session", {{"id", p}}).is_null());
  EXPECT_EQ(status_of(p), "paused");
  EXPECT_TRUE(run_a->load());
  EXPECT_TRUE(run_b->load());
  // The same Zir's run in Q and its run outside any pool are left going.
  EXPECT_FALSE(other_pool->load());
  EXPECT_FALSE(no_pool->load());
  // Back in the queue with their claims kept; blocked work and the other pool stay as they are.
  EXPECT_EQ(rows("SELECT id || '|' || status || '|' || COALESCE(claimed_by, '-') FROM zir_todos "
                 "ORDER BY id"),
            (std::vector<std::string>{"t1|todo|" + a, "t2|todo|" + b, "t3|blocked|-",
                                      "t4|in_progress|" + a}));
  // The pause writes exactly one system status line, with empty metadata.
  EXPECT_EQ(lines(p),
            (std::vector<std::string>{"system|status_update|{}|⏸ "
                                      "项目已被用户暂停。所有进行中的任务已重置为待办。"}));
  // The status line's typed and legacy events come first, then pool_paused, then the legacy
  // session update.
  EXPECT_EQ(announced(),
            (std::vector<std::string>{"pool_event:message_appended", "pool_message_" + p,
                                      "pool_event:pool_paused", "pool_session_updated"}));
  // sent()[2] is the pool_paused payload, which carries the whole pool with its new status.
  const json paused = json::parse(sent()[2].second);
  EXPECT_EQ(paused["pool"]["id"], p);
  EXPECT_EQ(paused["pool"]["status"], "paused");
  std::vector<std::string> expected_logs{
      "pause_pool_session: cancel flag set for '" + state::zir_session_id(a, p) + "'",
      "pause_pool_session: cancel flag set for '" + state::zir_session_id(b, p) + "'"};
  // pool_logs() is not sorted, so this expects the two flag lines to be logged in sorted
  // session-id order.
  std::sort(expected_logs.begin(), expected_logs.end());
  EXPECT_EQ(pool_logs(), expected_logs);

  // A second pause does it all again, a second line included.
  forget_events();
  // Pausing a pool that is already paused is not refused.
  EXPECT_TRUE(ok("pause_pool_session", {{"id", p}}).is_null());
  EXPECT_EQ(lines(p).size(), 2u);
  EXPECT_EQ(announced().size(), 4u);
}

TEST_F(PoolLifecycle, PauseRefusesAnEmptyIdAndReportsAnUnknownPoolAfterItsSweep) {
  const std::string p = make_pool("P");
  const std::string a = make_zir("Ava");
  auto run = register_run(a, p);
  forget_events();
  // An empty id would name every registered run.
  EXPECT_EQ(err("pause_pool_session", {{"id", ""}}), kEmptyPoolIdText);
  // The refused empty id sets no flag and leaves the pool active.
  EXPECT_FALSE(run->load());
  EXPECT_EQ(status_of(p), "active");

  // Pause reports the unknown id only after its sweep of runs; resume's refusal is the database's
  // foreign key error; archive reports the pool as not found.
  EXPECT_EQ(err("pause_pool_session", {{"id", "nope"}}), "Pool 'nope' not found after pause");
  EXPECT_EQ(err("resume_pool_session", {{"id", "nope"}}), "FOREIGN KEY constraint failed");
  EXPECT_EQ(err("archive_pool_session", {{"id", "nope"}}), "Pool 'nope' not found");
  // None of these failures flags the run or sends an event.
  EXPECT_FALSE(run->load());
  EXPECT_TRUE(sent().empty());
  // A missing id key is refused during argument parsing with this full message.
  EXPECT_EQ(
      err("pause_pool_session", json::object()),
      "invalid args `id` for command `pause_pool_session`: command pause_pool_session missing "
      "required key id");
}

// Pause and archive take the status line as a courtesy, resume as required.
TEST_F(PoolLifecycle, AStatusLineThatCannotBeStored) {
  const std::string p = make_pool("P");
  // The trigger aborts every insert into pool_messages with the text 'chat is read-only', so every
  // status line write fails.
  exec(
      "CREATE TRIGGER no_lines BEFORE INSERT ON pool_messages BEGIN SELECT RAISE(ABORT, 'chat "
      "is read-only'); END");
  forget_events();
  // Pause still succeeds; only the two events of the status line are absent.
  EXPECT_TRUE(ok("pause_pool_session", {{"id", p}}).is_null());
  EXPECT_EQ(announced(),
            (std::vector<std::string>{"pool_event:pool_paused", "pool_session_updated"}));

  forget_events();
  // The failed resume returns the trigger's message, yet the pool now reads active and nothing is
  // announced.
  EXPECT_EQ(err("resume_pool_session", {{"id", p}}), "chat is read-only");
  EXPECT_EQ(status_of(p), "active");
  EXPECT_TRUE(sent().empty());

  // Archive succeeds without its status line as well.
  EXPECT_TRUE(ok("archive_pool_session", {{"id", p}}).is_null());
  EXPECT_EQ(status_of(p), "archived");
  EXPECT_EQ(announced(),
            (std::vector<std::string>{"pool_event:pool_archived", "pool_session_updated"}));
  EXPECT_TRUE(lines(p).empty());
}

TEST_F(PoolLifecycle, ArchiveIsRefusedWhileWorkIsOpenAndThenChangesNothing) {
  const std::string p = make_pool("Site");
  const std::string a = make_zir("Ava");
  // Ids with long prefixes show that the refusal cuts each id to its first eight characters, while
  // 'short' is shown whole.
  todo("aaaaaaaa-0001", p, a, "todo", 1);
  todo("bbbbbbbb-0002", p, a, "needs_review", 2);
  todo("cccccccc-0003", p, a, "todo", 3);
  todo("short", p, a, "in_progress", 4);
  todo("dddddddd-0005", p, a, "todo", 5);
  todo("eeeeeeee-0006", p, a, "done", 6);
  auto run = register_run(a, p);
  forget_events();
  EXPECT_EQ(err("archive_pool_session", {{"id", p}}),
            "Pool 'Site' still has 5 active todo(s): dddddddd [todo], short [in_progress], "
            "cccccccc [todo]. Finish, block, or cancel them before archiving.");
  EXPECT_EQ(status_of(p), "active");
  // A refused archive sets no flag, writes no line and sends nothing.
  EXPECT_FALSE(run->load());
  EXPECT_TRUE(lines(p).empty());
  EXPECT_TRUE(sent().empty());

  // Done, cancelled and blocked work does not hold the pool open.
  exec("UPDATE zir_todos SET status = 'cancelled' WHERE status = 'todo'");
  exec("UPDATE zir_todos SET status = 'blocked' WHERE status <> 'cancelled' AND status <> 'done'");
  EXPECT_TRUE(ok("archive_pool_session", {{"id", p}}).is_null());
  EXPECT_EQ(status_of(p), "archived");
  // A successful archive sets the cancel flag of the pool's run.
  EXPECT_TRUE(run->load());
  EXPECT_EQ(lines(p), (std::vector<std::string>{std::string("system|status_update|{}|") +
                                                kArchivedPoolText}));
  EXPECT_EQ(announced(),
            (std::vector<std::string>{"pool_event:message_appended", "pool_message_" + p,
                                      "pool_event:pool_archived", "pool_session_updated"}));
  // pool_archived carries only the pool id; the legacy update carries only id and status.
  EXPECT_EQ(json::parse(sent()[2].second),
            json::parse(R"({"kind":"pool_archived","pool_id":")" + p + R"("})"));
  EXPECT_EQ(json::parse(sent()[3].second), (json{{"id", p}, {"status", "archived"}}));
  // Archive logs no flag lines.
  EXPECT_TRUE(pool_logs().empty());
}

TEST_F(PoolLifecycle, ResumeMakesEvenAnArchivedPoolActiveAndStartsItsWaitingTodo) {
  fake.script(testing::answered_turn_script("notes written"));
  const std::string p = make_pool("P");
  const std::string a = make_zir("Ava");
  join(p, a);
  todo("waiting", p, a, "todo", 1);
  // The status is set to archived directly; resume still makes the pool active.
  exec("UPDATE pool_sessions SET status = 'archived'");
  forget_events();
  EXPECT_TRUE(ok("resume_pool_session", {{"id", p}}).is_null());
  EXPECT_EQ(status_of(p), "active");
  EXPECT_EQ(
      lines(p),
      (std::vector<std::string>{
          "system|status_update|{}|项目已被用户恢复。@!ondrelle 请检查待办任务并继续协调。"}));
  // The line mentions nobody the Zir dispatch acts on: no new todo; the waiting one runs.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return rows("SELECT status FROM zir_todos") == std::vector<std::string>{"done"}; },
      30s));
  auto order = announced();
  std::erase_if(order, [&](const std::string& e) {
    return e == "pool_event:todo_changed" || e == "pool_event:zir_status_changed" ||
           e == "zir_todo_updated" || e == "zir_status_changed";
  });
  // The resume's own announcements, then the run's result line.
  EXPECT_EQ(order, (std::vector<std::string>{"pool_event:message_appended", "pool_message_" + p,
                                             "pool_event:pool_resumed", "pool_session_updated",
                                             "pool_message_" + p, "pool_event:message_appended"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos"), std::vector<std::string>{"1"});
  EXPECT_EQ(fake.exec_prompts().size(), 1u);
}

// A Zir's turn hangs; pausing its pool stops it, and the stopped run leaves the todo where the
// pause put it (back in the queue) instead of blocking it, and its Zir idle.
TEST_F(PoolLifecycle, APausedRunEndsWithItsTodoStillQueued) {
  const std::string p = make_pool();
  const std::string zir = make_zir("Coder");
  // The fake runtime's turn never ends on its own, so only the pause can stop the run.
  fake.script(testing::hanging_turn_script());
  ok("send_pool_message",
     {{"input", {{"session_id", p}, {"sender_id", "ondrelle"}, {"content", "@!Coder go"}}}});
  // The newest pid is the hung child process, which is checked at the end to be gone.
  ASSERT_TRUE(test_support::wait_until([&] { return !fake.pids().empty(); }, 30s));
  const int child = fake.pids().back();
  // Waits for the first Zir status change so the run is under way before the pause.
  ASSERT_TRUE(wait_events("zir_status_changed", 1));
  EXPECT_TRUE(ok("pause_pool_session", {{"id", p}}).is_null());
  EXPECT_EQ(rows("SELECT status FROM zir_todos"), std::vector<std::string>{"todo"});

  ASSERT_TRUE(wait_runs_ended());
  ASSERT_TRUE(wait_events("zir_status_changed", 2));
  EXPECT_EQ(rows("SELECT status || '|' || COALESCE(blocked_reason, '-') FROM zir_todos"),
            std::vector<std::string>{"todo|-"});
  EXPECT_EQ(rows("SELECT status FROM kois"), std::vector<std::string>{"idle"});
  std::vector<std::string> actions;
  for (auto& [name, payload] : sent()) {
    if (name == "zir_todo_updated") actions.push_back(json::parse(payload)["action"]);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"created", "claimed"}));
  // The hung child process is ended as well.
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::process_gone(child); }, 30s));
}

}  // namespace
}  // namespace vv::pool
