// A pool's lifecycle in the built program through `velmora-work call` and `events`, with the
// scripted fake runtime: a Zir's run stopped by a pause, the queue it leaves, resume running it
// again, the archive refusal; runs stopped by deleting their todo or their pool; direct
// dispatch, members and pool settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pool/fake_runs.hpp"
#include "pool/pool_program_fixture.hpp"
#include "pool/pool_scripts.hpp"
#include "shell/support/child_process.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_codex.hpp"
#include "support/process_probe.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using shell_test::Child;
using shell_test::program_path;
using test_support::wait_until;

// Each test starts the built program and talks to it through call, call_raw and row, and watches a
// separate events client for what is sent.
class PoolLifecycleProgram : public testing::PoolProgramFixture {
 protected:
  // Starts the events client and waits until it receives.
  std::unique_ptr<Child> listen() {
    auto events = std::make_unique<Child>(std::vector<std::string>{program_path(), "events"}, env(),
                                          profile_.root);
    // The ping is emitted again on each try, because the client may not be subscribed yet when it
    // starts; the helper returns once one ping line has come through.
    EXPECT_TRUE(wait_until(
        [&] {
          (void)call_raw("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}});
          return events->out().find("ping\t{\"n\":1}\n") != std::string::npos;
        },
        30s, 50ms));
    return events;
  }
  // (name, payload) of every event the client printed.
  static std::vector<std::pair<std::string, json>> printed(const Child& events) {
    std::vector<std::pair<std::string, json>> out;
    std::istringstream lines(events.out());
    for (std::string line; std::getline(lines, line);) {
      // Lines are name, a tab, then the payload; lines without a tab are skipped.
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      // With exceptions turned off, a payload that does not parse becomes a discarded value
      // instead of throwing.
      out.emplace_back(line.substr(0, tab), json::parse(line.substr(tab + 1), nullptr, false));
    }
    return out;
  }
};

TEST_F(PoolLifecycleProgram, PauseStopsTheRunRequeuesItsTodoThenResumeAndArchiveRefusal) {
  // The scripted turn hangs until it is stopped, so the run is still going when the pause arrives.
  fake.script(testing::hanging_turn_script());
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "Site"}})["id"];
  // The member is added by name, and the member list then shows the Zir's id.
  EXPECT_TRUE(call("add_pool_member", {{"poolId", pool}, {"zirId", "Quill"}}).is_null());
  auto members = call("list_pool_members", {{"poolId", pool}});
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["id"], zir);
  auto events = listen();

  call("send_pool_message",
       {{"input", {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", "@!Quill go"}}}});
  // The fake runtime records one pid per run it starts; the log is printed if none appears.
  ASSERT_TRUE(wait_until([&] { return !fake.pids().empty(); }, 30s)) << log_text();
  const int child = fake.pids().back();
  ASSERT_EQ(row("SELECT status FROM zir_todos"), "in_progress");

  EXPECT_TRUE(call("pause_pool_session", {{"id", pool}}).is_null());
  EXPECT_EQ(row("SELECT status FROM pool_sessions"), "paused");
  EXPECT_EQ(row("SELECT sender_id || '|' || msg_type || '|' || content FROM pool_messages ORDER "
                "BY id DESC LIMIT 1"),
            "system|status_update|⏸ "
            "项目已被用户暂停。所有进行中的任务已重置为待办。");
  // The run is asked to stop and ends; the todo stays where the pause put it.
  ASSERT_TRUE(wait_until([&] { return test_support::process_gone(child); }, 30s));
  ASSERT_TRUE(wait_until([&] { return row("SELECT status FROM kois") != "busy"; }, 30s));
  EXPECT_EQ(row("SELECT status || '|' || COALESCE(blocked_reason, '-') FROM zir_todos"), "todo|-");
  // The log names the run by its key, zir_<zir id>_<pool id>.
  EXPECT_NE(
      log_text().find("pause_pool_session: cancel flag set for 'zir_" + zir + "_" + pool + "'"),
      std::string::npos);

  // The pause's announcements, in order: its line, then the paused pool.
  ASSERT_TRUE(wait_until(
      [&] { return events->out().find("pool_session_updated\t") != std::string::npos; }, 30s));
  std::vector<std::string> order;
  for (const auto& [name, payload] : printed(*events)) {
    if (name == "host://pool_event" && payload.is_object() && payload.contains("kind") &&
        (payload["kind"] == "message_appended" || payload["kind"] == "pool_paused")) {
      if (payload["kind"] == "message_appended" && payload["message"]["sender_id"] != "system")
        continue;
      order.push_back(name + ":" + payload["kind"].get<std::string>());
    } else if (name == "pool_session_updated" ||
               (name == "pool_message_" + pool && payload["sender_id"] == "system")) {
      order.push_back(name);
    }
  }
  // The system line goes out on both channels before the pool_paused event and the
  // pool_session_updated event.
  EXPECT_EQ(order,
            (std::vector<std::string>{"host://pool_event:message_appended", "pool_message_" + pool,
                                      "host://pool_event:pool_paused", "pool_session_updated"}));

  // Resume runs the todo the pause put back.
  EXPECT_TRUE(call("resume_pool_session", {{"id", pool}}).is_null());
  EXPECT_EQ(row("SELECT status FROM pool_sessions"), "active");
  ASSERT_TRUE(wait_until([&] { return fake.pids().size() == 2; }, 30s)) << log_text();
  const int again = fake.pids().back();
  ASSERT_TRUE(
      wait_until([&] { return row("SELECT status FROM zir_todos") == "in_progress"; }, 30s));
  const std::string todo = row("SELECT id FROM zir_todos");
  auto refused = call_raw("archive_pool_session", {{"id", pool}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Pool 'Site' still has 1 active todo(s): " + todo.substr(0, 8) +
                             " [in_progress]. Finish, block, or cancel them before archiving.\n");
  EXPECT_TRUE(call("cancel_zir_task", {{"zirId", zir}, {"poolSessionId", pool}}).is_null());
  ASSERT_TRUE(wait_until([&] { return test_support::process_gone(again); }, 30s));
  ASSERT_TRUE(wait_until([&] { return row("SELECT status FROM zir_todos") == "blocked"; }, 30s));
  // A second cancel finds no run and errors, and no new process has started.
  auto cancel = call_raw("cancel_zir_task", {{"zirId", zir}, {"poolSessionId", pool}});
  EXPECT_EQ(cancel.err, "No active task found for Zir '" + zir + "' in pool '" + pool + "'\n");
  EXPECT_EQ(fake.pids().size(), 2u);
  auto empty = call_raw("pause_pool_session", {{"id", ""}});
  EXPECT_EQ(empty.err, "Pool id must not be empty\n");
  quit(*instance);
  // The events client never exits by itself, so it is stopped with SIGTERM.
  events->signal(SIGTERM);
  (void)events->wait_for(10s);
}

// Every run hangs until stopped. Deleting the running todo, then the pool with a Zir run and a
// coordinator turn in it, ends those runs at once: no run starts afterwards, nothing is stored
// for the deleted rows, and the Zir is idle, so it can be deleted right away.
TEST_F(PoolLifecycleProgram, DeletingARunningTodoOrItsPoolEndsItsRunsAndFreesTheZir) {
  fake.script(testing::hanging_turn_script());
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "Site"}})["id"];
  const auto say = [&](const std::string& sender, const std::string& text) {
    call("send_pool_message",
         {{"input", {{"session_id", pool}, {"sender_id", sender}, {"content", text}}}});
  };
  // Counts the runs that the fake runtime started.
  const auto runs = [&] { return testing::fake_runs(fake).started; };
  const std::string status_of_zir = "SELECT status FROM kois WHERE id = '" + zir + "'";
  // True once the first n recorded processes have all exited.
  const auto ended = [&](size_t n) {
    const auto pids = fake.pids();
    return std::all_of(pids.begin(), pids.begin() + static_cast<long>(n),
                       [](int pid) { return test_support::process_gone(pid); });
  };

  say("ondrelle", "@!Quill go");
  ASSERT_TRUE(wait_until([&] { return fake.pids().size() == 1; }, 30s)) << log_text();
  EXPECT_TRUE(call("delete_zir_todo", {{"id", row("SELECT id FROM zir_todos")}}).is_null());
  ASSERT_TRUE(wait_until([&] { return ended(1); }, 30s));
  ASSERT_TRUE(wait_until([&] { return row(status_of_zir) == "idle"; }, 30s))
      << row(status_of_zir) << log_text();
  EXPECT_EQ(row("SELECT COUNT(*) FROM zir_todos"), "0");
  EXPECT_EQ(row("SELECT COUNT(*) FROM pool_messages WHERE msg_type = 'result'"), "0");

  say("ondrelle", "@!Quill again");
  // A mention of the coordinator starts a coordinator turn, so together with the Zir's second run
  // three processes exist.
  say("guest", "@!ondrelle how is it going?");
  ASSERT_TRUE(wait_until([&] { return fake.pids().size() == 3; }, 30s)) << log_text();
  EXPECT_TRUE(call("delete_pool_session", {{"id", pool}}).is_null());
  ASSERT_TRUE(wait_until([&] { return ended(3); }, 30s));
  ASSERT_TRUE(wait_until([&] { return row(status_of_zir) == "idle"; }, 30s))
      << row(status_of_zir) << log_text();
  // The coordinator's session went with the pool and was not made again.
  EXPECT_EQ(row("SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_TRUE(call("delete_zir", {{"id", zir}}).is_null());
  EXPECT_EQ(row("SELECT COUNT(*) FROM kois WHERE id = '" + zir + "'"), "0");
  quit(*instance);
  // Still three after quit, so nothing started after the deletions.
  EXPECT_EQ(runs(), 3u);
  // No foreign-key error appears in the log, so the ended runs wrote nothing against the deleted
  // rows.
  EXPECT_EQ(log_text().find("FOREIGN KEY"), std::string::npos) << log_text();
}

TEST_F(PoolLifecycleProgram, DispatchMembersAndSettingsAnswerAsTheyStand) {
  // This script answers "report filed" and finishes the turn.
  fake.script(testing::answered_turn_script("report filed"));
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "Site"}})["id"];

  // Without a pool the command answers after the Zir's run.
  EXPECT_EQ(call("dispatch_zir_task", {{"zirId", "Quill"}, {"task", "file the report"}}),
            (json{{"success", true}, {"reply", "report filed"}, {"result_message_id", nullptr}}));
  EXPECT_EQ(call_raw("dispatch_zir_task", {{"zirId", "ghost"}, {"task", "x"}}).err,
            "找不到人员：ghost\n");

  // Into the pool: the mention line is posted and the Zir's todo runs.
  EXPECT_TRUE(call("add_pool_member", {{"poolId", pool}, {"zirId", zir}}).is_null());
  // Adding the same Zir again by name is refused, even though it was first added by id.
  EXPECT_EQ(call_raw("add_pool_member", {{"poolId", pool}, {"zirId", "Quill"}}).err,
            "Quill 已经是该项目的成员。\n");
  // In a pool the call answers at once. The posted mention carries the default priority medium and
  // the 600-second timeout in both its text and its metadata.
  EXPECT_EQ(call("dispatch_zir_task", {{"zirId", "Quill"},
                                       {"task", "review"},
                                       {"poolSessionId", pool},
                                       {"timeoutSecs", 600}})["reply"],
            "Task posted to pool. @!Quill has been delegated work.");
  EXPECT_EQ(row("SELECT content || '|' || metadata FROM pool_messages WHERE msg_type = 'mention'"),
            "@!Quill [Priority: medium] [Execution timeout: 600s] review|"
            R"({"target_zir":"Quill","priority":"medium","timeout_secs":600})");
  ASSERT_TRUE(wait_until(
      [&] {
        return row("SELECT status FROM zir_todos WHERE pool_session_id = '" + pool + "'") == "done";
      },
      30s))
      << log_text();
  // A blocked todo still holds the seat.
  exec_sql("UPDATE zir_todos SET status = 'blocked' WHERE pool_session_id = '" + pool + "'");
  EXPECT_EQ(call_raw("remove_pool_member", {{"poolId", pool}, {"zirId", "Quill"}}).err,
            "无法移除 Quill：该 Zir 在本项目还有 1 个进行中的任务，请先完成或重新分配。\n");
  exec_sql("UPDATE zir_todos SET status = 'done'");
  EXPECT_TRUE(call("remove_pool_member", {{"poolId", pool}, {"zirId", "Quill"}}).is_null());
  EXPECT_EQ(call("list_pool_members", {{"poolId", pool}}), json::array());

  // The profile root exists and is a folder, so the directory check accepts it.
  EXPECT_TRUE(
      call("update_pool_session_dir", {{"id", pool}, {"projectDir", profile_.root.string()}})
          .is_null());
  EXPECT_TRUE(
      call("update_pool_session_config", {{"id", pool}, {"taskTimeoutSecs", 120}}).is_null());
  EXPECT_TRUE(call("update_pool_org_spec", {{"id", pool}, {"orgSpec", "Quill 写代码"}}).is_null());
  EXPECT_EQ(call("get_pool_org_spec", {{"id", pool}}), "Quill 写代码");
  // Both the new folder and the new timeout are stored on the pool row.
  EXPECT_EQ(row("SELECT project_dir || '|' || task_timeout_secs FROM pool_sessions"),
            profile_.root.string() + "|120");
  quit(*instance);
}

}  // namespace
}  // namespace vv::pool
