// The finer cases of a chat turn against the scripted fake runtime: reasoning summaries and
// plans at the end of a turn, files the turn made in the workspace, the ways "turn/start"
// can fail, a thread the runtime no longer knows, and the dispatch of a team task that is gone.
#include <gtest/gtest.h>

#include <future>

#include "chat/turn_fixture.hpp"
#include "support/process_probe.hpp"

namespace vv::chat::testing {
namespace {

TEST_F(TurnTest, ReasoningIsFlushedAtThePlanAndAPlanOnlyTurnStoresThePlanMessages) {
  auto summary = [](const std::string& item, const std::string& delta) {
    return notify("item/reasoning/summaryTextDelta",
                  turn_params({{"itemId", item}, {"summaryIndex", 0}, {"delta", delta}}));
  };
  auto plan = [](json steps) {
    return notify("turn/plan/updated", turn_params({{"plan", steps}}));
  };
  script_turn(json::array({
      turn_answer(),
      notify("item/reasoning/summaryPartAdded",
             turn_params({{"itemId", "r-blank"}, {"summaryIndex", 0}})),
      summary("r-blank", " \n\t"),
      summary("r-1", "weighing "),
      summary("r-1", "the plan"),
      plan(json::array({{{"step", "first"}, {"status", "pending"}}})),
      plan(json::array({{{"step", "first"}, {"status", "completed"}},
                        {{"step", "second"}, {"status", "inProgress"}}})),
      notify("item/agentMessage/delta", turn_params({{"delta", "  \n "}})),
      completed("completed"),
  }));
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  ASSERT_TRUE(wait_terminal("done"));

  // The blank summary is not stored; the other is stored once, before the first plan.
  auto stored = rows(
      "SELECT event_type || '|' || payload_json FROM turn_execution_events WHERE turn_id = "
      "'tu-1' ORDER BY sequence");
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0], R"(turn_started|{"type":"turn_started"})");
  ASSERT_TRUE(stored[1].starts_with("reasoning_summary|"));
  EXPECT_EQ(json::parse(stored[1].substr(18)), (json{{"type", "reasoning_summary"},
                                                     {"id", "r-1"},
                                                     {"summary_index", 0},
                                                     {"text", "weighing the plan"}}));
  EXPECT_TRUE(stored[2].starts_with("plan_update|"));
  EXPECT_TRUE(stored[3].starts_with("plan_update|"));
  EXPECT_TRUE(stored[4].starts_with("done|"));

  // Only the second plan reaches the messages; white-space text stores no message.
  auto messages = rows(
      "SELECT role || '|' || content || '|' || COALESCE(tool_calls_json, '-') || '|' || "
      "COALESCE(tool_results_json, '-') FROM messages WHERE session_id = 'S' ORDER BY rowid");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "user|hi|-|-");
  ASSERT_TRUE(messages[1].starts_with("assistant||[")) << messages[1];
  auto calls = json::parse(messages[1].substr(11, messages[1].size() - 13));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["id"], "codex-plan");
  EXPECT_EQ(calls[0]["name"], "plan_todo");
  EXPECT_EQ(calls[0]["input"]["merge"], false);
  ASSERT_EQ(calls[0]["input"]["todos"].size(), 2u);
  EXPECT_EQ(calls[0]["input"]["todos"][0]["status"], "completed");
  EXPECT_EQ(
      messages[2],
      R"(user||-|[{"content":"Codex 计划已同步","is_error":false,"tool_name":"plan_todo","tool_use_id":"codex-plan","type":"tool_result"}])");
  expect_released();
}

TEST_F(TurnTest, AFileNamedByItsRelativePathIsRecordedAndAnUnnamedOneIsNot) {
  std::filesystem::create_directories(workspace_ / "out");
  const auto named = (workspace_ / "out" / "report.md").string();
  script_turn(json::array({
      turn_answer(),
      json{{"write_file", {{"path", named}, {"text", "# report"}}}},
      json{{"write_file", {{"path", (workspace_ / "quiet.txt").string()}, {"text", "x"}}}},
      notify("item/agentMessage/delta", turn_params({{"delta", "The report is in out/report.md"}})),
      completed("completed"),
  }));
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  ASSERT_TRUE(wait_terminal("done"));
  EXPECT_EQ(rows("SELECT uri || '|' || source_tool || '|' || COALESCE(tool_use_id, '-') FROM "
                 "session_artifacts WHERE session_id = 'S'"),
            std::vector<std::string>{named + "|workspace_discovery|-"});
  expect_released();
}

