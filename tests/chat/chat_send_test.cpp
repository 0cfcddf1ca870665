// A chat turn through `codex_chat_send` against the scripted fake runtime: the answer, the
// events in the runtime's order, the stored rows, the refusal of a second turn, approvals,
// both cancel commands, and every way a turn can end releasing the session.
#include <gtest/gtest.h>

#include "app/shutdown_preparation.hpp"
#include "chat/local_turn.hpp"
#include "chat/turn_fixture.hpp"
#include "chat/turn_pump.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "support/process_probe.hpp"

namespace vv::chat::testing {
namespace {

// The scripted runtime's actions for one full turn, in the order the fake plays them: the
// turn/started notice, the answer to the turn request, two text deltas around one command item, a
// token usage update and a completed turn. The token numbers (120 in, 30 out, a window of 1000)
// reappear below in context_usage, in done and in the sessions row.
json main_road_actions() {
  return json::array({
      // Before the answer: the route keeps it until the turn id is known.
      notify("turn/started", {{"threadId", "th-1"}, {"turn", {{"id", "tu-1"}}}}),
      turn_answer(),
      notify("item/agentMessage/delta", turn_params({{"delta", "Hello "}})),
      notify("item/started",
             turn_params(
                 {{"item", {{"id", "cmd-1"}, {"type", "commandExecution"}, {"command", "ls"}}}})),
      notify("item/completed", turn_params({{"item",
                                             {{"id", "cmd-1"},
                                              {"type", "commandExecution"},
                                              {"aggregatedOutput", "a.txt\n"},
                                              {"exitCode", 0},
                                              {"status", "completed"}}}})),
      notify("item/agentMessage/delta", turn_params({{"delta", "world"}})),
      notify("thread/tokenUsage/updated",
             turn_params({{"tokenUsage",
                           {{"total", {{"inputTokens", 120}, {"outputTokens", 30}}},
                            {"last", {{"inputTokens", 120}}},
                            {"modelContextWindow", 1000}}}})),
      completed("completed"),
  });
}

TEST_F(TurnTest, ATurnAnswersItsIdsStreamsInOrderAndStoresItsRows) {
  script_turn(main_road_actions());
  // The send's reply carries only the thread and turn ids, so the streamed events are read only
  // after waiting for the terminal done.
  EXPECT_EQ(ok_text("codex_chat_send", send_args("list the files")),
            R"({"threadId":"th-1","turnId":"tu-1"})");
  ASSERT_TRUE(wait_terminal("done"));

  // The broadcast of the new turn comes before anything of the turn itself.
  const auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].name, "agent_broadcast");
  EXPECT_EQ(all[0].payload, R"({"sessionId":"S","type":"run_status"})");
  // Text deltas become text_delta. The commandExecution item becomes a shell tool_start/tool_end
  // pair, whose input is the item itself and whose result is its aggregatedOutput. The usage
  // update becomes context_usage.
  EXPECT_EQ(
      payloads("agent_event_S"),
      (std::vector<std::string>{
          R"({"type":"run_status","iteration":1,"phase":"thinking","detail":"正在处理任务"})",
          R"({"type":"text_segment_start","iteration":1})",
          R"({"type":"text_delta","delta":"Hello "})",
          R"({"type":"tool_start","id":"cmd-1","name":"shell","input":{"command":"ls","id":"cmd-1","type":"commandExecution"}})",
          R"({"type":"tool_end","id":"cmd-1","name":"shell","result":"a.txt\n","is_error":false})",
          R"({"type":"text_delta","delta":"world"})",
          R"({"type":"context_usage","estimated_input_tokens":120,"total_input_budget":1000,"trigger_threshold":600,"cumulative_input_tokens":120,"cumulative_output_tokens":30,"rolling_summary_version":0,"auto_compact_threshold":0})",
          R"({"type":"run_status","iteration":1,"phase":"closing","detail":"任务已完成"})",
          R"({"type":"done","total_input_tokens":120,"total_output_tokens":30})",
      }));
  // The broadcast copy of done carries the same totals plus the session id, with its keys in
  // sorted order.
  EXPECT_EQ(payloads("agent_broadcast").back(),
            R"({"sessionId":"S","total_input_tokens":120,"total_output_tokens":30,"type":"done"})");

