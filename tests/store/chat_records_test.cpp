/*
 * Checks the JSON writers and readers for plan items, usage budgets and every AgentEvent kind.
 * to_text writes fields in declared order with "type" first, while to_value builds a value whose
 * dump lists keys sorted. Both forms must read back to the same variant alternative and rewrite to
 * the same text. The budget cases pin exact reader messages for wrong sign or type, missing
 * fields, wrong array lengths, null and duplicate keys.
 */
#include "store/records/chat_records.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "store/records/agent_event.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using test::record_case;
using test::text_error;
using test::value_error;

TEST(ChatRecords, WritersAndReadersRoundTrip) {
  // PlanItem writes id, content and status in that order. The budget's 18446744073709551615 is the
  // largest u64 and must survive unchanged.
  test::expect_round_trips({
      record_case("plan item", PlanItem{"1", "写测试", "in_progress"},
                  R"({"id":"1","content":"写测试","status":"in_progress"})"),
      record_case("budget", UsageBudget{0, 18446744073709551615ull},
                  R"({"session_tokens":0,"project_tokens":18446744073709551615})"),
  });
}

// The dump sorts each object's keys (content, id, status) but keeps array order, b before a; an
// empty vector writes "[]".
TEST(ChatRecords, PlanValues) {
  EXPECT_EQ(
      vv::json::dump(
          vv::json::to_value<std::vector<PlanItem>>({{"b", "x", "done"}, {"a", "y", "pending"}})),
      R"([{"content":"x","id":"b","status":"done"},{"content":"y","id":"a","status":"pending"}])");
  EXPECT_EQ(vv::json::dump(vv::json::to_value<std::vector<PlanItem>>({})), "[]");
}

// The first case reads although it has an extra member x. Arrays are read by position, so [1] is
// too short and [1,2,3] too long. Duplicate keys are checked on the text path, whose messages
// carry a line and column.
TEST(ChatRecords, BudgetReader) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"session_tokens":1,"project_tokens":2,"x":null})", "ok"},
      {R"({"session_tokens":-1,"project_tokens":2})", "invalid value: integer `-1`, expected u64"},
      {R"({"session_tokens":1.5,"project_tokens":2})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"session_tokens":1})", "missing field `project_tokens`"},
      {R"([1])", "invalid length 1, expected struct UsageBudget with 2 elements"},
      {R"([1,2,3])", "invalid length 3, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct UsageBudget"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<UsageBudget>(c.text), c.want) << c.text;
  EXPECT_EQ(text_error<UsageBudget>(R"({"session_tokens":1,"session_tokens":2})"),
            "duplicate field `session_tokens` at line 1 column 36");
}