struct StartCase {
  const char* name;
  json actions;          // the fake's answer to "turn/start"
  std::string text;      // the send's error text begins with this
  bool runtime_stopped;  // the safety stop ended the app-server
  bool unanswered;       // the send waits for the runtime's time limit
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class TurnStartFailure : public TurnTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(TurnStartFailure, EndsTheSendWithItsTextAndReleasesTheSession) {
  const auto& c = GetParam();
  script_turn(c.actions);
  auto send = std::async(std::launch::async, [&] { return call("codex_chat_send", send_args()); });
  // A "turn/start" that never answers waits for the runtime's time limit on the run clock;
  // the clock moves only once that request is out, so the start-up is not hurried. (The
  // guarded calls always sleep on it, so it is moved only where nothing will answer.)
  auto turn_start_sent = [&] {
    for (const auto& l : fake.transcript()) {
      if (l.find("\"turn/start\"") != std::string::npos) return true;
    }
    return false;
  };
  test_support::ClockDrive how{.step = runtime->request_timeout};
  how.may_step = [&] { return c.unanswered && turn_start_sent(); };
  auto answer = test_support::drive_clock(run_clock, send, how);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with(c.text)) << answer.error();
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_EQ(test_support::process_gone(fake.pids()[0]), c.runtime_stopped);
  ASSERT_TRUE(eventually([&] { return records_gone(); }));
  expect_released();
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TurnStartFailure,
    ::testing::Values(
        StartCase{"AcceptedWithoutId", json::array({{{"result", json::object()}}}),
                  "Codex app-server response did not include turn.id", true, false},
        StartCase{"Refused",
                  json::array({{{"error", {{"code", -32000}, {"message", "thread is busy"}}}}}),
                  "Codex app-server request failed: app-server RPC error: ", false, false},
        StartCase{"NeverAnswered", json::array({{{"hang", true}}}), "Codex startup RPC timed out",
                  true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnTest, AThreadTheRuntimeRefusesToResumeIsReplacedByANewOne) {
  ASSERT_TRUE(save_session_binding(bindings(), "S", "th-old", workspace_.string(), "velmora", "m"));
  script_turn(json::array({turn_answer(), completed("completed")}),
              {{"thread/resume",
                json::array({{{"error", {{"code", -32600}, {"message", "no such thread"}}}}})}});
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  ASSERT_TRUE(wait_terminal("done"));
  std::vector<std::string> asked;
  for (const auto& l : fake.transcript()) {
    auto v = json::parse(l);
    const std::string method = v.value("method", "");
    if (method == "thread/resume")
      asked.push_back(method + " " + v["params"].value("threadId", ""));
    if (method == "thread/start") asked.push_back(method);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"thread/resume th-old", "thread/start"}));
  auto binding = load_session_binding(bindings(), "S");
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->codex_thread_id, "th-1");
  expect_released();
}

// The runtime cannot run anything in a folder that is not there and would end the turn as
// done: the send fails at once, names the folder, stores nothing and starts no runtime.
TEST_F(TurnTest, AWorkspaceThatIsNotThereFailsTheSendAtOnce) {
  const std::string gone = (profile_.root / "no-such-workspace").string();
  json args = send_args("write a file");
  args["workspaceRoot"] = gone;
  EXPECT_EQ(err("codex_chat_send", args), "工作区文件夹不存在或无法访问：" + gone);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages WHERE session_id = 'S'"),
            std::vector<std::string>{"0"});
  for (const auto& l : fake.transcript()) EXPECT_EQ(l.find("turn/start"), std::string::npos) << l;
  EXPECT_FALSE(std::filesystem::exists(gone));
  expect_released();

  // The session is free: a turn in a folder that is there runs.
  script_turn(json::array({turn_answer(), completed("completed")}));
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  ASSERT_TRUE(wait_terminal("done"));
}

TEST_F(TurnTest, ATeamTaskThatIsGoneLogsOneDispatchError) {
  const json todo = {
      {"id", "todo-gone"}, {"ownerId", "z-1"}, {"title", "t"}, {"status", "pending"}};
  script_turn(json::array({
      turn_answer(),
      notify("item/completed", turn_params({{"item",
                                             {{"id", "call-1"},
                                              {"type", "mcpToolCall"},
                                              {"tool", "staff_task_create"},
                                              {"aggregatedOutput", todo.dump()},
                                              {"status", "completed"}}}})),
      completed("completed"),
  }));
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  ASSERT_TRUE(wait_terminal("done"));
  auto dispatch_errors = [&] {
    std::vector<std::string> out;
    for (const auto& e : log_->at_least(log::Level::kError)) {
      if (e.message != "Codex Corbelin dispatch failed") continue;
      std::string line;
      for (const auto& f : e.fields) line += f.name + "=" + f.value + ";";
      out.push_back(line);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !dispatch_errors().empty(); }));
  EXPECT_EQ(dispatch_errors(),
            std::vector<std::string>{"error=找不到待办：todo-gone;todo_id=todo-gone;"});
  EXPECT_TRUE(has(events(), "zir_todo_updated", "{}"));
}

}  // namespace
}  // namespace vv::chat::testing
