// A chat test bed: the started application state of the start-up tests (headless shell on a
// manual clock, `AppState` over a migrated main database file in a temporary profile, a log
// recorder), the chat rows on a dispatcher, a default workspace folder on disk, and every
// event of the shell's bus recorded with its payload as the bridge writes it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_state_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "support/command_calls.hpp"
#include "support/wait.hpp"

namespace vv::chat::testing {

namespace fs = std::filesystem;

struct RecordedEvent {
  std::string name;
  std::string payload;  // the payload text inside the bridge's frame
};

class ChatTest : public app::testing::AppStateFixture {
 protected:
  ChatTest() {
    commands::register_chat_commands(registry_);
    shell_->bus().listen([this](const shell::BusEvent& e) {
      // The frame is {"type":"event","event":<name>,"payload":<payload>}.
      const std::string head =
          "{\"type\":\"event\",\"event\":" + nlohmann::json(e.name).dump() + ",\"payload\":";
      {
        std::lock_guard lock(events_mutex_);
        events_.push_back({e.name, e.frame.substr(head.size(), e.frame.size() - head.size() - 1)});
      }
      events_changed_.notify();
    });
    fs::create_directories(default_ws_);
    state_->settings->lock_blocking()->workspace_root = default_ws_.string();
    shell_->states().manage(state_);
  }

  commands::CommandResult call(std::string name, nlohmann::json args) {
    return test_support::call_command(dispatcher_, std::move(name), std::move(args));
  }
  std::string ok_text(std::string name, nlohmann::json args) {
    return test_support::reply_text(call(std::move(name), std::move(args)));
  }
  nlohmann::json ok(std::string name, nlohmann::json args) {
    return test_support::reply_json(call(std::move(name), std::move(args)));
  }
  std::string err(std::string name, nlohmann::json args) {
    return test_support::reply_error(call(std::move(name), std::move(args)));
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Waits until `ready` holds over the events recorded so far, looking again after each new
  // one; false after `limit` of real time, so a broken run fails instead of hanging.
  bool wait_events(const std::function<bool(const std::vector<RecordedEvent>&)>& ready,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return events_changed_.wait_until([&] { return ready(events()); }, limit);
  }

  fs::path default_ws_ = profile_.root / "default-ws";
  commands::Dispatcher dispatcher_{registry_, runtime_, *shell_};
  std::mutex events_mutex_;
  std::vector<RecordedEvent> events_;
  test_support::Wakeup events_changed_;
};

}  // namespace vv::chat::testing
