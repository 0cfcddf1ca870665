// The pending-todo pass: which waiting todos it starts, and that it never starts one twice.
#include "pool/zir_patrol.hpp"

#include <gtest/gtest.h>

#include "pool/pool_fixture.hpp"
#include "pool/pool_scripts.hpp"
#include "shell/shell.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using testing::json;
using testing::PoolFixture;
using namespace std::chrono_literals;

class ZirPatrol : public PoolFixture {
 protected:
  void todo(const std::string& id, const std::string& owner, const std::string& pool,
            const std::string& status = "todo") {
    exec(
        "INSERT INTO zir_todos (id, owner_id, title, status, pool_session_id, created_at, "
        "updated_at) VALUES ('" +
        id + "', '" + owner + "', 't', '" + status + "', " +
        (pool.empty() ? std::string("NULL") : "'" + pool + "'") +
        ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  uint32_t pass(std::optional<std::string> pool) {
    auto started = run(activate_pending_zir_todos(state_, std::move(pool)));
    EXPECT_TRUE(started) << started.error().text();
    return started.value_or(0);
  }
  std::string status(const std::string& id) {
    return rows("SELECT status FROM zir_todos WHERE id = '" + id + "'").at(0);
  }
};

TEST_F(ZirPatrol, APassStartsTheWaitingTodosOfItsPoolOrOfNoPoolOnly) {
  const std::string p = make_pool("P");
  const std::string q = make_pool("Q");
  // One owner per todo, so no run waits for another; every run fails at once.
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "no"}}, {{"exit", 1}}}}});
  todo("loose", make_zir("A"), "");
  todo("in_p", make_zir("B"), p);
  todo("in_q", make_zir("C"), q);
  todo("done_p", make_zir("D"), p, "done");
  todo("blocked_loose", make_zir("E"), "", "blocked");

  EXPECT_EQ(pass(std::nullopt), 1u);
  ASSERT_TRUE(test_support::wait_until([&] { return status("loose") == "blocked"; }, 30s));
  EXPECT_EQ(status("in_p"), "todo");
  EXPECT_EQ(status("in_q"), "todo");

  EXPECT_EQ(pass(p), 1u);
  ASSERT_TRUE(test_support::wait_until([&] { return status("in_p") == "blocked"; }, 30s));
  EXPECT_EQ(status("in_q"), "todo");
  EXPECT_EQ(status("done_p"), "done");
  EXPECT_EQ(pass("no-such-pool"), 0u);
}

// A todo that starts nothing is not counted: its owner is no Zir, is on vacation or is busy.
TEST_F(ZirPatrol, APassCountsOnlyTheTodosItStarted) {
  const std::string p = make_pool();
  fake.script(testing::hanging_turn_script());
  const std::string away = make_zir("Away");
  exec("UPDATE kois SET status = 'offline' WHERE id = '" + away + "'");
  const std::string busy = make_zir("Busy");
  todo("user", "user", p);
  todo("ghost", "ghost", p);
  todo("away", away, p);
  todo("working", busy, p, "in_progress");
  todo("queued", busy, p);
  EXPECT_EQ(pass(p), 0u);
  EXPECT_EQ(rows("SELECT group_concat(status) FROM (SELECT status FROM zir_todos ORDER BY id)"),
            std::vector<std::string>{"todo,todo,todo,todo,in_progress"});
  EXPECT_TRUE(fake.pids().empty());
}

// Of three waiting todos of one idle Zir one is claimed and counted; the others stay queued.
TEST_F(ZirPatrol, WaitingTodosOfOneZirRunOneAtATime) {
  const std::string p = make_pool();
  const std::string zir = make_zir("Coder");
  fake.script(testing::hanging_turn_script());
  todo("t1", zir, p);
  todo("t2", zir, p);
  todo("t3", zir, p);
  EXPECT_EQ(pass(p), 1u);
  ASSERT_TRUE(test_support::wait_until([&] { return fake.pids().size() == 1; }, 30s));
  EXPECT_EQ(rows("SELECT status, COUNT(*) FROM zir_todos GROUP BY status ORDER BY status"),
            (std::vector<std::string>{"in_progress|1", "todo|2"}));

  // Its run is still live: a pause puts the todo back in the queue, yet the next pass starts
  // neither it a second time nor another todo of that Zir while that run has not ended.
  const std::string running = rows("SELECT id FROM zir_todos WHERE status = 'in_progress'").at(0);
  exec("UPDATE zir_todos SET status = 'todo' WHERE id = '" + running + "'");
  EXPECT_EQ(pass(p), 0u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM zir_todos WHERE status = 'todo'"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(fake.pids().size(), 1u);

  // Pausing the pool stops the hanging run, and its end starts no other todo of the pool.
  EXPECT_TRUE(ok("pause_pool_session", {{"id", p}}).is_null());
  ASSERT_TRUE(wait_runs_ended());
  EXPECT_EQ(fake.pids().size(), 1u);
}

TEST_F(ZirPatrol, WithoutARegisteredStateThePassIsRefused) {
  shell::ShellOptions options;
  shell::Shell bare(runtime_, registry_, options);
  auto started = run(activate_pending_zir_todos_for_app(bare, std::nullopt));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), kStateUnavailableText);
  // With the state registered the same call works.
  auto found = run(activate_pending_zir_todos_for_app(*shell_, std::nullopt));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 0u);
}

}  // namespace
}  // namespace vv::pool
