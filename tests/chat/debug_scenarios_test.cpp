// The debug scenarios: the table, the reading of tool calls out of a run's events, the
// scoring, and whole runs as headless background runs against the scripted fake runtime.
#include "chat/debug_scenarios.hpp"

#include <gtest/gtest.h>

#include "chat/debug_fixture.hpp"

namespace vv::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// A clock whose steady reading moves on by one millisecond at every look, so the pairing of
// starts and completions shows in the durations.
class TickingClock final : public platform::Clock {
 public:
  // Wall time stays at its default value; only the steady reading below moves.
  UtcTime now() const override { return UtcTime{}; }
  SteadyTime steady_now() const override {
    // The counter is pre-incremented, so the first look reads 1 ms and the second 2 ms. An item
    // started at 1 and completed at 2 therefore shows a 1 ms duration, and a completion with no
    // start shows 0.
    return SteadyTime{} + std::chrono::milliseconds(++ticks_);
  }
  // Both sleeps finish at once, so nothing driven by this clock waits on real time.
  async::Task<void> sleep_for(async::Duration) override { co_return; }
  async::Task<void> sleep_until(UtcTime) override { co_return; }

 private:
  // The field is mutable so the const steady_now can still advance it.
  mutable int ticks_ = 0;
};

// This wraps an item in the envelope scenario_tool_calls reads; started and completed differ only
// in the type string.
json started(const json& item) {
  return {{"type", "item.started"}, {"item", item}};
}
json completed(const json& item) {
  return {{"type", "item.completed"}, {"item", item}};
}

// The test pins the ids in their order and the first entry's whole serialised form, down to the
// null requires_config and platforms.
TEST(DebugScenarioTable, FourScenariosInTheirOrder) {
  const auto table = builtin_debug_scenarios();
  Texts ids;
  for (const auto& s : table) ids.push_back(s.id);
  EXPECT_EQ(ids, (Texts{"codex_identity", "mcp_memory", "file_roundtrip", "im_channels"}));
  EXPECT_EQ(
      vv::json::to_text(table[0]),
      R"({"id":"codex_identity","name":"Codex 主链路","description":"验证 Codex exec 与Ondrelle身份提示是否生效",)"
      R"("name_en":"Codex Main Path","description_en":"Verify Codex exec and Ondrelle identity",)"
      R"("prompt":"只回复：Ondrelle（Velmora Vido）Codex 链路正常","expected_keywords":["Ondrelle","Codex"],)"
      R"("expected_tools":[],"requires_config":null,"platforms":null})");
  // file_roundtrip is scored on one keyword and the shell tool; the scoring and run tests below
  // depend on both.
  EXPECT_EQ(table[2].expected_keywords, Texts{"TORMALIND_OK"});
  EXPECT_EQ(table[2].expected_tools, Texts{"shell"});
  EXPECT_EQ(table[3].prompt, "调用 im_channel_list，确认只展示 wecom 与 wechat。");
}

