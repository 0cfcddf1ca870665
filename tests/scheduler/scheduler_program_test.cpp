// Scheduled tasks in the program: the consolidation task after restarts of the built program,
// and an every-minute task of the program's own start-up, run against the scripted fake
// runtime when a minute passes on the program's clock.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/bootstrap.hpp"
#include "app/shutdown.hpp"
#include "app/startup_tasks.hpp"
#include "async/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "platform/clock.hpp"
#include "shell/shell.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/fake_codex_program.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/command_calls.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::scheduler {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using shell_test::Child;
using shell_test::program_path;
using shell_test::run_to_end;
using test_support::wait_until;

class SchedulerProgram : public shell_test::FakeCodexProgram {
 protected:
  std::vector<json> consolidation_tasks() {
    std::vector<json> out;
    const json list = call("list_tasks");
    for (const auto& t : list["tasks"]) {
      if (t["name"] == "Memory Consolidation") out.push_back(t);
    }
    return out;
  }
};

TEST_F(SchedulerProgram, AfterARestartTheConsolidationTaskExistsOnceOnItsDefaultSchedule) {
  auto first = start();
  auto tasks = consolidation_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["cron_expression"], "0 4 * * *");
  EXPECT_EQ(call("ensure_memory_consolidation_task",
                 {{"cronExpression", "0 5 * * *"}})["cron_expression"],
            "0 5 * * *");
  quit(*first);

  // A run the program did not finish is not left "running" for ever.
  {
    auto conn = store::testing::open_shared(profile_.roaming_dir() / "tormalind.db");
    ASSERT_TRUE(conn);
    store::testing::exec(*conn, "UPDATE scheduled_tasks SET last_run_status = 'running'");
  }
  auto second = start();
  tasks = consolidation_tasks();
  ASSERT_EQ(tasks.size(), 1u) << log_text();
  EXPECT_EQ(tasks[0]["cron_expression"], "0 4 * * *");
  EXPECT_EQ(tasks[0]["last_run_status"], "interrupted");
  quit(*second);
}

// The program's own start-up (its setup hook over a temporary profile) on a manual clock, so
// that a minute passes when the test says so.
class SchedulerStartup : public ::testing::Test {
 protected:
  SchedulerStartup() {
    profile_.set_env("ONDRELLE_CODEX_PATH", test_support::FakeCodex::executable().string());
    profile_.set_env(std::string(app::kDisableHeartbeatVariable), "1");
    shell::ShellOptions options;
    options.clock = clock_;
    shell_ = std::make_unique<shell::Shell>(runtime_, *registry_, options);
    shell_->bus().listen([this](const shell::BusEvent& e) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
      }
      events_changed_.notify();
    });
  }
  ~SchedulerStartup() override {
    app::set_shutdown_preparation({});
    runtime_.stop();
  }

  // A final status event of the task has come.
  bool finished(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.name == "task_status_" + id && e.payload.contains("error")) return true;
    }
    return false;
  }

  test_support::TempProfile profile_;
  test_support::FakeCodex fake;
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(*parse_rfc3339("2026-12-14T09:00:59Z"));
  std::unique_ptr<commands::CommandRegistry> registry_ = commands::build_command_registry();
  std::unique_ptr<shell::Shell> shell_;
  std::mutex mutex_;
  std::vector<shell::BusEvent> events_;
  test_support::Wakeup events_changed_;
};

TEST_F(SchedulerStartup, AnEveryMinuteTaskRunsWhenItsMinutePassesOnTheProgramsClock) {
  fake.script(test_support::FakeCodex::exec_answer("tick"));
  auto setup = app::app_setup(*shell_);
  ASSERT_TRUE(setup) << setup.error();
  commands::Dispatcher dispatcher(*registry_, runtime_, *shell_);
  const json task = test_support::reply_json(test_support::call_command(
      dispatcher, "create_task",
      {{"name", "Minute"}, {"cronExpression", "* * * * *"}, {"taskPrompt", "say tick"}}));
  const std::string id = task["id"];

  // The minute comes with the first second, unless the cron check had not gone to sleep on
  // the clock yet; then the next second brings it. No step reaches another loop's period.
  bool ran = false;
  for (int step = 0; step < 5 && !ran; ++step) {
    clock_->advance(1s);
    ran = events_changed_.wait_until([&] { return finished(id); }, 20s);
  }
  ASSERT_TRUE(ran);
  auto conn = store::testing::open_shared(profile_.roaming_dir() / "tormalind.db");
  ASSERT_TRUE(conn);
  EXPECT_EQ(store::testing::text_of(*conn,
                                    "SELECT run_count || '|' || last_run_status || '|' || "
                                    "last_run_at FROM scheduled_tasks WHERE id = ?1",
                                    {id}),
            "1|success|2026-12-14T09:01:00+00:00");
  // The front end sees the same through its list.
  const json listed =
      test_support::reply_json(test_support::call_command(dispatcher, "list_tasks", {}));
  ASSERT_EQ(listed["tasks"].size(), 2u) << listed;  // with the consolidation task
  for (const auto& t : listed["tasks"]) {
    if (t["id"] == id) {
      EXPECT_EQ(t["last_run_status"], "success");
    }
  }
  EXPECT_FALSE(fake.exec_log().empty());
}

}  // namespace
}  // namespace vv::scheduler
