// Agent events on the shell's real event bus: the emitted form, the broadcast form and the
// event-name rule, as the bridge writes them.
#include "agent_core/agent_events.hpp"

#include "chat/chat_fixture.hpp"

namespace vv::agent_core::testing {
namespace {

namespace ev = store::agent_event;
using nlohmann::json;

// Reuses the chat fixture's shell and its recorded event list (events()).
class AgentEventEmission : public chat::testing::ChatTest {};

TEST_F(AgentEventEmission, EveryKindInItsEmittedAndBroadcastForm) {
  struct Case {
    store::AgentEvent event;
    std::string emitted;
    std::string broadcast;
  };
  const Case cases[] = {
      {ev::RunStatus{1, "thinking", "正在处理任务"},
       R"({"type":"run_status","iteration":1,"phase":"thinking","detail":"正在处理任务"})",
       R"({"detail":"正在处理任务","iteration":1,"phase":"thinking","sessionId":"s-1","type":"run_status"})"},
      {ev::TextSegmentStart{4294967295u}, R"({"type":"text_segment_start","iteration":4294967295})",
       R"({"iteration":4294967295,"sessionId":"s-1","type":"text_segment_start"})"},
      {ev::TextDelta{"q\"b\\c\n\x01é"}, R"({"type":"text_delta","delta":"q\"b\\c\n\u0001é"})",
       R"({"delta":"q\"b\\c\n\u0001é","sessionId":"s-1","type":"text_delta"})"},
      {ev::ReasoningSummaryStart{"r", 2},
       R"({"type":"reasoning_summary_start","id":"r","summary_index":2})",
       R"({"id":"r","sessionId":"s-1","summary_index":2,"type":"reasoning_summary_start"})"},
      {ev::ReasoningSummaryDelta{"r", 0, "d"},
       R"({"type":"reasoning_summary_delta","id":"r","summary_index":0,"delta":"d"})",
       R"({"delta":"d","id":"r","sessionId":"s-1","summary_index":0,"type":"reasoning_summary_delta"})"},
      {ev::ToolStart{"i", "shell", nullptr},
       R"({"type":"tool_start","id":"i","name":"shell","input":null})",
       R"({"id":"i","input":null,"name":"shell","sessionId":"s-1","type":"tool_start"})"},
      {ev::ToolStart{"i", "shell", json{{"z", 1}, {"a", 2}}},
       R"({"type":"tool_start","id":"i","name":"shell","input":{"a":2,"z":1}})",
       R"({"id":"i","input":{"a":2,"z":1},"name":"shell","sessionId":"s-1","type":"tool_start"})"},
      {ev::ToolOutputDelta{"i", "out"}, R"({"type":"tool_output_delta","id":"i","delta":"out"})",
       R"({"delta":"out","id":"i","sessionId":"s-1","type":"tool_output_delta"})"},
      {ev::ToolEnd{"i", "shell", "ok", true},
       R"({"type":"tool_end","id":"i","name":"shell","result":"ok","is_error":true})",
       R"({"id":"i","is_error":true,"name":"shell","result":"ok","sessionId":"s-1","type":"tool_end"})"},
      {ev::PermissionRequest{"7", "shell", json{{"cmd", "ls"}}, "why", false},
       R"({"type":"permission_request","request_id":"7","tool_name":"shell","tool_input":{"cmd":"ls"},"description":"why","allow_for_session":false})",
       R"({"allow_for_session":false,"description":"why","request_id":"7","sessionId":"s-1","tool_input":{"cmd":"ls"},"tool_name":"shell","type":"permission_request"})"},
      {ev::PermissionResolved{"7"}, R"({"type":"permission_resolved","request_id":"7"})",
       R"({"request_id":"7","sessionId":"s-1","type":"permission_resolved"})"},
      {ev::ContextUsage{1, 2, 3, 4, 5, 0, 0},
       R"({"type":"context_usage","estimated_input_tokens":1,"total_input_budget":2,"trigger_threshold":3,"cumulative_input_tokens":4,"cumulative_output_tokens":5,"rolling_summary_version":0,"auto_compact_threshold":0})",
       R"({"auto_compact_threshold":0,"cumulative_input_tokens":4,"cumulative_output_tokens":5,"estimated_input_tokens":1,"rolling_summary_version":0,"sessionId":"s-1","total_input_budget":2,"trigger_threshold":3,"type":"context_usage"})"},
      {ev::Done{10, 20}, R"({"type":"done","total_input_tokens":10,"total_output_tokens":20})",
       R"({"sessionId":"s-1","total_input_tokens":10,"total_output_tokens":20,"type":"done"})"},
      {ev::Cancelled{}, R"({"type":"cancelled"})", R"({"sessionId":"s-1","type":"cancelled"})"},
      {ev::Error{"Codex turn 执行失败"}, R"({"type":"error","message":"Codex turn 执行失败"})",
       R"({"message":"Codex turn 执行失败","sessionId":"s-1","type":"error"})"},
      {ev::PlanUpdate{}, R"({"type":"plan_update","items":[]})",
       R"({"items":[],"sessionId":"s-1","type":"plan_update"})"},
      {ev::PlanUpdate{{{"2", "b", "pending"}, {"1", "a", "completed"}}},
       R"({"type":"plan_update","items":[{"id":"2","content":"b","status":"pending"},{"id":"1","content":"a","status":"completed"}]})",
       R"({"items":[{"content":"b","id":"2","status":"pending"},{"content":"a","id":"1","status":"completed"}],"sessionId":"s-1","type":"plan_update"})"},
  };
  // Both forms go onto the same sink, one pair per case, so recorded events alternate named event
  // and broadcast.
  auto& sink = shell_->events();
  for (const auto& c : cases) {
    ASSERT_TRUE(emit_agent_event(sink, agent_event_name("s-1"), c.event));
    ASSERT_TRUE(emit_agent_broadcast(sink, "s-1", c.event));
  }
  auto seen = events();
  // Two events per case in emission order: even indexes are the named events and odd indexes the
  // broadcasts.
  ASSERT_EQ(seen.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[2 * i].name, "agent_event_s-1");
    EXPECT_EQ(seen[2 * i].payload, cases[i].emitted);
    EXPECT_EQ(seen[2 * i + 1].name, "agent_broadcast");
    EXPECT_EQ(seen[2 * i + 1].payload, cases[i].broadcast);
    // agent_event_type must agree with the "type" key of the emitted form for every kind.
    EXPECT_EQ(store::agent_event_type(cases[i].event),
              json::parse(cases[i].emitted)["type"].get<std::string>());
  }
}

