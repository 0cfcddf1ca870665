// Scheduled tasks in the built program: the consolidation task after restarts, and an
// every-minute task run against the scripted fake runtime in real time.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shell/support/child_process.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_profile.hpp"

namespace vv::scheduler {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using shell_test::Child;
using shell_test::program_path;
using shell_test::run_to_end;
using shell_test::wait_until;

class SchedulerProgram : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    auto out = profile_.env();
    out.push_back("ONDRELLE_CODEX_PATH=" + test_support::FakeCodex::executable().string());
    for (const char* name :
         {"FAKE_CODEX_SCRIPT", "FAKE_CODEX_TRANSCRIPT", "FAKE_CODEX_PIDS", "FAKE_CODEX_EXEC_LOG"}) {
      if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
    }
    return out;
  }
  std::unique_ptr<Child> start() {
    const auto bridge = profile_.local_dir() / "bridge.json";
    std::error_code ec;
    std::filesystem::remove(bridge, ec);
    auto child =
        std::make_unique<Child>(std::vector<std::string>{program_path()}, env(), profile_.root);
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(bridge); })) << child->err();
    return child;
  }
  json call(const std::string& command, const json& args = json::object()) {
    auto r = run_to_end({program_path(), "call", command, args.dump()}, env(), profile_.root);
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
    return r.code == 0 ? json::parse(r.out) : json();
  }
  void quit(Child& child) {
    (void)call("quit_app");
    EXPECT_EQ(child.wait_for(10s), 0);
  }
  std::vector<json> consolidation_tasks() {
    std::vector<json> out;
    const json list = call("list_tasks");
    for (const auto& t : list["tasks"]) {
      if (t["name"] == "Memory Consolidation") out.push_back(t);
    }
    return out;
  }

  std::string log_text() const {
    std::ifstream in(profile_.local_dir() / "logs" / "tormalind.latest.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::FakeCodex fake;
  test_support::TempProfile profile_;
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
    auto conn = store::Connection::open(profile_.roaming_dir() / "tormalind.db");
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

TEST_F(SchedulerProgram, AnEveryMinuteTaskRecordsARunWithinSeventySeconds) {
  const json line = {{"type", "item.completed"},
                     {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", "tick"}}}};
  fake.script(
      {{"exec",
        {{{"read_stdin", true}},
         {{"write", json({{"type", "thread.started"}, {"thread_id", "th"}}).dump()}},
         {{"write", line.dump()}},
         {{"write", json({{"type", "turn.completed"}, {"usage", json::object()}}).dump()}}}}});
  auto instance = start();
  const json task =
      call("create_task",
           {{"name", "Minute"}, {"cronExpression", "* * * * *"}, {"taskPrompt", "say tick"}});
  const std::string id = task["id"];
  // Read the row straight from the database file while the program runs.
  auto conn = store::Connection::open(profile_.roaming_dir() / "tormalind.db");
  ASSERT_TRUE(conn);
  std::string stored;
  EXPECT_TRUE(wait_until(
      [&] {
        stored = store::testing::text_of(*conn,
                                         "SELECT run_count || '|' || COALESCE(last_run_status, '') "
                                         "FROM scheduled_tasks WHERE id = ?1",
                                         {id})
                     .value_or("");
        return stored.ends_with("|success");
      },
      70s))
      << stored;
  EXPECT_EQ(call("list_tasks")["tasks"][0]["last_run_status"], "success");
  EXPECT_FALSE(fake.exec_log().empty());
  quit(*instance);
}

}  // namespace
}  // namespace vv::scheduler