  // The stored messages are the user's text, an assistant row holding only the tool call, a user
  // row holding only its result, and one assistant row with both deltas joined. COALESCE turns a
  // NULL column into '-', so an empty column and a missing one stay apart.
  EXPECT_EQ(
      rows("SELECT role || '|' || content || '|' || COALESCE(tool_calls_json, '-') || '|' "
           "|| COALESCE(tool_results_json, '-') FROM messages WHERE session_id = 'S' "
           "ORDER BY rowid"),
      (std::vector<std::string>{
          "user|list the files|-|-",
          R"(assistant||[{"id":"cmd-1","input":{"command":"ls","id":"cmd-1","type":"commandExecution"},"name":"shell","type":"tool_use"}]|-)",
          R"(user||-|[{"content":"a.txt\n","is_error":false,"tool_name":"shell","tool_use_id":"cmd-1","type":"tool_result"}])",
          "assistant|Hello world|-|-",
      }));
  // Only four turn events are journaled, numbered from 1; the text deltas and status updates are
  // not among them.
  EXPECT_EQ(rows("SELECT sequence || '|' || event_type FROM turn_execution_events "
                 "WHERE turn_id = 'tu-1' ORDER BY sequence"),
            (std::vector<std::string>{"1|turn_started", "2|tool_start", "3|tool_end", "4|done"}));
  EXPECT_EQ(rows("SELECT total_input_tokens || '|' || total_output_tokens FROM sessions"),
            std::vector<std::string>{"120|30"});
  // The session must be free again here, or the second send below would be refused.
  expect_released();

  // The next turn resumes the bound thread.
  script_turn(json::array({turn_answer(), completed("completed")}));
  EXPECT_TRUE(call("codex_chat_send", send_args("again")));
  // Two done broadcasts are awaited, one per turn, because the first turn's events are still in
  // the list.
  ASSERT_TRUE(wait_events([](const auto& all) {
    int done = 0;
    for (const auto& e : all)
      done += e.name == "agent_broadcast" && e.payload.find("\"done\"") != std::string::npos;
    return done == 2;
  }));
  bool resumed = false;
  // The second turn must resume the thread th-1 bound by the first instead of starting a new
  // thread.
  for (const auto& l : fake.transcript()) {
    auto v = json::parse(l);
    if (v.value("method", "") == "thread/resume") {
      resumed = true;
      EXPECT_EQ(v["params"]["threadId"], "th-1");
    }
  }
  EXPECT_TRUE(resumed);
  expect_released();
}

// The second argument of script_turn maps a request method to the actions the fake plays when that
// request arrives. Here turn/interrupt is answered and then followed by an interrupted completion.
TEST_F(TurnTest, ASecondSendIsRefusedAndChatCancelInterruptsTheTurn) {
  script_turn(
      json::array({turn_answer()}),
      {{"turn/interrupt", json::array({{{"result", json::object()}}, completed("interrupted")})}});
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  // The first turn is still running, so the session refuses a second one.
  EXPECT_EQ(err("codex_chat_send", send_args("second")),
            "session already has an active Codex turn");

  // The interrupt sent for chat_cancel must name the thread and turn the session is running.
  EXPECT_EQ(ok_text("chat_cancel", {{"sessionId", "S"}}), "null");
  bool interrupted = false;
  for (const auto& l : fake.transcript()) {
    auto v = json::parse(l);
    if (v.value("method", "") == "turn/interrupt") {
      interrupted = true;
      EXPECT_EQ(v["params"], (json{{"threadId", "th-1"}, {"turnId", "tu-1"}}));
    }
  }
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(has(events(), "agent_event_S", R"({"type":"cancelled"})"));
  EXPECT_TRUE(has(events(), "agent_broadcast", R"({"sessionId":"S","type":"cancelled"})"));
  // The records may outlast the cancel reply, so they are polled rather than checked once.
  ASSERT_TRUE(eventually([&] { return records_gone(); }));
  expect_released();
  // The cancelled turn leaves no assistant row.
  EXPECT_EQ(rows("SELECT count(*) FROM messages WHERE role = 'assistant'"),
            std::vector<std::string>{"0"});
}

