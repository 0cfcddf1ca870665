// A test bed for interactive chat turns against the scripted fake runtime: the run fixture
// (application state, every event recorded, the runtime registered with the shell on a clock
// of its own) plus a session row, a workspace on disk, and waits on the recorded events.
//
// `script_turn` scripts the fake so that "thread/start" answers thread "th-1" and "turn/start"
// runs the given actions; `line` builds one notification the fake writes.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_core/update_policy.hpp"
#include "codex_runtime/run_fixture.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "store/session_store.hpp"
#include "support/wait.hpp"

namespace vv::chat::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Actions and notifications of the fake's script.
inline std::string line(const std::string& method, json params) {
  return json{{"method", method}, {"params", std::move(params)}}.dump();
}
inline json notify(const std::string& method, json params) {
  return {{"notify", {{"method", method}, {"params", std::move(params)}}}};
}
inline json turn_params(json extra = json::object()) {
  extra["threadId"] = "th-1";
  extra["turnId"] = "tu-1";
  return extra;
}
inline json completed(const std::string& status) {
  return notify("turn/completed",
                {{"threadId", "th-1"}, {"turn", {{"id", "tu-1"}, {"status", status}}}});
}
inline json turn_answer() {
  return {{"result", {{"turn", {{"id", "tu-1"}}}}}};
}

class TurnTest : public codex_runtime::testing::RunFixture {
 protected:
  TurnTest() {
    std::filesystem::create_directories(workspace_);
    workspace_ = std::filesystem::canonical(workspace_);
    with_db(
        [](store::Connection& c) { EXPECT_TRUE(store::db_ensure_session(c, "S", "t", "chat")); });
    runs_before_ = agent_core::update_policy_snapshot().active_runs;
  }

  // "thread/start" answers "th-1"; "turn/start" runs `actions`; `extra` adds rules.
  void script_turn(json actions, json extra = json::object()) {
    json script = {{"start", json::array({{{"pid", true}}})}, {"on", std::move(extra)}};
    script["on"]["thread/start"] = json::array({{{"result", {{"thread", {{"id", "th-1"}}}}}}});
    script["on"]["turn/start"] = std::move(actions);
    fake.script(script);
  }

  json send_args(std::string content = "hi") {
    return {{"sessionId", "S"}, {"content", std::move(content)}, {"workspaceRoot", workspace_}};
  }

  static bool has(const std::vector<RecordedEvent>& all, const std::string& name,
                  const std::string& fragment) {
    for (const auto& e : all) {
      if (e.name == name && e.payload.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // For state that changes without an event (a record a background task removes).
  static bool eventually(const std::function<bool()>& ready,
                         std::chrono::milliseconds limit = 20s) {
    return test_support::wait_until(ready, limit);
  }
  bool records_gone() {
    const auto keys = run(codex_runtime::registry_keys(*runtime));
    return !keys.sessions.contains("S") && keys.captures.empty();
  }

  // Waits for the broadcast of the turn's terminal event of this kind.
  // The pump broadcasts it first, then emits it on the session's own stream.
  bool wait_terminal(const std::string& type) {
    return wait_events([&](const auto& all) {
      return has(all, "agent_broadcast", "\"type\":\"" + type + "\"") &&
             has(all, "agent_event_S", "{\"type\":\"" + type + "\"");
    });
  }
  std::vector<std::string> payloads(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // Nothing of the session's turn is left: record, capture records, gate share; idle.
  void expect_released() {
    const auto keys = run(codex_runtime::registry_keys(*runtime));
    EXPECT_FALSE(keys.sessions.contains("S"));
    EXPECT_TRUE(keys.captures.empty());
    EXPECT_TRUE(keys.routes.empty());
    EXPECT_EQ(agent_core::update_policy_snapshot().active_runs, runs_before_);
    EXPECT_EQ(rows("SELECT status FROM sessions WHERE id = 'S'"), std::vector<std::string>{"idle"});
  }

  std::filesystem::path workspace_ = profile_.root / "ws";
  std::size_t runs_before_ = 0;
};

}  // namespace vv::chat::testing
