/*
 * Defines the built-in diagnostic scenarios and runs them. execute_debug_scenario looks up a
 * scenario by id in a freshly built table and starts one background agent run with full access in
 * a new debug session. It then converts the run's JSON events into ScenarioToolCall entries and
 * scores the reply and the calls against the scenario's expectations. The helpers in the anonymous
 * namespace read loosely shaped event items and treat any missing or mistyped member as absent
 * rather than as an error. The run's steady-clock span gives the result's duration, and token
 * counts are clamped to 32 bits.
 */
#include "chat/debug_scenarios.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include "codex_runtime/background_run.hpp"
#include "codex_runtime/turn_context.hpp"
#include "host/app_handle.hpp"
#include "util/json/writer.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::chat {

namespace cr = codex_runtime;

namespace {

// Summary limits count Unicode scalars, not bytes, because summary cuts with take_scalars.
constexpr std::size_t kInputSummaryChars = 240;
constexpr std::size_t kResultSummaryChars = 500;
constexpr const char* kChannel = "debug";
constexpr const char* kSessionSource = "debug_codex";
constexpr const char* kTitlePrefix = "[调试] ";
constexpr const char* kBackgroundContext =
    "这是新 Codex 架构诊断任务。直接执行，不要创建额外计划。";

// Returns a pointer into object, valid only while object lives; it is null when the key is absent
// or object is not an object, since find then reports no match.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// False for a null pointer or a non-string value, so callers can pass member results without
// checking them first.
bool text_is(const nlohmann::json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The compact JSON text of the first present member, cut to `chars` characters.
std::string summary(const nlohmann::json& item, const char* first, const char* second,
                    std::size_t chars) {
  const nlohmann::json* value = member(item, first);
  if (value == nullptr) value = member(item, second);
  if (value == nullptr) return {};
  // Dumping keeps JSON syntax, so the string command "ls" becomes four characters including its
  // quotes, and objects appear as compact text.
  const std::string text = vv::json::dump(*value);
  return std::string(utf8::take_scalars(text, chars));
}

std::optional<std::string> tool_name_of(const nlohmann::json& item) {
  // Web searches and command executions get fixed names; "shell" is the name the file_roundtrip
  // scenario expects.
  const nlohmann::json* type = member(item, "type");
  if (text_is(type, "web_search")) return "web_search";
  if (text_is(type, "command_execution")) return "shell";
  const nlohmann::json* name = nullptr;
  // Tool-call items name the tool in "tool" and fall back to "name"; other items use "name" only.
  if (text_is(type, "mcp_tool_call")) {
    name = member(item, "tool");
    if (name == nullptr) name = member(item, "name");
  } else {
    name = member(item, "name");
  }
  // Items without a string name yield nothing, and the caller drops them.
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

bool failed(const nlohmann::json& item) {
  const nlohmann::json* status = member(item, "status");
  // A failed or declined status counts as an error whatever the exit code says.
  if (text_is(status, "failed") || text_is(status, "declined")) return true;
  const nlohmann::json* code = member(item, "exit_code");
  if (code == nullptr) return false;
  // Signed integers: any nonzero code fails, e.g. -1 or 2, while 0 does not.
  if (code->is_number_integer() && !code->is_number_unsigned())
    return code->get<std::int64_t>() != 0;
  // Unsigned codes fail when nonzero and no larger than the int64 maximum; floats, strings and
  // other types never mark a failure.
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    return value != 0 &&
           value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return false;
}

std::uint32_t saturate32(std::uint64_t n) {
  // Example: 5,000,000,000 becomes 4,294,967,295; values that fit pass unchanged.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t millis(platform::Clock::SteadyTime from, platform::Clock::SteadyTime to) {
  // Returns 0 for a reversed or equal pair instead of casting a negative count to unsigned.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

DebugScenario scenario(std::string id, std::string name, std::string description,
                       std::string name_en, std::string description_en, std::string prompt,
                       std::vector<std::string> keywords, std::vector<std::string> tools) {
  // The built-in scenarios made here never set requires_config or platforms.
  return DebugScenario{std::move(id),       std::move(name),           std::move(description),
                       std::move(name_en),  std::move(description_en), std::move(prompt),
                       std::move(keywords), std::move(tools),          std::nullopt,
                       std::nullopt};
}

}  // namespace

std::vector<DebugScenario> builtin_debug_scenarios() {
  return {
      scenario("codex_identity", "Codex 主链路", "验证 Codex exec 与Ondrelle身份提示是否生效",
               "Codex Main Path", "Verify Codex exec and Ondrelle identity",
               "只回复：Ondrelle（Velmora Vido）Codex 链路正常", {"Ondrelle", "Codex"}, {}),
      scenario("mcp_memory", "MCP 记忆工具", "验证 Tormalind MCP Host 的记忆检索工具",
               "MCP Memory Tool", "Verify Tormalind MCP memory search",
               "调用 memory_search 搜索 Tormalind，然后简要报告结果。", {}, {"memory_search"}),
      scenario("file_roundtrip", "文件工具往返", "验证 Codex 原生文件写入与读取", "File Round Trip",
               "Verify Codex native file write and read",
               "在当前工作区创建 debug_tormalind.txt，写入 TORMALIND_OK，再读取确认，最后回复 "
               "TORMALIND_OK。",
               {"TORMALIND_OK"}, {"shell"}),
      scenario("im_channels", "IM 通道", "验证企业微信与微信 iLink 通道查询", "IM Channels",
               "Verify WeCom and WeChat iLink channel discovery",
               "调用 im_channel_list，确认只展示 wecom 与 wechat。", {}, {"im_channel_list"}),
  };
}

std::vector<ScenarioToolCall> scenario_tool_calls(const std::vector<nlohmann::json>& events,
                                                  platform::Clock& clock) {
  std::vector<ScenarioToolCall> calls;
  // Start marks are keyed by item id; items without a string id share the key "unknown", so their
  // marks overwrite each other.
  std::map<std::string, platform::Clock::SteadyTime> started;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    const nlohmann::json* item = member(event, "item");
    if (item == nullptr) continue;
    std::string id = "unknown";
    if (item->is_object()) {
      const nlohmann::json* item_id = member(*item, "id");
      if (item_id != nullptr && item_id->is_string()) id = item_id->get<std::string>();
    }
    const nlohmann::json* type = member(event, "type");
    if (type == nullptr || !type->is_string()) continue;
    if (text_is(type, "item.started")) {
      started[id] = clock.steady_now();
      continue;
    }
    // Only completed object items become calls; other event types are ignored.
    if (!text_is(type, "item.completed") || !item->is_object()) continue;
    auto name = tool_name_of(*item);
    if (!name) continue;
    ScenarioToolCall call;
    call.tool_name = std::move(*name);
    call.is_error = failed(*item);
    call.input_summary = summary(*item, "command", "arguments", kInputSummaryChars);
    call.result_summary = summary(*item, "aggregated_output", "result", kResultSummaryChars);
    // A completion without an earlier start keeps duration 0; a matched mark is erased so a later
    // item reusing the id starts fresh.
    if (auto mark = started.find(id); mark != started.end()) {
      call.duration_ms = millis(mark->second, clock.steady_now());
      started.erase(mark);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void score_scenario(const DebugScenario& scenario, ScenarioResult& result) {
  // Clearing first lets the same result be scored again without duplicate entries.
  result.missing_keywords.clear();
  result.missing_tools.clear();
  result.unexpected_tool_errors.clear();
  for (const auto& keyword : scenario.expected_keywords) {
    // Keyword matching is a case-sensitive substring search of the reply, so "Codex" is not found
    // in "codex".
    if (result.response_text.find(keyword) == std::string::npos) {
      result.missing_keywords.push_back(keyword);
    }
  }
  for (const auto& tool : scenario.expected_tools) {
    const bool called = std::any_of(result.tool_calls.begin(), result.tool_calls.end(),
                                    [&](const ScenarioToolCall& c) { return c.tool_name == tool; });
    if (!called) result.missing_tools.push_back(tool);
  }
  // Every failed call is listed, including calls to expected tools, so a scenario whose required
  // tool errors still fails.
  for (const auto& call : result.tool_calls) {
    if (call.is_error)
      result.unexpected_tool_errors.push_back(call.tool_name + ": " + call.result_summary);
  }
  // Example: a scenario with no expected keywords or tools passes exactly when no call failed.
  result.passed = result.missing_keywords.empty() && result.missing_tools.empty() &&
                  result.unexpected_tool_errors.empty();
}

async::Task<ChatResult<ScenarioResult>> execute_debug_scenario(
    std::shared_ptr<state::AppState> state, std::string scenario_id) {
  // The table lives in this coroutine frame, so the chosen reference stays valid across the await
  // below.
  const auto table = builtin_debug_scenarios();
  auto found = std::find_if(table.begin(), table.end(),
                            [&](const DebugScenario& s) { return s.id == scenario_id; });
  if (found == table.end()) co_return chat_fail("Unknown scenario: " + scenario_id);
  const DebugScenario& chosen = *found;

  platform::Clock& clock = state->app_handle->clock();
  const auto started = clock.steady_now();
  cr::BackgroundRunOptions options;
  options.title = kTitlePrefix + chosen.name;
  options.source = kSessionSource;
  options.background_context = kBackgroundContext;
  // No approval request may stop a scenario, whatever the confirmation settings say.
  options.permission_level = cr::PermissionLevel::kFullAccess;
  // Each run gets a fresh session id, so runs do not share a session.
  std::string session_id = kDebugSessionPrefix + new_uuid_v4();
  auto run_task = cr::run_background_agent(state, std::move(session_id), chosen.prompt, kChannel,
                                           std::move(options));
  auto run = co_await std::move(run_task);
  const auto ended = clock.steady_now();

  ScenarioResult result;
  result.scenario_id = chosen.id;
  result.scenario_name = chosen.name;
  // Measured around the whole run, so it also covers a run that failed.
  result.duration_ms = millis(started, ended);
  // A failed run still answers a result: the error text is recorded, and every expected keyword
  // and tool is reported missing.
  if (!run) {
    result.error = run.error().text();
    result.missing_keywords = chosen.expected_keywords;
    result.missing_tools = chosen.expected_tools;
    result.passed = false;
    co_return result;
  }
  result.response_text = run->text;
  // The same clock is handed on, so call durations come from the same steady source as the run's
  // duration.
  result.tool_calls = scenario_tool_calls(run->events, clock);
  score_scenario(chosen, result);
  result.input_tokens = saturate32(run->usage.input_tokens);
  result.output_tokens = saturate32(run->usage.output_tokens);
  co_return result;
}

async::Task<ChatResult<std::vector<DebugScenario>>> list_debug_scenarios() {
  co_return builtin_debug_scenarios();
}

async::Task<ChatResult<ScenarioResult>> run_debug_scenario(std::shared_ptr<state::AppState> state,
                                                           std::string scenario_id) {
  auto task = execute_debug_scenario(std::move(state), std::move(scenario_id));
  co_return co_await std::move(task);
}

async::Task<ChatResult<std::vector<ScenarioResult>>> run_all_debug_scenarios(
    std::shared_ptr<state::AppState> state) {
  std::vector<ScenarioResult> results;
  // Scenarios run in table order, each awaited before the next starts.
  for (const auto& s : builtin_debug_scenarios()) {
    auto task = execute_debug_scenario(state, s.id);
    auto one = co_await std::move(task);
    // The first failure ends the loop and discards the results gathered so far.
    if (!one) co_return std::unexpected(std::move(one.error()));
    results.push_back(std::move(*one));
  }
  co_return results;
}

}  // namespace vv::chat
