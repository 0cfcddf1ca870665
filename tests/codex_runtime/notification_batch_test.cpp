// What each runtime notification becomes: the batch of agent events, the thread progress it
// updates and the turn id it names.
#include "codex_runtime/notification_batch.hpp"

#include <gtest/gtest.h>

#include "codex_runtime/payload.hpp"
#include "store/records/agent_event.hpp"

namespace vv::codex_runtime {
namespace {

using nlohmann::json;

// Events are compared as their stored JSON text. nlohmann::json keeps object keys sorted, which is
// why every expected string lists keys in alphabetical order.
std::vector<std::string> texts(const std::vector<AgentEvent>& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch) out.push_back(store::agent_event_to_value(e).dump());
  return out;
}

// The thread id comes from the params' "threadId". When it is missing the optional is empty, and
// progress counts under "unknown".
std::vector<std::string> batch_of(std::string_view method, json params, ThreadProgress& progress) {
  return texts(notification_batch(method, params, json_str_field(params, "threadId"), progress));
}

// Each turn/started raises the thread's iteration count, starting at 1. turn/completed reports the
// current count and the latest usage, so the done event shows zeros until a usage update arrives.
TEST(NotificationBatch, IterationsCountTurnStartsAndTheClosingBatchCarriesTheLastUsage) {
  ThreadProgress progress;
  const json on_t = {{"threadId", "t"}};
  EXPECT_EQ(batch_of("turn/started", on_t, progress),
            (std::vector<std::string>{
                R"({"detail":"正在处理任务","iteration":1,"phase":"thinking","type":"run_status"})",
                R"({"iteration":1,"type":"text_segment_start"})"}));
  batch_of("turn/started", on_t, progress);
  const json completed = {{"threadId", "t"}, {"turn", {{"id", "u"}, {"status", "completed"}}}};
  EXPECT_EQ(batch_of("turn/completed", completed, progress),
            (std::vector<std::string>{
                R"({"detail":"任务已完成","iteration":2,"phase":"closing","type":"run_status"})",
                R"({"total_input_tokens":0,"total_output_tokens":0,"type":"done"})"}));
  batch_of(
      "thread/tokenUsage/updated",
      {{"threadId", "t"}, {"tokenUsage", {{"total", {{"inputTokens", 70}, {"outputTokens", 9}}}}}},
      progress);
  // Usage updates replace each other rather than add up: done shows 80 and 10, not 150 and 19.
  batch_of(
      "thread/tokenUsage/updated",
      {{"threadId", "t"}, {"tokenUsage", {{"total", {{"inputTokens", 80}, {"outputTokens", 10}}}}}},
      progress);
  // Element 1 is the done event; element 0 is the closing run_status.
  EXPECT_EQ(batch_of("turn/completed", completed, progress)[1],
            R"({"total_input_tokens":80,"total_output_tokens":10,"type":"done"})");
  // A thread that never started counts as its first iteration.
  const json other = {{"threadId", "o"}, {"turn", {{"status", "completed"}}}};
  EXPECT_EQ(batch_of("turn/completed", other, progress)[0],
            R"({"detail":"任务已完成","iteration":1,"phase":"closing","type":"run_status"})");
  // Without a thread id the count goes under "unknown".
  batch_of("turn/started", json::object(), progress);
  EXPECT_EQ(progress.turn_iterations.at("unknown"), 1u);
  // The thread "o" completion does not count as a start. "t" stays at the two turn/started notices
  // it received.
  EXPECT_EQ(progress.turn_iterations.at("t"), 2u);
  // The counter saturates.
  progress.turn_iterations["t"] = 4294967295u;
  // The count stays at the 32-bit maximum instead of wrapping to 0.
  EXPECT_EQ(batch_of("turn/started", on_t, progress)[1],
            R"({"iteration":4294967295,"type":"text_segment_start"})");
}

// An interrupted turn gives cancelled. A failed turn with a string error message gives that
// message, even an empty one. Every other shape, including a non-string status, an unknown status
// or a non-object turn, falls back to the generic failure text.
TEST(NotificationBatch, TurnEndsByStatus) {
  struct Case {
    json turn;
    std::string expected;
  };
  const Case cases[] = {
      {{{"status", "interrupted"}}, R"({"type":"cancelled"})"},
      {{{"status", "failed"}, {"error", {{"message", "model said no"}}}},
       R"({"message":"model said no","type":"error"})"},
      {{{"status", "failed"}, {"error", {{"message", ""}}}}, R"({"message":"","type":"error"})"},
      {{{"status", "failed"}}, R"({"message":"Codex turn 执行失败","type":"error"})"},
      {{{"error", {{"message", 5}}}}, R"({"message":"Codex turn 执行失败","type":"error"})"},
      {{{"status", "weird"}}, R"({"message":"Codex turn 执行失败","type":"error"})"},
      {{{"status", 3}}, R"({"message":"Codex turn 执行失败","type":"error"})"},
      {"not an object", R"({"message":"Codex turn 执行失败","type":"error"})"},
  };
  for (const auto& c : cases) {
    ThreadProgress progress;
    // Unlike a completed turn, these ends yield a single event and no closing run_status. A fresh
    // progress for each case keeps the counts apart.
    EXPECT_EQ(batch_of("turn/completed", {{"threadId", "t"}, {"turn", c.turn}}, progress),
              std::vector<std::string>{c.expected})
        << c.turn.dump();
  }
}

// The runtime's "error" notices of a try it will make again become the turn's status, in the
// form it writes them; one it will not retry is left to the turn's end, which carries it.
TEST(NotificationBatch, RetriesTheRuntimeAnnouncesAreTheTurnsStatus) {
  ThreadProgress progress;
  batch_of("turn/started", {{"threadId", "t"}}, progress);
  // Builds an "error" notice for thread t. Only willRetry true turns it into a status, and the
  // iteration 1 comes from the turn started above.
  auto error = [](json message, json details, json will_retry) {
    return json{{"threadId", "t"},
                {"turnId", "u"},
                {"willRetry", will_retry},
                {"error", {{"message", message}, {"additionalDetails", details}}}};
  };
  // A "Reconnecting... " prefix is dropped: "2/3" joins the details after ": ", and "waiting for
  // network" follows "reconnecting " with no colon. Any other message is given after
  // "reconnecting: ". Empty details count as absent, and an api_key value is replaced by
  // [REDACTED]. willRetry false or null yields nothing.
  struct Case {
    json params;
    std::vector<std::string> expected;
  } cases[] = {
      {error("Reconnecting... 2/3", "Connection failed: error sending request", true),
       {R"({"detail":"reconnecting 2/3: Connection failed: error sending request","iteration":1,"phase":"reconnecting","type":"run_status"})"}},
      {error("Reconnecting... waiting for network", nullptr, true),
       {R"({"detail":"reconnecting waiting for network","iteration":1,"phase":"reconnecting","type":"run_status"})"}},
      {error("stream closed, api_key=sk-abc", "", true),
       {R"({"detail":"reconnecting: stream closed, api_key=[REDACTED]","iteration":1,"phase":"reconnecting","type":"run_status"})"}},
      {error("Connection failed: error sending request", nullptr, false), {}},
      {error("Reconnecting... 1/3", nullptr, nullptr), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_of("error", c.params, progress), c.expected) << c.params.dump();
  }
}

// Negative, non-integer and non-number token counts clamp to 0, and values above 32 bits clamp to
// 4294967295. The trigger is three fifths of the window with the product held at the 32-bit
// maximum: 1431655765 times 3 is exactly 4294967295, divided by 5 gives 858993459. Every larger
// window, up to 4294967295, gives the same trigger.
TEST(NotificationBatch, TokenUsageIsClampedAndTheTriggerIsThreeFifthsIn32Bits) {
  struct Case {
    json in, window;
    std::uint32_t total_in, trigger, budget;
  };
  const Case cases[] = {
      {1300, 100000, 1300, 60000, 100000},
      {5000000000.0, 1431655765, 0, 858993459, 1431655765},  // fractional: 0
      {5000000000LL, 1431655766, 4294967295u, 858993459, 1431655766},
      {-1, 4294967295u, 0, 858993459, 4294967295u},
      {"12", json(), 0, 0, 0},
  };
  for (const auto& c : cases) {
    ThreadProgress progress;
    const json params = {{"threadId", "t"},
                         {"tokenUsage",
                          {{"total", {{"inputTokens", c.in}, {"outputTokens", 7}}},
                           {"last", {{"inputTokens", 11}}},
                           {"modelContextWindow", c.window}}}};
    auto batch = notification_batch("thread/tokenUsage/updated", params, "t", progress);
    ASSERT_EQ(batch.size(), 1u);
    const auto& usage = std::get<store::agent_event::ContextUsage>(batch[0]);
    EXPECT_EQ(usage.cumulative_input_tokens, c.total_in) << c.in.dump();
    EXPECT_EQ(usage.cumulative_output_tokens, 7u);
    // The estimate comes from "last" input tokens, not the running total.
    EXPECT_EQ(usage.estimated_input_tokens, 11u);
    EXPECT_EQ(usage.total_input_budget, c.budget);
    EXPECT_EQ(usage.trigger_threshold, c.trigger) << c.window.dump();
    EXPECT_EQ(usage.rolling_summary_version, 0u);
    EXPECT_EQ(usage.auto_compact_threshold, 0u);
    // Progress keeps the same clamped values, with the window stored as the budget.
    EXPECT_EQ(progress.token_usage.at("t").input_tokens, c.total_in);
    EXPECT_EQ(progress.token_usage.at("t").model_context_window, c.budget);
  }
  EXPECT_EQ(trigger_threshold(0), 0u);
  EXPECT_EQ(trigger_threshold(1431655765), 858993459u);
}

TEST(NotificationBatch, ToolItemsStartAndEnd) {
  ThreadProgress progress;
  const json shell = {{"id", "c1"}, {"type", "commandExecution"}, {"command", "ls"}};
  // A tool start carries the whole item as its input and the mapped tool name.
  EXPECT_EQ(
      batch_of("item/started", {{"threadId", "t"}, {"item", shell}}, progress),
      std::vector<std::string>{
          R"({"id":"c1","input":{"command":"ls","id":"c1","type":"commandExecution"},"name":"shell","type":"tool_start"})"});
  struct Case {
    json item;
    std::string result;
    bool is_error;
  };
  // Command output has CRLF turned into LF, and exit codes 2 or -1 mark an error. For other items
  // a declined or failed status is the error, with the item itself as the result text.
  const Case cases[] = {
      {{{"id", "c1"},
        {"type", "commandExecution"},
        {"status", "completed"},
        {"exitCode", 0},
        {"aggregatedOutput", "ok\r\n"}},
       "ok\n",
       false},
      {{{"id", "c1"}, {"type", "commandExecution"}, {"exitCode", 2}, {"aggregatedOutput", ""}},
       "",
       true},
      {{{"id", "c1"}, {"type", "commandExecution"}, {"exitCode", -1}, {"aggregatedOutput", ""}},
       "",
       true},
      {{{"id", "c1"},
        {"type", "commandExecution"},
        {"exitCode", 18446744073709551615ull},
        {"aggregatedOutput", ""}},
       "",
       false},
      {{{"id", "f"}, {"type", "fileChange"}, {"status", "declined"}},
       R"({"id":"f","status":"declined","type":"fileChange"})",
       true},
      {{{"id", "w"}, {"type", "webSearch"}, {"status", "failed"}},
       R"({"id":"w","status":"failed","type":"webSearch"})",
       true},
  };
  for (const auto& c : cases) {
    auto batch =
        notification_batch("item/completed", {{"threadId", "t"}, {"item", c.item}}, "t", progress);
    ASSERT_EQ(batch.size(), 1u) << c.item.dump();
    const auto& end = std::get<store::agent_event::ToolEnd>(batch[0]);
    EXPECT_EQ(end.result, c.result) << c.item.dump();
    EXPECT_EQ(end.is_error, c.is_error) << c.item.dump();
  }
  // Credentials never reach the result; unrecognised items give no event.
  auto secret = notification_batch(
      "item/completed",
      {{"item", {{"id", "m"}, {"type", "mcpToolCall"}, {"tool", ""}, {"api_key", "sk-123"}}}}, "t",
      progress);
  // An mcpToolCall keeps its empty tool name, and the api_key value does not appear in the result.
  ASSERT_EQ(secret.size(), 1u);
  EXPECT_EQ(std::get<store::agent_event::ToolEnd>(secret[0]).name, "");
  EXPECT_EQ(std::get<store::agent_event::ToolEnd>(secret[0]).result.find("sk-123"),
            std::string::npos);
  // Reasoning items and non-object items produce no tool event at either end.
  EXPECT_TRUE(notification_batch("item/completed", {{"item", {{"id", "x"}, {"type", "reasoning"}}}},
                                 "t", progress)
                  .empty());
  EXPECT_TRUE(notification_batch("item/started", {{"item", "x"}}, "t", progress).empty());
}

TEST(NotificationBatch, TextReasoningPlanAndResolvedRequests) {
  ThreadProgress progress;
  struct Case {
    std::string method;
    json params;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"item/agentMessage/delta",
       {{"delta", "a\x1b[31m"}},
       {"{\"delta\":\"a\\u001b[31m\",\"type\":\"text_delta\"}"}},
      {"item/agentMessage/delta", {{"delta", 1}}, {}},
      {"item/reasoning/textDelta", {{"delta", "x"}}, {}},
      {"some/otherMethod", {{"delta", "x"}}, {}},
      {"item/reasoning/summaryPartAdded",
       {{"itemId", "r"}, {"summaryIndex", 2}},
       {R"({"id":"r","summary_index":2,"type":"reasoning_summary_start"})"}},
      {"item/reasoning/summaryPartAdded", {{"summaryIndex", 2}}, {}},
      {"item/reasoning/summaryTextDelta",
       {{"itemId", "r"}, {"delta", "x\x1b[0m"}},
       {R"({"delta":"x","id":"r","summary_index":0,"type":"reasoning_summary_delta"})"}},
      {"item/reasoning/summaryTextDelta", {{"itemId", "r"}}, {}},
      {"item/commandExecution/outputDelta",
       {{"itemId", "c"}, {"delta", "out"}},
       {R"({"delta":"out","id":"c","type":"tool_output_delta"})"}},
      {"item/commandExecution/outputDelta", {{"delta", "out"}}, {}},
      {"turn/plan/updated",
       {{"plan", json::array({"plain",
                              {{"step", "b"}, {"status", "inProgress"}},
                              {{"step", ""}, {"status", "completed"}}})}},
       {R"({"items":[{"content":"b","id":"step-2","status":"in_progress"},{"content":"","id":"step-3","status":"completed"}],"type":"plan_update"})"}},
      {"turn/plan/updated", {{"plan", "none"}}, {R"({"items":[],"type":"plan_update"})"}},
      {"serverRequest/resolved",
       {{"requestId", 7}},
       {R"({"request_id":"7","type":"permission_resolved"})"}},
      {"serverRequest/resolved",
       {{"requestId", "a"}},
       {R"({"request_id":"a","type":"permission_resolved"})"}},
      {"serverRequest/resolved", json::object(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(notification_batch(c.method, c.params, "t", progress)), c.expected)
        << c.method << " " << c.params.dump();
  }
}

// A string turnId wins over turn.id. A non-string turnId gives nothing, with no fallback to the
// turn object. Otherwise turn.id is used only when the turn is an object and its id is a string.
TEST(NotificationBatch, TheTurnIdComesFromTurnIdOrTheTurnObject) {
  struct Case {
    json params;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"turnId", "a"}, {"turn", {{"id", "b"}}}}, "a"},
      {{{"turnId", 5}, {"turn", {{"id", "b"}}}}, std::nullopt},
      {{{"turn", {{"id", "b"}}}}, "b"},
      {{{"turn", {{"id", 5}}}}, std::nullopt},
      {{{"turn", "b"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_turn_id(c.params), c.expected) << c.params;
}

}  // namespace
}  // namespace vv::codex_runtime
