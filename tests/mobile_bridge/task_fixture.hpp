// Phone tasks against the fake relay: the background-run test bed (the scripted fake runtime
// in "exec" mode on a clock of its own) with the mobile rows, the desktop paired, and waits
// that move the account's clock (heartbeats, event ticks, completion retries) on.
#pragma once

#include <toml++/toml.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codex_runtime/run_fixture.hpp"
#include "mobile_bridge/task_run.hpp"
#include "relay_fixture.hpp"
#include "support/wait.hpp"

namespace vv::mobile_bridge::testing {

inline constexpr const char* kTask = "5a1e0c2b-7d3f-4e8a-9b6c-0d1e2f3a4b5c";
inline constexpr const char* kSecondTask = "6b2f1d3c-8e4a-4f9b-8c7d-1e2f3a4b5c6d";

// What the account's loop is doing, as far as moving its clock depends on it: the relay
// requests out, and the events posts under way. Every change is noticed on `changed`.
struct LoopWatch {
  std::atomic<int> requests_out{0};
  std::atomic<int> posts_under_way{0};
  test_support::Wakeup changed;

  // Whether the clock may move: a move would cut a request short or let a time limit on one
  // run out, so nothing may be under way.
  bool still() const { return requests_out.load() == 0 && posts_under_way.load() == 0; }
};

// The account's HTTP client, counting its requests out. A request counts until its answer has
// been handled: its end is posted behind the requesting task's own work on that task's strand,
// so it comes once the task has run on to its next wait (the pause before a retry, the next
// request, the end of the run).
class CountingClient : public net::HttpClient {
 public:
  CountingClient(std::shared_ptr<net::HttpClient> inner, std::shared_ptr<LoopWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  async::Task<net::HttpResult> send(net::HttpRequest request) override {
    auto strand = co_await boost::asio::this_coro::executor;
    ++watch_->requests_out;
    watch_->changed.notify();
    // A request cut off or a runtime stopping ends it on the spot.
    struct Unwind {
      std::shared_ptr<LoopWatch> watch;
      bool posted = false;
      ~Unwind() {
        if (!posted) end(*watch);
      }
    } unwind{watch_};
    auto answer = co_await inner_->send(std::move(request));
    boost::asio::post(strand, [watch = watch_] { end(*watch); });
    unwind.posted = true;
    co_return answer;
  }

 private:
  static void end(LoopWatch& watch) {
    --watch.requests_out;
    watch.changed.notify();
  }

  std::shared_ptr<net::HttpClient> inner_;
  std::shared_ptr<LoopWatch> watch_;
};

// The account's clock: the test's manual clock, telling whether an events post is under way.
// The pump limits each post to five seconds on this clock, and that limit sleeps from before
// the post's request goes out until its answer has been handled; nothing else on the loop
// sleeps exactly as long.
class LoopClock : public platform::Clock {
 public:
  static constexpr std::chrono::seconds kEventPostLimit{5};

  LoopClock(std::shared_ptr<platform::ManualClock> inner, std::shared_ptr<LoopWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  UtcTime now() const override { return inner_->now(); }
  SteadyTime steady_now() const override { return inner_->steady_now(); }
  async::Task<void> sleep_for(async::Duration duration) override {
    struct UnderWay {
      LoopWatch* watch;
      explicit UnderWay(LoopWatch* w) : watch(w) {
        if (watch) ++watch->posts_under_way;
      }
      ~UnderWay() {
        if (!watch) return;
        --watch->posts_under_way;
        watch->changed.notify();
      }
    } under_way{duration == kEventPostLimit ? watch_.get() : nullptr};
    co_await inner_->sleep_for(duration);
  }
  async::Task<void> sleep_until(UtcTime deadline) override {
    co_await inner_->sleep_until(deadline);
  }

 private:
  std::shared_ptr<platform::ManualClock> inner_;
  std::shared_ptr<LoopWatch> watch_;
};

class TaskRunFixture : public WithRelay<codex_runtime::testing::RunFixture> {
 protected:
  using json = nlohmann::json;

  TaskRunFixture() {
    account_->http = std::make_shared<CountingClient>(account_->http, watch_);
    account_->clock = std::make_shared<LoopClock>(loop_clock_, watch_);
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

  // Moves the account's clock on by `step` whenever something sleeps on it and nothing is under
  // way (no relay request out or unhandled, no events post), until `done` holds; false after a
  // real-time guard. A post may start just as the clock moves: one step eats a tenth of its
  // limit at most, and the next move waits for it.
  bool drive_until(const std::function<bool()>& done,
                   async::Duration step = std::chrono::milliseconds(500)) {
    constexpr std::chrono::milliseconds kLook{20};
    return test_support::wait_until(
        [&] {
          if (done()) return true;
          if (watch_->changed.wait_until([&] { return watch_->still(); }, kLook) &&
              loop_clock_->wait_for_sleepers(1, kLook) && watch_->still()) {
            loop_clock_->advance(step);
          }
          return false;
        },
        std::chrono::seconds(90));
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
  std::shared_ptr<LoopWatch> watch_ = std::make_shared<LoopWatch>();

  bool wait_slot_free() {
    return test_support::wait_until([] { return !mobile_task_slot().held(); },
                                    std::chrono::seconds(30));
  }
};

}  // namespace vv::mobile_bridge::testing