// The fake never answers the interrupt (hang), so chat_cancel blocks. It runs on another thread
// while run_clock is moved by one request_timeout, and only once the interrupt has reached the
// fake.
TEST_F(TurnTest, AnInterruptThatIsIgnoredEndsTheRuntimeAtTheLimit) {
  script_turn(json::array({turn_answer()}), {{"turn/interrupt", json::array({{{"hang", true}}})}});
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  auto cancel = std::async(std::launch::async, [&] {
    return call("chat_cancel", {{"sessionId", "S"}});
  });
  // The interrupt waits on the runtime's clock: at the limit the tree is ended. One step only:
  // a second would also pass the limit of the tree's stop, which takes real time under load.
  auto interrupt_sent = [&] {
    for (const auto& l : fake.transcript()) {
      if (json::parse(l).value("method", "") == "turn/interrupt") return true;
    }
    return false;
  };
  EXPECT_TRUE(test_support::drive_clock(
      run_clock, cancel,
      {.step = runtime->request_timeout, .max_steps = 1, .may_step = interrupt_sent}));
  // The fake started exactly one runtime process, and reaching the limit must have ended it.
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(test_support::process_gone(fake.pids()[0]));
  ASSERT_TRUE(eventually([&] { return records_gone(); }));
  expect_released();
}

TEST_F(TurnTest, RespondPermissionAnswersTheRuntimeRequest) {
  // With shell confirmation on, the runtime's approval request reaches the window as
  // permission_request, and its JSON-RPC id 7 becomes the request_id "7".
  state_->settings->lock_blocking()->confirm_shell_commands = true;
  script_turn(
      json::array({turn_answer(),
                   {{"request",
                     {{"id", 7},
                      {"method", "item/commandExecution/requestApproval"},
                      {"params", turn_params({{"command", "rm x"}, {"reason", "clean up"}})}}}}}),
      {{"turn/interrupt", json::array({{{"result", json::object()}}, completed("interrupted")})}});
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  ASSERT_TRUE(wait_events([](const auto& all) {
    return has(all, "agent_event_S", "\"type\":\"permission_request\"");
  }));
  EXPECT_TRUE(has(events(), "agent_event_S", R"("request_id":"7","tool_name":"shell")"));
  EXPECT_EQ(rows("SELECT event_type FROM turn_execution_events ORDER BY sequence"),
            (std::vector<std::string>{"turn_started", "permission_request"}));

  // forSession true becomes the decision acceptForSession in the reply written back to the fake,
  // which the transcript check below looks for.
  EXPECT_EQ(
      ok_text("respond_permission", {{"requestId", "7"}, {"approved", true}, {"forSession", true}}),
      "null");
  // A request is answered once; the second answer finds nothing.
  EXPECT_EQ(err("respond_permission", {{"requestId", "7"}, {"approved", true}}),
            "Codex approval request was not found or expired");
  // The interrupt is answered only after the fake has read every earlier line.
  EXPECT_TRUE(call("codex_chat_cancel", {{"threadId", "th-1"}, {"turnId", "tu-1"}}));
  const auto transcript = fake.transcript();
  EXPECT_NE(std::find(transcript.begin(), transcript.end(),
                      R"({"id":7,"result":{"decision":"acceptForSession"}})"),
            transcript.end());
  ASSERT_TRUE(wait_terminal("cancelled"));
  // The capture record goes with the runtime's own end of the turn, which may come after.
  ASSERT_TRUE(eventually([&] { return records_gone(); }));
  expect_released();
}

// A confirmation the application keeps in pending_confirmations is found by the same command. The
// denial goes through its channel and the entry is removed, so a second answer fails.
TEST_F(TurnTest, AConfirmationTheApplicationKeepsIsAnsweredFirst) {
  auto [tx, rx] = async::make_channel<bool>();
  state_->pending_confirmations->lock_blocking()->emplace("c-1", tx);
  EXPECT_EQ(ok_text("respond_permission", {{"requestId", "c-1"}, {"approved", false}}), "null");
  EXPECT_EQ(run(rx.recv()), std::optional<bool>(false));
  EXPECT_EQ(err("respond_permission", {{"requestId", "c-1"}, {"approved", true}}),
            "Codex approval request was not found or expired");
}

