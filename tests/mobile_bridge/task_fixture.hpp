// Phone tasks against the fake relay: the background-run test bed (the scripted fake runtime
// in "exec" mode on a clock of its own) with the mobile rows, the desktop paired, and waits
// that move the account's clock (heartbeats, event ticks, completion retries) on.
#pragma once

#include <toml++/toml.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "codex_runtime/run_fixture.hpp"
#include "mobile_bridge/task_run.hpp"
#include "relay_fixture.hpp"

namespace vv::mobile_bridge::testing {

inline constexpr const char* kTask = "5a1e0c2b-7d3f-4e8a-9b6c-0d1e2f3a4b5c";
inline constexpr const char* kSecondTask = "6b2f1d3c-8e4a-4f9b-8c7d-1e2f3a4b5c6d";

// The account's HTTP client, telling whether a request is out or has just been answered: a
// 5-second limit on a request must not run out on the test's clock while the request and the
// handling of its answer take real time.
class CountingClient : public net::HttpClient {
 public:
  explicit CountingClient(std::shared_ptr<net::HttpClient> inner) : inner_(std::move(inner)) {}
  async::Task<net::HttpResult> send(net::HttpRequest request) override {
    struct Out {
      CountingClient& c;
      explicit Out(CountingClient& client) : c(client) { ++c.out_; }
      ~Out() {
        std::lock_guard lock(c.mutex_);
        c.last_answer_ = std::chrono::steady_clock::now();
        --c.out_;
      }
    } out{*this};
    co_return co_await inner_->send(std::move(request));
  }
  // No request out, and the last answer is some time back.
  bool idle() const {
    if (out_.load() > 0) return false;
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() - last_answer_ > std::chrono::milliseconds(30);
  }

 private:
  std::shared_ptr<net::HttpClient> inner_;
  std::atomic<int> out_{0};
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_answer_{};
};

class TaskRunFixture : public WithRelay<codex_runtime::testing::RunFixture> {
 protected:
  using json = nlohmann::json;

  TaskRunFixture() {
    account_->http = http_;
    pair();
  }

  // An "exec" script: reads its prompt, writes these events, then ends its turn (or hangs).
  static json run_script(std::vector<json> steps, bool hang = false) {
    json exec = json::array({{{"read_stdin", true}}, {{"pid", true}}});
    for (auto& s : steps) exec.push_back(std::move(s));
    if (hang) {
      exec.push_back({{"hang", true}});
    } else {
      exec.push_back(test_support::FakeCodex::exec_line(
          {{"type", "turn.completed"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}));
    }
    return {{"exec", exec}, {"exec_env", {kMobileTaskCapabilityVariable}}};
  }
  static json line(const json& event) { return test_support::FakeCodex::exec_line(event); }
  static json item(const std::string& phase, const std::string& type, std::string text = "") {
    json i = {{"id", "i-" + type}, {"type", type}};
    if (!text.empty()) i["text"] = std::move(text);
    return line({{"type", phase}, {"item", i}});
  }
  static json reply(const std::string& text) {
    return item("item.completed", "agent_message", text);
  }

  // Moves the account's clock on by `step` whenever something sleeps on it and no relay
  // request is out, at most one step per 15 ms, until `done` holds; false after a real-time
  // guard.
  bool drive_until(const std::function<bool()>& done,
                   async::Duration step = std::chrono::milliseconds(500)) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > guard) return false;
      if (!http_->idle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (loop_clock_->wait_for_sleepers(1, std::chrono::milliseconds(20))) {
        loop_clock_->advance(step);
        // A request about to go out (its limit already sleeping) gets real time to do so.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    }
    return true;
  }
  // Lets the runtime's run notice its cancel flag, until the task slot is free again.
  bool drive_run_clock_until_slot_free() {
    return test_support::wait_until(
        [&] {
          if (run_clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) {
            run_clock.advance(runtime->exec_limits.poll);
          }
          return !mobile_task_slot().held();
        },
        std::chrono::seconds(60));
  }

  // The application data folder as the agent runtime's MCP host is told it.
  std::filesystem::path mcp_app_data_dir() {
    auto config = toml::parse_file((runtime->codex_home / "config.toml").string());
    auto dir =
        config["mcp_servers"]["tormalind"]["env"]["TORMALIND_APP_DATA_DIR"].value<std::string>();
    return dir.value_or("<none>");
  }

  std::vector<json> task_changes() {
    std::vector<json> out;
    for (const auto& e : events()) {
      if (e.name == "mobile_task_changed") out.push_back(json::parse(e.payload));
    }
    return out;
  }
  bool wait_changes(std::size_t count) {
    return wait_events([&](const auto&) { return task_changes().size() >= count; },
                       std::chrono::seconds(60));
  }
  std::shared_ptr<CountingClient> http_ = std::make_shared<CountingClient>(account_->http);

  bool wait_slot_free() {
    return test_support::wait_until([] { return !mobile_task_slot().held(); },
                                    std::chrono::seconds(30));
  }
};

}  // namespace vv::mobile_bridge::testing
