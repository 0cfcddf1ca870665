/*
 * Checks that ScenarioToolCall and ScenarioResult write to, and read back from, exactly the JSON
 * text shown. It also checks that a list of results can be written as a named entry. sample_result
 * uses a non-ASCII name, a newline and extreme integers. The failed case leaves everything but its
 * id and error at their defaults.
 */
#include "chat/debug_records.hpp"

#include <gtest/gtest.h>

#include "store/record_cases.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::chat {
namespace {

using test::record_case;

ScenarioResult sample_result() {
  ScenarioResult r;
  r.scenario_id = "s1";
  r.scenario_name = "读文件";
  r.passed = true;
  r.response_text = "done\n";
  // Positional fields: tool name, input summary, result summary, is_error, and duration in ms.
  r.tool_calls = {{"read_file", "a.txt", "3 lines", false, 12}, {"shell", "ls", "boom", true, 0}};
  // The largest uint64 and uint32 values must come through digit for digit.
  r.duration_ms = 18446744073709551615ull;
  r.input_tokens = 4294967295u;
  r.output_tokens = 7;
  r.missing_keywords = {"k"};
  return r;
}

// Unset fields come out as empty strings, false, zeros and empty lists; error is null unless set.
TEST(DebugRecords, ScenarioResultsRoundTrip) {
  ScenarioResult failed;
  failed.scenario_id = "s2";
  failed.error = "timeout";
  test::expect_round_trips({
      record_case(
          "tool call", ScenarioToolCall{"grep", "x", "y", true, 5},
          R"({"tool_name":"grep","input_summary":"x","result_summary":"y","is_error":true,"duration_ms":5})"),
      record_case(
          "scenario passed", sample_result(),
          R"({"scenario_id":"s1","scenario_name":"读文件","passed":true,"response_text":"done\n",)"
          R"("tool_calls":[{"tool_name":"read_file","input_summary":"a.txt","result_summary":"3 lines","is_error":false,"duration_ms":12},)"
          R"({"tool_name":"shell","input_summary":"ls","result_summary":"boom","is_error":true,"duration_ms":0}],)"
          R"("error":null,"duration_ms":18446744073709551615,"input_tokens":4294967295,"output_tokens":7,)"
          R"("missing_keywords":["k"],"missing_tools":[],"unexpected_tool_errors":[]})"),
      record_case(
          "scenario failed", failed,
          R"({"scenario_id":"s2","scenario_name":"","passed":false,"response_text":"","tool_calls":[],)"
          R"("error":"timeout","duration_ms":0,"input_tokens":0,"output_tokens":0,)"
          R"("missing_keywords":[],"missing_tools":[],"unexpected_tool_errors":[]})"),
  });
}

TEST(DebugRecords, ScenarioResultsEntry) {
  std::string out;
  vv::json::Writer w(out);
  w.begin_object();
  // An empty vector still writes its key with [].
  vv::json::write_entry<std::vector<ScenarioResult>>(w, "scenario_results", {});
  w.end_object();
  EXPECT_EQ(out, R"({"scenario_results":[]})");
}

}  // namespace
}  // namespace vv::chat