TEST_F(TurnTest, CodexChatCancelNeedsASessionOrBothIds) {
  // Without a session id, both thread and turn ids are needed.
  EXPECT_EQ(err("codex_chat_cancel", {{"threadId", "th-1"}}), "缺少 sessionId 或 threadId/turnId");
  // An unknown turn, or a session given with no active turn, is answered with null and starts
  // nothing.
  EXPECT_EQ(ok_text("codex_chat_cancel", {{"threadId", "th-1"}, {"turnId", "nope"}}), "null");
  EXPECT_EQ(ok_text("codex_chat_cancel", {{"sessionId", "S"}, {"threadId", "x"}}), "null");
  // Nothing ran: no runtime was started.
  EXPECT_TRUE(fake.transcript().empty());
  // chat_cancel of an idle session still reports the cancel.
  EXPECT_EQ(ok_text("chat_cancel", {{"sessionId", "S"}}), "null");
  // Even with no turn, chat_cancel emits cancelled once on each stream.
  EXPECT_EQ(payloads("agent_event_S"), std::vector<std::string>{R"({"type":"cancelled"})"});
  EXPECT_EQ(payloads("agent_broadcast"),
            std::vector<std::string>{R"({"sessionId":"S","type":"cancelled"})"});
}

// Every way a turn ends leaves the session idle, without its records and gate share, and
// open to the next send.
struct Ending {
  // Shown through SCOPED_TRACE, so that a failure names its ending.
  const char* name;
  // The actions the fresh runtime plays for this ending.
  json actions;
  const char* terminal;  // the broadcast type, or "" when the pump emits none
};

TEST_F(TurnTest, EveryWayOfEndingReleasesTheSession) {
  const std::vector<Ending> endings = {
      {"completed", json::array({turn_answer(), completed("completed")}), "done"},
      {"interrupted", json::array({turn_answer(), completed("interrupted")}), "cancelled"},
      {"failed",
       json::array(
           {turn_answer(),
            notify("turn/completed",
                   {{"threadId", "th-1"},
                    {"turn",
                     {{"id", "tu-1"}, {"status", "failed"}, {"error", {{"message", "boom"}}}}}})}),
       "error"},
      // Crashes when the test asks, once the send has answered.
      {"crashed", json::array({turn_answer()}), "error"},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    // The fake reads its script when it starts: each ending gets a new runtime.
    if (auto client = run(codex_runtime::current_app_server(*runtime))) {
      ASSERT_TRUE(run(codex_runtime::stop_runtime_for_safety(*runtime, client,
                                                             codex_runtime::kReasonConfigChanged)));
    }
    // Every script also answers a crash_now request with a crash, which only the crashed ending
    // sends.
    script_turn(ending.actions, {{"crash_now", json::array({{{"crash", true}}})}});
    // Broadcasts of earlier endings stay in the list, so the wait needs at least two new ones past
    // this count, the last being the expected terminal type.
    const auto before = payloads("agent_broadcast").size();
    auto sent = call("codex_chat_send", send_args());
    ASSERT_TRUE(sent) << sent.error();
    if (std::string(ending.name) == "crashed") {
      auto client = run(codex_runtime::current_app_server(*runtime));
      // The request fails because the runtime dies instead of answering.
      EXPECT_FALSE(
          run(codex_runtime::app_server_request(client->transport, "crash_now", json::object())));
    }
    ASSERT_TRUE(wait_events([&](const auto&) {
      auto b = payloads("agent_broadcast");
      return b.size() > before + 1 && b.back().find(std::string("\"type\":\"") + ending.terminal +
                                                    "\"") != std::string::npos;
    })) << ending.name
        << " " << [&] {
             std::string all;
             for (const auto& e : events()) all += e.name + " " + e.payload + "\n";
             return all;
           }();
    // A crashed runtime's capture is released once its tree is seen to be gone.
    if (std::string(ending.name) == "crashed") {
      ASSERT_TRUE(eventually([&] {
        // The crashed tree is rechecked on run_clock. Advancing it by exec_limits.recheck whenever
        // something sleeps on it lets that check run without real waiting.
        if (run_clock.sleepers() > 0) run_clock.advance(runtime->exec_limits.recheck);
        return records_gone();
      }));
    }
    // Every ending, crashed or not, must drop its records and leave the session free before the
    // next pass sends again.
    ASSERT_TRUE(eventually([&] { return records_gone(); }));
    expect_released();
  }
}