TEST(DebugScenarioToolCalls, CompletedItemsBecomeCallsInCompletionOrder) {
  const std::string long_command(300, 'c');
  const std::string long_output(600, 'o');
  // The first four events give no call: a non-object, a completion with no item, a non-string
  // type, and a type other than item.started or item.completed. The trailing completion whose item
  // is an array gives none either.
  std::vector<json> events = {
      json(5),
      {{"type", "item.completed"}},
      {{"type", 7}, {"item", {{"id", "x"}, {"name", "skipped"}}}},
      {{"type", "turn.started"}, {"item", {{"id", "x"}, {"name", "skipped"}}}},
      started({{"id", "a"}, {"type", "command_execution"}}),
      completed({{"id", "a"},
                 {"type", "command_execution"},
                 {"command", long_command},
                 {"aggregated_output", long_output},
                 {"exit_code", 1}}),
      completed({{"id", "b"},
                 {"type", "mcp_tool_call"},
                 {"tool", "memory_search"},
                 {"arguments", {{"q", "Tormalind"}}},
                 {"result", {{"hits", 0}}}}),
      completed({{"id", "c"}, {"type", "mcp_tool_call"}, {"name", "im_channel_list"}}),
      completed({{"id", "d"}, {"type", "mcp_tool_call"}, {"tool", 3}, {"name", "n"}}),
      completed({{"id", "e"}, {"type", "web_search"}, {"status", "declined"}}),
      completed({{"id", "f"}, {"type", "agent_message"}, {"text", "hi"}}),
      completed({{"id", "g"}, {"name", "custom"}, {"status", "failed"}, {"exit_code", 0}}),
      completed({{"id", "h"}, {"type", "command_execution"}, {"exit_code", 1.5}}),
      completed({{"id", "i"}, {"type", "command_execution"}, {"exit_code", 18446744073709551615u}}),
      completed({{"id", "j"},
                 {"type", "command_execution"},
                 {"status", "completed"},
                 {"exit_code", 0},
                 {"command", "echo 字"},
                 {"result", nullptr}}),
      // Items without an id share "unknown": the second start replaces the first, and the
      // first completion takes it.
      started({{"type", "command_execution"}}),
      started({{"type", "command_execution"}}),
      completed({{"type", "command_execution"}}),
      completed({{"type", "command_execution"}}),
      completed(json::array({1})),
  };
  // A fresh clock starts at zero ticks, so only the pairings in this list decide which durations
  // come out non-zero.
  TickingClock clock;
  // Calls come out in completion order, not start order.
  const auto calls = scenario_tool_calls(events, clock);
  // Command items are named shell, and a call's name comes from its tool, else its name. Item d
  // has a non-string tool, so it yields nothing; c has only a name and keeps it. The agent_message
  // item f yields nothing. Summaries are the dumped JSON cut to 240 and 500 bytes. An integer exit
  // code of 1, or a declined or failed status, sets is_error; 1.5 and the largest unsigned 64-bit
  // value do not. The fifth field is the duration.
  const std::vector<ScenarioToolCall> expected = {
      {"shell", json(long_command).dump().substr(0, 240), json(long_output).dump().substr(0, 500),
       true, 1},
      {"memory_search", R"({"q":"Tormalind"})", R"({"hits":0})", false, 0},
      {"im_channel_list", "", "", false, 0},
      {"web_search", "", "", true, 0},
      {"custom", "", "", true, 0},
      {"shell", "", "", false, 0},
      {"shell", "", "", false, 0},
      {"shell", R"("echo 字")", "null", false, 0},
      {"shell", "", "", false, 1},
      {"shell", "", "", false, 0},
  };
  // The size is asserted first so the indexed loop never reads past the calls.
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // Comparing serialised text makes a mismatch print the whole call.
    EXPECT_EQ(vv::json::to_text(calls[i]), vv::json::to_text(expected[i]));
  }
  // This shows the summary is cut from the dumped text with its opening quote, not from the raw
  // command.
  EXPECT_EQ(calls[0].input_summary.front(), '"');
}

