// A chat test bed: a headless shell whose event bus records every event (name and the frame's
// payload text), the chat rows on a dispatcher, and `AppState` over a migrated main database
// file in a temporary profile with a default workspace folder on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "platform/clock.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_profile.hpp"

namespace vv::chat::testing {

namespace fs = std::filesystem;

struct RecordedEvent {
  std::string name;
  std::string payload;  // the payload as the bridge writes it
};

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() {
    commands::register_chat_commands(registry_);
    shell::ShellOptions options;
    options.clock = clock_;
    shell_ = std::make_unique<shell::Shell>(runtime_, registry_, options);
    shell_->bus().listen([this](const shell::BusEvent& e) {
      // The frame is {"type":"event","event":<name>,"payload":<payload>}.
      const std::string head =
          "{\"type\":\"event\",\"event\":" + nlohmann::json(e.name).dump() + ",\"payload\":";
      std::lock_guard lock(events_mutex_);
      events_.push_back({e.name, e.frame.substr(head.size(), e.frame.size() - head.size() - 1)});
    });
    fs::create_directories(default_ws_);
    state_->db = std::make_shared<store::MainConnection>(store::testing::migrated_db(db_dir_));
    store::Settings settings;
    settings.workspace_root = default_ws_.string();
    state_->settings = std::make_shared<state::SettingsState>(std::move(settings));
    state_->app_handle = shell_.get();
    shell_->states().manage(state_);
    dispatcher_ = std::make_unique<commands::Dispatcher>(registry_, runtime_, *shell_);
  }
  ~ChatTest() override { runtime_.stop(); }

  commands::CommandResult call(std::string name, nlohmann::json args) {
    std::promise<commands::CommandResult> reply;
    auto answer = reply.get_future();
    EXPECT_TRUE(dispatcher_->invoke(
        {std::move(name), std::move(args), "main",
         [&reply](commands::CommandResult r) { reply.set_value(std::move(r)); }}));
    return answer.get();
  }
  // The reply text of a call that must succeed.
  std::string ok_text(std::string name, nlohmann::json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? r->text : "";
  }
  nlohmann::json ok(std::string name, nlohmann::json args) {
    auto text = ok_text(std::move(name), std::move(args));
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  std::string err(std::string name, nlohmann::json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << r->text;
    return r ? "" : r.error();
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
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  test_support::TempProfile profile_;
  fs::path db_dir_ = profile_.root / "db";
  fs::path default_ws_ = profile_.root / "default-ws";
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(*parse_rfc3339("2026-12-14T09:00:00Z"));
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::mutex events_mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace vv::chat::testing
