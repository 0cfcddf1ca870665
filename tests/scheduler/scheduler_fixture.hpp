// A test bed for scheduled tasks: the background-run test bed (application state over a
// migrated database, the scripted fake runtime in "exec" mode, every event recorded) with the
// scheduler and memory commands on its dispatcher, and waits on the recorded events.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codex_runtime/run_fixture.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "commands/register/registrations.hpp"
#include "scheduler/task_runner.hpp"
#include "support/wait.hpp"

namespace vv::scheduler::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

class SchedulerTest : public codex_runtime::testing::RunFixture {
 protected:
  SchedulerTest() { commands::register_scheduler_memory_commands(registry_); }

  // Waits until `done()` holds, re-checking after every event; false after a generous
  // real-time guard, so a broken run fails the test instead of hanging it.
  bool wait_until(const std::function<bool()>& done) {
    return events_changed_.wait_until(done, 60s);
  }

  // Payloads of "task_status_" + id, in order.
  std::vector<json> statuses(const std::string& task_id) {
    std::vector<json> out;
    for (const auto& e : events()) {
      if (e.name == "task_status_" + task_id) out.push_back(json::parse(e.payload));
    }
    return out;
  }
  // Waits for `count` final status events of the task.
  bool wait_for_runs(const std::string& task_id, std::size_t count) {
    return wait_until([&] {
      std::size_t finals = 0;
      for (const auto& s : statuses(task_id)) finals += s.contains("error") ? 1 : 0;
      return finals >= count;
    });
  }
  // Moves the cron clock on once the scheduler sleeps on it.
  void tick(std::chrono::seconds by) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(by);
  }

  // The stdin texts of the exec runs, in order.
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const auto& entry : fake.exec_log()) {
      if (entry.contains("stdin")) out.push_back(entry["stdin"]);
    }
    return out;
  }
  std::size_t exec_starts() {
    std::size_t n = 0;
    for (const auto& entry : fake.exec_log()) n += entry.contains("args") ? 1 : 0;
    return n;
  }

  std::optional<platform::CronJobId> job_of(const std::string& task_id) {
    auto jobs = state_->task_jobs->lock_blocking();
    auto it = jobs->find(task_id);
    if (it == jobs->end()) return std::nullopt;
    return it->second;
  }
  // Scheduler log lines after the fixture's start (the scheduler's own start line left out).
  std::vector<std::string> scheduler_lines() {
    auto lines = logged(kSchedulerTarget);
    std::erase(lines, "Tormalind cron scheduler started");
    return lines;
  }
  // For what nothing announces (a child's input): looks again every few milliseconds, false
  // after the same guard.
  static bool spin_until(const std::function<bool()>& done) {
    return test_support::wait_until(done, 60s);
  }
  // Waits for `count` scheduler log lines of this text (the recorder wakes on every line).
  bool wait_for_line(const std::string& text, std::size_t count = 1) {
    return log_->wait_for(
        [&](const std::vector<store::testing::LogRecorder::Entry>& entries) {
          std::size_t n = 0;
          for (const auto& e : entries) {
            const bool match =
                e.level >= log::Level::kInfo && e.target == kSchedulerTarget && e.message == text;
            n += match ? 1 : 0;
          }
          return n >= count;
        },
        60s);
  }
  std::string task_row(const std::string& id, const std::string& columns) {
    auto r = rows("SELECT " + columns + " FROM scheduled_tasks WHERE id = '" + id + "'");
    return r.empty() ? "<none>" : r[0];
  }

  // A run that reads its input and answers `reply`.
  static json reply_script(const std::string& reply) {
    return test_support::FakeCodex::exec_answer(reply,
                                                {.thread_id = "th-sched", .input_tokens = 3});
  }
  static json failing_script() {
    return {{"exec", {{{"read_stdin", true}}, {{"stderr", "boom"}}, {{"exit", 3}}}}};
  }
  static json hanging_script() { return {{"exec", {{{"read_stdin", true}}, {{"hang", true}}}}}; }

  // Raises the cancel flag of the background run in the session and lets its wait loop see it.
  void cancel_run(const std::string& session_id) {
    (void)run(codex_runtime::signal_session_cancel(*runtime, session_id));
    ASSERT_TRUE(run_clock.wait_for_sleepers(1));
    run_clock.advance(runtime->exec_limits.poll);
  }
};

}  // namespace vv::scheduler::testing
