// A running connection to the scripted fake runtime with its dispatch task, for the tests of
// notification dispatch, approvals, completion and cancellation.
//
// `say(lines)` makes the fake write the lines at once and returns only after the dispatch task
// has handled all of them and the fake has read everything the program wrote meanwhile: a probe
// notification for a turn of its own follows the lines (the dispatch handles messages strictly
// in order), and a request answered afterwards shows that the fake has read every earlier line.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "codex_runtime/client.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "store/records/agent_event.hpp"
#include "support/fake_codex.hpp"
#include "support/spawn_future.hpp"
#include "support/temp_profile.hpp"

namespace vv::codex_runtime::testing {

using nlohmann::json;
namespace ev = store::agent_event;

struct RegisteredTurn {
  TurnIdentity identity;
  async::Receiver<AgentEvent> events;
};

// The value form of each event already delivered (sorted keys, compact).
inline std::vector<std::string> delivered(async::Receiver<AgentEvent>& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(store::agent_event_to_value(*e).dump());
  return out;
}

inline std::string event_text(const AgentEvent& e) {
  return store::agent_event_to_value(e).dump();
}

struct DispatchFixture : ::testing::Test {
  test_support::TempProfile profile;
  test_support::FakeCodex fake;
  // Before the runtime: its threads may still read the clock until they are joined.
  platform::ManualClock clock{utc_now()};
  async::Runtime rt{{.workers = 2, .blocking_threads = 2}};
  CodexRuntime runtime = CodexRuntime::create(rt, clock, profile.root / "codex-home");
  std::shared_ptr<AppServerClient> client;
  std::optional<RegisteredTurn> probe;
  int probes = 0;

  // Scripts the fake (the "say" rule is added) and starts the connection with its dispatch.
  void connect(json script = json::object()) {
    script["on"]["say"] = json::array({{{"lines_from_params", true}}});
    fake.script(script);
    runtime.codex_path = test_support::FakeCodex::executable();
    auto started = run(start_app_server(runtime));
    ASSERT_TRUE(started) << started.error().text();
    client = *started;
    probe = register_turn("probe", "p");
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt, std::move(task));
  }

  // Registers an active turn (and, when given, its approval policy) on this connection.
  RegisteredTurn register_turn(const std::string& thread, std::optional<std::string> turn_id,
                               std::optional<ApprovalPolicy> policy = std::nullopt,
                               std::optional<std::uint64_t> generation = std::nullopt) {
    auto state = std::make_shared<TurnState>();
    const std::uint64_t gen = generation.value_or(client->generation);
    auto [tx, rx] = async::make_channel<AgentEvent>();
    run([](CodexRuntime r, std::string thread, std::optional<std::string> turn_id,
           std::shared_ptr<TurnState> s, std::uint64_t g, async::Sender<AgentEvent> tx,
           std::optional<ApprovalPolicy> policy) -> async::Task<void> {
      auto turns = co_await r.active_turns->lock();
      (*turns)[thread] = ActiveTurn{{}, turn_id, s, g, tx};
      turns.unlock();
      if (!policy) co_return;
      policy->turn_state = s;
      policy->generation = g;
      auto policies = co_await r.approval_policies->lock();
      (*policies)[thread] = *policy;
    }(runtime, thread, turn_id, state, gen, tx, policy));
    return RegisteredTurn{TurnIdentity{state, gen}, std::move(rx)};
  }

  ClientOutcome request(std::string method, json params = json::object()) {
    return run(app_server_request(client->transport, std::move(method), std::move(params)));
  }

  // Makes the fake write `lines` and waits until the dispatch has handled them.
  void say(std::vector<std::string> lines) {
    const std::string mark = "probe-" + std::to_string(++probes);
    lines.push_back(json{{"method", "item/agentMessage/delta"},
                         {"params", {{"threadId", "probe"}, {"turnId", "p"}, {"delta", mark}}}}
                        .dump());
    ASSERT_TRUE(request("say", {{"lines", lines}}));
    for (;;) {
      auto e = run(probe->events.recv());
      ASSERT_TRUE(e) << "the probe turn ended";
      if (event_text(*e).find(mark) != std::string::npos) break;
    }
    ASSERT_TRUE(request("ping"));
  }

  // The lines the program wrote to the fake after "initialize"/"initialized", without the
  // test's own "say" and "ping" requests.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& line : fake.transcript()) {
      auto v = json::parse(line);
      const std::string method = v.value("method", "");
      if (method == "initialize" || method == "initialized" || method == "say" ||
          method == "ping") {
        continue;
      }
      out.push_back(line);
    }
    return out;
  }

  static std::string notification(const std::string& method, json params) {
    return json{{"method", method}, {"params", std::move(params)}}.dump();
  }
  static std::string server_request(json id, const std::string& method, json params) {
    return json{{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}}.dump();
  }
};

}  // namespace vv::codex_runtime::testing