// Keywords and tool names are matched case-sensitively. Any call marked is_error fails the
// scenario and is reported as the tool name, a colon and space, and its result summary.
TEST(DebugScenarioScoring, ExpectationsAndFailedCallsDecide) {
  const auto table = builtin_debug_scenarios();
  // Each case names one table entry, the reply and calls fed in, and the four outputs expected
  // back.
  struct Case {
    const char* name;
    std::size_t scenario;
    std::string reply;
    std::vector<ScenarioToolCall> calls;
    bool passed;
    Texts missing_keywords;
    Texts missing_tools;
    Texts errors;
  } cases[] = {
      {"keywords present", 0, "Ondrelle（Velmora Vido）Codex 链路正常", {}, true, {}, {}, {}},
      {"keywords only in lower case",
       0,
       "ondrelle codex",
       {},
       false,
       {"Ondrelle", "Codex"},
       {},
       {}},
      {"tool spelled otherwise",
       1,
       "",
       {{"Memory_Search", "", "", false, 0}},
       false,
       {},
       {"memory_search"},
       {}},
      {"tool by its exact name", 1, "", {{"memory_search", "", "", false, 0}}, true, {}, {}, {}},
      {"failed call fails a met scenario",
       2,
       "TORMALIND_OK",
       {{"shell", "", "exit 1", true, 0}},
       false,
       {},
       {},
       {"shell: exit 1"}},
      {"failed call fails a scenario without expectations of it",
       0,
       "Ondrelle Codex",
       {{"web_search", "", "", true, 0}},
       false,
       {},
       {},
       {"web_search: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // score_scenario fills passed and the three lists on this result in place.
    ScenarioResult result;
    result.response_text = c.reply;
    result.tool_calls = c.calls;
    // The last case shows an erroring call fails even a scenario that expects no tools, leaving
    // "web_search: " for an empty summary.
    score_scenario(table[c.scenario], result);
    EXPECT_EQ(result.passed, c.passed);
    EXPECT_EQ(result.missing_keywords, c.missing_keywords);
    EXPECT_EQ(result.missing_tools, c.missing_tools);
    EXPECT_EQ(result.unexpected_tool_errors, c.errors);
  }
}

class DebugScenarioRun : public testing::DebugFixture {
 protected:
  // line turns a JSON value into one stdout line of the fake exec process.
  static json line(const json& value) { return test_support::FakeCodex::exec_line(value); }
  // An exec run that reads its input, makes the given calls and replies. It names no thread:
  // every run of the same script would name the same one, which binds only one session.
  static json exec_script(const std::string& reply, const std::vector<json>& items,
                          json usage = {{"input_tokens", 11}, {"output_tokens", 7}}) {
    // The script reads stdin first, so the prompt is taken in and shows up as the second log entry
    // of a run.
    json actions = json::array({{{"read_stdin", true}}, line({{"type", "turn.started"}})});
    // Each item is started and then completed, so every call is paired with a start.
    for (const auto& item : items) {
      actions.push_back(line(started(item)));
      actions.push_back(line(completed(item)));
    }
    // The reply arrives as agent message item m, and the usage rides on turn.completed.
    actions.push_back(line(completed({{"id", "m"}, {"type", "agent_message"}, {"text", reply}})));
    actions.push_back(line({{"type", "turn.completed"}, {"usage", usage}}));
    return {{"exec", actions}};
  }
  // ESCAPE makes the underscores in the pattern literal instead of any-character wildcards.
  // Ordering by created_at and then rowid keeps ties in insertion order.
  std::vector<std::string> debug_sessions() {
    return rows(
        "SELECT title || '|' || source FROM sessions WHERE id LIKE 'debug\\_codex\\_%' ESCAPE '\\' "
        "ORDER BY created_at, rowid");
  }
};

TEST_F(DebugScenarioRun, OneScenarioRunsInAFreshSessionWithoutApprovals) {
  // Confirmation switches on: the scenario still runs at the level without approvals.
  state_->settings->lock_blocking()->confirm_shell_commands = true;
  fake.script(exec_script("Ondrelle（Velmora Vido）Codex 链路正常", {}));
  // The command answers the scored result as JSON, not a session id.
  auto result = ok("run_debug_scenario", {{"scenarioId", "codex_identity"}});
  EXPECT_EQ(result, json({{"scenario_id", "codex_identity"},
                          {"scenario_name", "Codex 主链路"},
                          {"passed", true},
                          {"response_text", "Ondrelle（Velmora Vido）Codex 链路正常"},
                          {"tool_calls", json::array()},
                          {"error", nullptr},
                          {"duration_ms", 0},
                          {"input_tokens", 11},
                          {"output_tokens", 7},
                          {"missing_keywords", json::array()},
                          {"missing_tools", json::array()},
                          {"unexpected_tool_errors", json::array()}}));
  // The session title is the scenario name with a prefix, and its source is debug_codex.
  EXPECT_EQ(debug_sessions(), Texts{"[调试] Codex 主链路|debug_codex"});
  auto ids = rows("SELECT id FROM sessions WHERE source = 'debug_codex'");
  ASSERT_EQ(ids.size(), 1u);
  // The id is the prefix plus 36 characters, so each run gets a freshly generated id.
  EXPECT_EQ(ids[0].size(), std::string("debug_codex_").size() + 36);

  auto log = fake.exec_log();
  // One run leaves two log entries: the launch with its arguments, and the stdin it read.
  ASSERT_EQ(log.size(), 2u);
  const json args = log[0]["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), json("approval_policy=\"never\"")), args.end())
      << args;
  const std::string input = log[1]["stdin"];
  // The prompt is wrapped with a channel tag and a background-context block, and the scenario's
  // prompt text comes last.
  EXPECT_NE(input.find("<tormalind_channel>debug</tormalind_channel>"), std::string::npos);
  EXPECT_NE(input.find("<tormalind_background_context>\n这是新 Codex "
                       "架构诊断任务。直接执行，不要创建额外计划。\n"
                       "</tormalind_background_context>"),
            std::string::npos);
  EXPECT_TRUE(input.ends_with("只回复：Ondrelle（Velmora Vido）Codex 链路正常")) << input;
}