TEST(AgentEvents, EveryKindWritesTypeFirstAndSortsItsValue) {
  using namespace agent_event;
  struct Case {
    AgentEvent event;
    std::string text;
    std::string value;
  } cases[] = {
      {RunStatus{2, "tool", "读取"},
       R"({"type":"run_status","iteration":2,"phase":"tool","detail":"读取"})",
       R"({"detail":"读取","iteration":2,"phase":"tool","type":"run_status"})"},
      {TextSegmentStart{1}, R"({"type":"text_segment_start","iteration":1})",
       R"({"iteration":1,"type":"text_segment_start"})"},
      {TextDelta{"he said \"hi\""}, R"({"type":"text_delta","delta":"he said \"hi\""})",
       R"({"delta":"he said \"hi\"","type":"text_delta"})"},
      {ReasoningSummaryStart{"r1", 0},
       R"({"type":"reasoning_summary_start","id":"r1","summary_index":0})",
       R"({"id":"r1","summary_index":0,"type":"reasoning_summary_start"})"},
      {ReasoningSummaryDelta{"r1", 4294967295u, "x"},
       R"({"type":"reasoning_summary_delta","id":"r1","summary_index":4294967295,"delta":"x"})",
       R"({"delta":"x","id":"r1","summary_index":4294967295,"type":"reasoning_summary_delta"})"},
      {ToolStart{"t1", "shell", *vv::json::parse(R"({"cmd":"ls","args":[1,2.5,null]})")},
       R"({"type":"tool_start","id":"t1","name":"shell","input":{"args":[1,2.5,null],"cmd":"ls"}})",
       R"({"id":"t1","input":{"args":[1,2.5,null],"cmd":"ls"},"name":"shell","type":"tool_start"})"},
      {ToolStart{"t2", "noop", vv::json::Value()},
       R"({"type":"tool_start","id":"t2","name":"noop","input":null})",
       R"({"id":"t2","input":null,"name":"noop","type":"tool_start"})"},
      {ToolOutputDelta{"t1", "out"}, R"({"type":"tool_output_delta","id":"t1","delta":"out"})",
       R"({"delta":"out","id":"t1","type":"tool_output_delta"})"},
      {ToolEnd{"t1", "shell", "ok", false},
       R"({"type":"tool_end","id":"t1","name":"shell","result":"ok","is_error":false})",
       R"({"id":"t1","is_error":false,"name":"shell","result":"ok","type":"tool_end"})"},
      {PermissionRequest{"p1", "write", *vv::json::parse(R"({"path":"a"})"), "写文件", true},
       R"({"type":"permission_request","request_id":"p1","tool_name":"write","tool_input":{"path":"a"},"description":"写文件","allow_for_session":true})",
       R"({"allow_for_session":true,"description":"写文件","request_id":"p1","tool_input":{"path":"a"},"tool_name":"write","type":"permission_request"})"},
      {PermissionResolved{"p1"}, R"({"type":"permission_resolved","request_id":"p1"})",
       R"({"request_id":"p1","type":"permission_resolved"})"},
      {ContextUsage{1, 2, 3, 4, 5, 6, 7},
       R"({"type":"context_usage","estimated_input_tokens":1,"total_input_budget":2,"trigger_threshold":3,"cumulative_input_tokens":4,"cumulative_output_tokens":5,"rolling_summary_version":6,"auto_compact_threshold":7})",
       R"({"auto_compact_threshold":7,"cumulative_input_tokens":4,"cumulative_output_tokens":5,"estimated_input_tokens":1,"rolling_summary_version":6,"total_input_budget":2,"trigger_threshold":3,"type":"context_usage"})"},
      {Done{10, 20}, R"({"type":"done","total_input_tokens":10,"total_output_tokens":20})",
       R"({"total_input_tokens":10,"total_output_tokens":20,"type":"done"})"},
      {Cancelled{}, R"({"type":"cancelled"})", R"({"type":"cancelled"})"},
      {agent_event::Error{"失败"}, R"({"type":"error","message":"失败"})",
       R"({"message":"失败","type":"error"})"},
      {PlanUpdate{}, R"({"type":"plan_update","items":[]})",
       R"({"items":[],"type":"plan_update"})"},
      {PlanUpdate{{{"2", "b", "pending"}}},
       R"({"type":"plan_update","items":[{"id":"2","content":"b","status":"pending"}]})",
       R"({"items":[{"content":"b","id":"2","status":"pending"}],"type":"plan_update"})"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case's text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vv::json::to_text(c.event), c.text);
    EXPECT_EQ(vv::json::dump(vv::json::to_value<AgentEvent>(c.event)), c.value);
    auto back = vv::json::from_text<AgentEvent>(c.text);
    ASSERT_TRUE(back) << back.error().to_string();
    // index() compares which variant alternative was read, since the text alone cannot show that.
    EXPECT_EQ(back->index(), c.event.index());
    EXPECT_EQ(vv::json::to_text(*back), c.text);
    // Reading from the key-sorted value shows the reader does not depend on "type" coming first.
    auto from_sorted = vv::json::from_value<AgentEvent>(*vv::json::parse(c.value));
    ASSERT_TRUE(from_sorted) << from_sorted.error().to_string();
    EXPECT_EQ(vv::json::to_text(*from_sorted), c.text);
  }
}

// A member added to the value, such as turn_id, stays in the sorted dump. The reader still
// requires every declared field, so a done event without total_output_tokens fails.
TEST(AgentEvents, TurnPumpMayAddMembersToTheValue) {
  auto v = vv::json::to_value<AgentEvent>(agent_event::TextDelta{"x"});
  v["turn_id"] = "t";
  EXPECT_EQ(vv::json::dump(v), R"({"delta":"x","turn_id":"t","type":"text_delta"})");
  EXPECT_EQ(text_error<AgentEvent>(R"({"type":"done","total_input_tokens":1})"),
            "missing field `total_output_tokens` at line 1 column 38");
}

}  // namespace
}  // namespace vv::store
