// A started application state for tests of the start-up and shutdown steps: a headless shell
// on a manual clock, `AppState` built by `init_app_state` over a temporary profile, and a log
// recorder.
#pragma once

#include <gtest/gtest.h>

#include "app/init_app_state.hpp"
#include "async/runtime.hpp"
#include "commands/registry.hpp"
#include "platform/clock.hpp"
#include "shell/shell.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_profile.hpp"

namespace vv::app::testing {

class AppStateFixture : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(*parse_rfc3339("2026-12-14T09:00:00Z"));
  std::unique_ptr<shell::Shell> shell_ = [this] {
    shell::ShellOptions options;
    options.clock = clock_;
    return std::make_unique<shell::Shell>(runtime_, registry_, options);
  }();
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();
  std::shared_ptr<state::AppState> state_ = [this] {
    auto s = init_app_state(*shell_);
    if (!s) ADD_FAILURE() << s.error();
    // The cron scheduler sleeps on the clock from now on.
    clock_->wait_for_sleepers(1);
    return s.value_or(nullptr);
  }();

  ~AppStateFixture() override {
    runtime_.stop();
    log::set_sink(nullptr);
  }

  template <class F>
  auto with_db(F&& f) {
    auto conn = state_->db->lock_blocking();
    return f(*conn);
  }
  void exec(std::string_view sql) {
    with_db([&](store::Connection& c) { store::testing::exec(c, sql); });
  }
  std::vector<std::string> rows(std::string_view sql) {
    return with_db([&](store::Connection& c) { return store::testing::rows_of(c, sql); });
  }
  // Info and warning messages of one target, in order.
  std::vector<std::string> logged(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : log_->at_least(log::Level::kInfo)) {
      if (e.target == target) out.push_back(e.message);
    }
    return out;
  }
};

}  // namespace vv::app::testing