// One script serves all four runs. Its reply holds every scenario's keywords, and its three calls
// cover every expected tool, so each scenario passes.
TEST_F(DebugScenarioRun, AllFourRunOneAfterAnotherAndReportTheirScores) {
  fake.script(exec_script(
      "Ondrelle Codex TORMALIND_OK",
      {{{"id", "t1"}, {"type", "mcp_tool_call"}, {"tool", "memory_search"}, {"result", "[]"}},
       {{"id", "t2"},
        {"type", "command_execution"},
        {"command", "cat debug_tormalind.txt"},
        {"aggregated_output", "TORMALIND_OK"},
        {"exit_code", 0}},
       {{"id", "t3"}, {"type", "mcp_tool_call"}, {"name", "im_channel_list"}}},
      {{"input_tokens", 5'000'000'000LL}, {"output_tokens", 3}}));
  // The runs go one after another, and results come back in table order.
  auto results = ok("run_all_debug_scenarios", json::object());
  ASSERT_EQ(results.size(), 4u);
  Texts ids;
  for (const auto& r : results) {
    ids.push_back(r["scenario_id"]);
    EXPECT_EQ(r["passed"], true) << r;
    EXPECT_EQ(r["tool_calls"].size(), 3u);
    // Five billion input tokens come back as 4294967295, the largest 32-bit unsigned value, so the
    // count saturates instead of wrapping.
    EXPECT_EQ(r["input_tokens"], 4294967295u);
    EXPECT_EQ(r["output_tokens"], 3);
  }
  EXPECT_EQ(ids, (Texts{"codex_identity", "mcp_memory", "file_roundtrip", "im_channels"}));
  EXPECT_EQ(results[2]["tool_calls"][1], json({{"tool_name", "shell"},
                                               {"input_summary", "\"cat debug_tormalind.txt\""},
                                               {"result_summary", "\"TORMALIND_OK\""},
                                               {"is_error", false},
                                               {"duration_ms", 0}}));
  // Each scenario gets its own session, titled after its name.
  EXPECT_EQ(debug_sessions(),
            (Texts{"[调试] Codex 主链路|debug_codex", "[调试] MCP 记忆工具|debug_codex",
                   "[调试] 文件工具往返|debug_codex", "[调试] IM 通道|debug_codex"}));
  // Eight entries mean two per run across four runs.
  EXPECT_EQ(fake.exec_log().size(), 8u);
}

// An exec that writes to stderr and exits 3 is not turned into a command error. It lands in the
// result's error field, and scoring still lists what the empty reply lacks.
TEST_F(DebugScenarioRun, AFailedRunIsReportedInsideTheResult) {
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "nope"}}, {{"exit", 3}}}}});
  auto result = ok("run_debug_scenario", {{"scenarioId", "file_roundtrip"}});
  EXPECT_EQ(result["passed"], false);
  EXPECT_TRUE(result["error"].is_string());
  EXPECT_FALSE(result["error"].get<std::string>().empty());
  EXPECT_EQ(result["response_text"], "");
  EXPECT_EQ(result["tool_calls"], json::array());
  EXPECT_EQ(result["missing_keywords"], json::array({"TORMALIND_OK"}));
  EXPECT_EQ(result["missing_tools"], json::array({"shell"}));
  EXPECT_EQ(result["unexpected_tool_errors"], json::array());
  EXPECT_EQ(result["input_tokens"], 0);
  EXPECT_EQ(result["output_tokens"], 0);
}

// Ids match case-sensitively, and an empty id is unknown. A missing or non-string id is refused by
// argument parsing. None of these opens a session or starts exec.
TEST_F(DebugScenarioRun, UnknownIdsFailWithoutASession) {
  EXPECT_EQ(err("run_debug_scenario", {{"scenarioId", "CODEX_IDENTITY"}}),
            "Unknown scenario: CODEX_IDENTITY");
  EXPECT_EQ(err("run_debug_scenario", {{"scenarioId", ""}}), "Unknown scenario: ");
  EXPECT_EQ(err("run_debug_scenario", json::object()),
            "invalid args `scenarioId` for command `run_debug_scenario`: command "
            "run_debug_scenario missing required key scenarioId");
  EXPECT_EQ(err("run_debug_scenario", {{"scenarioId", 1}}).rfind("invalid args `scenarioId`", 0),
            0u);
  EXPECT_TRUE(debug_sessions().empty());
  EXPECT_TRUE(fake.exec_log().empty());
  EXPECT_EQ(ok("list_debug_scenarios", json::object()).size(), 4u);
}

}  // namespace
}  // namespace vv::chat