TEST_F(AgentEventEmission, NamesOutsideTheAllowedCharactersReachNobody) {
  struct Case {
    std::string session_id;
    bool accepted;
  };
  // agent_event_name prefixes "agent_event_". Letters and digits of any script pass, as do '-',
  // '/', ':' and '_'. Space, dot, tab and invalid UTF-8 are refused.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"会话_١٢/x:y", true},  // letters and digits of other scripts
      {"Ωmega", true},
      {"with space", false},
      {"dot.ted", false},
      {"tab\t", false},
      {std::string("bad\xff"), false},
  };
  for (const auto& c : cases) {
    auto r = emit_agent_event(shell_->events(), agent_event_name(c.session_id), ev::Cancelled{});
    EXPECT_EQ(r.has_value(), c.accepted) << c.session_id;
    // A refused name is reported with the rule text and records no event.
    if (!r) {
      EXPECT_EQ(r.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names");
    }
  }
  // Only the three accepted names reached the bus, in emission order.
  std::vector<std::string> names;
  for (const auto& e : events()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"agent_event_0f8fad5b-d9cb-469f-a165-70867728950e",
                                             "agent_event_会话_١٢/x:y", "agent_event_Ωmega"}));
}

TEST_F(AgentEventEmission, TurnStartBroadcastCarriesOnlyTypeAndSession) {
  // The turn-start broadcast is a run_status with no iteration, phase or detail.
  ASSERT_TRUE(emit_turn_started_broadcast(shell_->events(), "s-2"));
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "agent_broadcast");
  EXPECT_EQ(seen[0].payload, R"({"sessionId":"s-2","type":"run_status"})");
}

}  // namespace
}  // namespace vv::agent_core::testing
