// The update commands through the dispatcher against the fake update feed: a headless shell
// on a manual clock, the platform and shell rows, an install folder (with a space in its name)
// holding the full-install marker, and a recorder of every "velmora-update-state" status.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent_core/update_policy.hpp"
#include "async/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "platform/clock.hpp"
#include "shell/shell.hpp"
#include "support/command_calls.hpp"
#include "support/fake_update_feed.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "updater/update_service.hpp"

namespace vv::updater::testing {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a new registry, shell and dispatcher over one runtime and one manual clock; the
// update service exists only after start() or a test's own start_update_service call, so tests can
// change the options first.
class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture() {
    // Commands are registered before the shell and dispatcher are built over the registry.
    commands::register_desktop_commands(registry_);
    commands::register_shell_commands(registry_);
    shell::ShellOptions options;
    options.clock = clock_;
    shell_ = std::make_unique<shell::Shell>(runtime_, registry_, options);
    shell_->set_shutdown_handler([this] { shutdown_.set_value(); });
    // Keeps only update-state events and wakes every waiter after each one.
    shell_->bus().listen([this](const shell::BusEvent& e) {
      if (e.name != kUpdateStateEvent) return;
      std::lock_guard lock(mutex_);
      statuses_.push_back(e.payload);
      changed_.notify_all();
    });
    dispatcher_ = std::make_unique<commands::Dispatcher>(registry_, runtime_, *shell_);
    // The uninstall marker makes the folder count as a full install; removing it brings the
    // not-full-install refusal.
    write_file(install_dir_ / "uninstall", "full install");
  }
  ~UpdateFixture() override {
    // Stops the runtime first, then clears the process-wide install-pending flag that a
    // handed-over install sets, so it does not carry into the next test.
    runtime_.stop();
    agent_core::clear_update_install_pending();
  }

  // Points at the fake feed with the executable inside the install folder; the loop is off so
  // tests drive checks, and prepare_shutdown only counts its calls in prepared_.
  UpdateServiceOptions options() {
    UpdateServiceOptions o;
    o.feed = feed_.feed();
    o.executable = install_dir_ / "velmora-work";
    o.background_loop = false;
    o.prepare_shutdown = [this]() -> async::Task<void> {
      ++prepared_;
      co_return;
    };
    return o;
  }
  std::shared_ptr<UpdateService> start() {
    // Keeps the service in service_, which snapshot, change and wait_for_transaction use.
    return service_ = start_update_service(*shell_, options());
  }

  commands::CommandResult call(std::string name, json args = json::object(),
                               std::string window = "main") {
    return test_support::call_command(*dispatcher_, std::move(name), std::move(args),
                                      std::move(window));
  }
  // ok and err reduce a command result to its JSON reply or its error text through the support
  // helpers.
  json ok(std::string name, json args = json::object(), std::string window = "main") {
    return test_support::reply_json(call(std::move(name), std::move(args), std::move(window)));
  }
  std::string err(std::string name, json args = json::object(), std::string window = "main") {
    return test_support::reply_error(call(std::move(name), std::move(args), std::move(window)));
  }

  std::vector<json> statuses() {
    std::lock_guard lock(mutex_);
    // Returns a copy under the lock, so callers can read it while the bus keeps appending.
    return statuses_;
  }
  // Waits (on the events, real time bounded) for a status that satisfies `pred`.
  template <class Pred>
  json wait_for_status(Pred pred) {
    std::unique_lock lock(mutex_);
    json found;
    // Scans all recorded statuses on each wake, so one recorded before the wait began also
    // matches; gives up after 60 s of real time.
    bool seen = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& s : statuses_) {
        if (pred(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no such status; last: "
                      << (statuses_.empty() ? "" : statuses_.back().dump());
    return found;
  }
  // Waits for a status emitted after the first `after` ones that satisfies `pred`.
  template <class Pred>
  json wait_for_new_status(std::size_t after, Pred pred) {
    std::unique_lock lock(mutex_);
    json found;
    bool seen = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (std::size_t i = after; i < statuses_.size(); ++i) {
        if (pred(statuses_[i])) {
          found = statuses_[i];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen);
    return found;
  }
  json wait_for_phase(const std::string& phase) {
    return wait_for_status([&](const json& s) { return s["phase"] == phase; });
  }
  // Merges runs of equal phases: checking, checking, available gives checking, available.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& s : statuses()) {
      if (out.empty() || out.back() != s["phase"]) out.push_back(s["phase"]);
    }
    return out;
  }
  // Returns once no check or install holds the transaction (an install frees it only after
  // its last status went out).
  void wait_for_transaction() { (void)service_->transaction.lock_blocking(); }
  fs::path storage() const { return profile_.local_dir() / "updater"; }
  std::vector<fs::path> payloads() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code form turns a missing storage folder into an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(storage(), ec)) {
      if (e.path().filename().string().starts_with("payload-")) out.push_back(e.path());
    }
    return out;
  }

  test_support::TempProfile profile_;
  test_support::FakeUpdateFeed feed_;
  // Starts at a fixed instant and moves only when a test advances it.
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(*parse_rfc3339("2026-12-14T12:00:00Z"));
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::shared_ptr<UpdateService> service_;
  // The space in the folder name checks that the path reaches the installer as one argument.
  fs::path install_dir_ = profile_.root / "Velmora Vido app";
  // Set by the shell's shutdown handler; install tests wait on it to know the handover happened.
  std::promise<void> shutdown_;
  std::atomic<int> prepared_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> statuses_;
};

}  // namespace vv::updater::testing
