// A test bed for headless, background and transient runs: the chat test bed (started
// application state over a migrated database, every event recorded), the runtime's
// configuration home written into the profile, a `CodexRuntime` registered with the shell
// that starts the scripted fake runtime on a clock of its own, and the settings' provider
// "velmora" with both confirmation switches off.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "chat/chat_fixture.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "platform/clock.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_codex.hpp"
#include "support/spawn_future.hpp"
#include "support/wait.hpp"

namespace vv::codex_runtime::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunFixture : public chat::testing::ChatTest {
 protected:
  RunFixture() {
    auto written = write_codex_config(profile_.roaming_dir());
    if (!written) ADD_FAILURE() << written.error().text();
    runtime = std::make_shared<CodexRuntime>(
        CodexRuntime::create(runtime_, run_clock, profile_.roaming_dir() / "codex-home"));
    install_config_home(*runtime, written);
    runtime->codex_path = test_support::FakeCodex::executable();
    shell_->states().manage(runtime);
    auto settings = state_->settings->lock_blocking();
    settings->provider = "velmora";
    settings->confirm_shell_commands = false;
    settings->confirm_file_writes = false;
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_, std::move(task));
  }
  template <class T>
  std::future<T> start(async::Task<T> task) {
    return test_support::spawn_future(runtime_, std::move(task));
  }
  // Moves the run clock on by `step` whenever something sleeps on it, at most `steps` times,
  // then waits for the task. Bounded, because a run may leave a watcher sleeping on the clock
  // that endless steps would wake again and again.
  template <class T>
  T drive(std::future<T>& future, async::Duration step, int steps) {
    return test_support::drive_clock(run_clock, future, {.step = step, .max_steps = steps});
  }

  // Steps the run clock by a poll whenever a task sleeps on it, so that a run whose cancel flag
  // was raised sees it on its next poll, but never more than a poll ahead of the real time since
  // the stepper began: the waits after a run's loop (the process-tree stop, the readers' join)
  // then last at least their limits in real time and end by their own events, never by these
  // steps, as a killed child's output may close late on a loaded machine. One stepper per wait.
  class PollSteps {
   public:
    explicit PollSteps(RunFixture& bed) : bed_(bed) {}
    // Waits up to `look` for a sleeper and steps; ahead of the real time it only waits `look`.
    void step(std::chrono::milliseconds look = 20ms) {
      const async::Duration poll = bed_.runtime->exec_limits.poll;
      if (moved_ >= std::chrono::steady_clock::now() - began_) {
        std::this_thread::sleep_for(look);
      } else if (bed_.run_clock.wait_for_sleepers(1, look)) {
        bed_.run_clock.advance(poll);
        moved_ += poll;
      }
    }

   private:
    RunFixture& bed_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    async::Duration moved_{};
  };
  // Waits until `done` holds while stepping the run clock (above); false after `limit`.
  template <class F>
  bool drive_polls_until(F done, std::chrono::milliseconds limit = 30s) {
    PollSteps steps(*this);
    return test_support::wait_until(
        [&] {
          if (done()) return true;
          steps.step();
          return false;
        },
        limit, 0ms);
  }

  // The run clock is this class's own: the runtime's threads are joined before it goes.
  ~RunFixture() override { runtime_.stop(); }

  RuntimeDbHandle bindings() { return runtime_db(*runtime).value(); }

  // "session|status" of every turn in the workspace's journal.
  std::vector<std::string> journal_turns(const fs::path& workspace) {
    auto conn = store::testing::open_shared(fs::canonical(workspace) / ".ondrelle" / "journal.db");
    if (!conn) return {"<no journal>"};
    return store::testing::rows_of(*conn,
                                   "SELECT session_id || '|' || status FROM journal_v2_turns "
                                   "ORDER BY id");
  }

  test_support::FakeCodex fake;
  platform::ManualClock run_clock{utc_now()};
  std::shared_ptr<CodexRuntime> runtime;
};

}  // namespace vv::codex_runtime::testing
