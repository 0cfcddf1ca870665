// The platform commands through the dispatcher: a headless shell on a manual clock, the
// platform and shell rows, an `AppState` with settings in a temporary profile and the
// interactive-request registry, and a recorder of every emitted event.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "platform/clock.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "support/command_calls.hpp"
#include "support/temp_profile.hpp"

namespace vv::desktop::testing {

class DesktopFixture : public ::testing::Test {
 protected:
  DesktopFixture() {
    commands::register_desktop_commands(registry_);
    commands::register_shell_commands(registry_);
    shell::ShellOptions options;
    options.clock = clock_;
    shell_ = std::make_unique<shell::Shell>(runtime_, registry_, options);
    auto settings = settings::default_settings();
    settings.settings_path = profile_.roaming_dir() / "config.json";
    state_->settings = std::make_shared<state::SettingsState>(std::move(settings));
    state_->interactive_requests = std::make_shared<state::InteractiveRequests>();
    state_->app_handle = shell_.get();
    shell_->states().manage(state_);
    shell_->bus().listen([this](const shell::BusEvent& e) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(e.name, e.payload);
    });
    dispatcher_ = std::make_unique<commands::Dispatcher>(registry_, runtime_, *shell_);
  }
  ~DesktopFixture() override { runtime_.stop(); }

  commands::CommandResult call(std::string name, nlohmann::json args = nlohmann::json::object(),
                               std::string window = "main") {
    return test_support::call_command(*dispatcher_, std::move(name), std::move(args),
                                      std::move(window));
  }
  nlohmann::json ok(std::string name, nlohmann::json args = nlohmann::json::object(),
                    std::string window = "main") {
    return test_support::reply_json(call(std::move(name), std::move(args), std::move(window)));
  }
  std::string err(std::string name, nlohmann::json args = nlohmann::json::object(),
                  std::string window = "main") {
    return test_support::reply_error(call(std::move(name), std::move(args), std::move(window)));
  }
  void clear_events() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  test_support::TempProfile profile_;
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(utc_now());
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The platform commands against fake tools: small shell scripts in a folder of the temporary
// profile that leads PATH (then /usr/bin:/bin, unless a test keeps to the fake tools alone).
class FakeToolsFixture : public DesktopFixture {
 protected:
  FakeToolsFixture() {
    bin_ = profile_.home / "bin";
    std::filesystem::create_directories(bin_);
    profile_.set_env("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  // PATH is the fake tools' folder alone; their scripts may use shell built-ins only.
  void only_fake_tools() { profile_.set_env("PATH", bin_.string()); }

  std::filesystem::path tool(const std::string& name, const std::string& body) {
    return script(bin_ / name, body);
  }
  static std::filesystem::path script(const std::filesystem::path& p, const std::string& body) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

  std::filesystem::path bin_;
};

}  // namespace vv::desktop::testing