// A provider that refuses the key may quote it in its reply: the turn's error reaches the
// window and the turn's rows without it.
TEST_F(TurnTest, AFailedTurnsErrorIsShownAndStoredWithoutTheKeyItEchoes) {
  // The failed turn's message embeds this key, and every place the message reaches must show
  // [REDACTED] in its place.
  const std::string key = "sk-live-0123456789abcdefghijkl";
  script_turn(json::array(
      {turn_answer(),
       notify("turn/completed",
              {{"threadId", "th-1"},
               {"turn",
                {{"id", "tu-1"},
                 {"status", "failed"},
                 {"error",
                  {{"message", "unexpected status 401 Unauthorized: Incorrect API key provided: " +
                                   key + " (see your account)"}}}}}})}));
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  ASSERT_TRUE(wait_terminal("error"));
  const std::string shown =
      "unexpected status 401 Unauthorized: Incorrect API key provided: [REDACTED] (see your "
      "account)";
  // The session stream, the broadcast and the journaled error row must all hold the same redacted
  // text.
  EXPECT_EQ(json::parse(payloads("agent_event_S").back()),
            (json{{"type", "error"}, {"message", shown}}));
  EXPECT_EQ(json::parse(payloads("agent_broadcast").back())["message"], shown);
  EXPECT_EQ(rows("SELECT json_extract(payload_json, '$.message') FROM turn_execution_events "
                 "WHERE event_type = 'error'"),
            std::vector<std::string>{shown});
  // No event payload of any name may contain the key.
  for (const auto& e : events()) EXPECT_EQ(e.payload.find(key), std::string::npos) << e.name;
}

TEST_F(TurnTest, AStoppedRuntimeEndsTheTurnWithItsReason) {
  // The turn is still open when the runtime is stopped for safety, so the turn ends with an error
  // that names the stop reason.
  script_turn(json::array({turn_answer()}));
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  auto client = run(codex_runtime::current_app_server(*runtime));
  ASSERT_TRUE(client);
  EXPECT_TRUE(run(codex_runtime::stop_runtime_for_safety(*runtime, client,
                                                         codex_runtime::kReasonConfigChanged)));
  ASSERT_TRUE(wait_terminal("error"));
  EXPECT_TRUE(has(events(), "agent_event_S", codex_runtime::kReasonConfigChanged)) << [&] {
    std::string all;
    for (const auto& e : events()) all += e.name + " " + e.payload + "\n";
    return all;
  }();
  ASSERT_TRUE(eventually([&] { return records_gone(); }));
  expect_released();
}

TEST_F(TurnTest, AClosedChannelEndsTheTurnWithAnError) {
  // The fake answers the finish request with the turn's completion, so the test decides when the
  // runtime ends the turn after the channel is gone.
  script_turn(json::array({turn_answer()}), {{"finish", json::array({completed("completed")})}});
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  const auto before = events().size();
  // Dropping the routes closes the turn's channel while the runtime keeps running.
  run(codex_runtime::drop_routes(*runtime));
  // The window is told that the turn ended, after the session went idle.
  ASSERT_TRUE(wait_terminal("error"));
  // The registry no longer lists the session, and its row is idle before the window is told.
  EXPECT_FALSE(run(codex_runtime::registry_keys(*runtime)).sessions.contains("S"));
  EXPECT_EQ(rows("SELECT status FROM sessions WHERE id = 'S'"), std::vector<std::string>{"idle"});
  const auto all = events();
  std::vector<std::string> ending;
  // Only the events after the drop are compared: the broadcast comes before the session stream's
  // error, and both carry kChannelClosedError.
  for (auto i = before; i < all.size(); ++i) ending.push_back(all[i].name + " " + all[i].payload);
  const std::string message(kChannelClosedError);
  EXPECT_EQ(ending, (std::vector<std::string>{
                        R"(agent_broadcast {"message":")" + message +
                            R"(","sessionId":"S","type":"error"})",
                        R"(agent_event_S {"type":"error","message":")" + message + R"("})"}));
  // The runtime's own end of the turn then releases its capture record.
  auto client = run(codex_runtime::current_app_server(*runtime));
  ASSERT_TRUE(run(codex_runtime::app_server_request(client->transport, "finish", json::object())));
  ASSERT_TRUE(eventually([&] { return records_gone(); }));
  expect_released();
}

TEST_F(TurnTest, ProgramShutdownEndsTheTurnAndItsRuntime) {
  script_turn(json::array({turn_answer()}));
  ASSERT_TRUE(call("codex_chat_send", send_args()));
  // prepare_shutdown has finished by the time run returns, so the release and the ended process
  // are checked without waiting.
  run(app::prepare_shutdown(*state_, *clock_, runtime));
  expect_released();
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(test_support::process_gone(fake.pids()[0]));
}

}  // namespace
}  // namespace vv::chat::testing
