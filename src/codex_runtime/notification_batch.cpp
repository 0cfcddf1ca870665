/*
 * Turns one app-server notification into the ordered agent events the chat store consumes, keyed
 * per thread. notification_batch picks a small builder by method name; unknown methods, and
 * payloads missing a required string field, give an empty batch. The builders share the caller's
 * ThreadProgress: turn/started bumps the thread's iteration counter and thread/tokenUsage/updated
 * records its totals, which turn/completed and the retry notice read back later. Text that may
 * echo tool output or provider errors is redacted before it leaves, unlike the assistant's own
 * message deltas.
 */
#include "codex_runtime/notification_batch.hpp"

#include <limits>

#include "codex_runtime/payload.hpp"
#include "codex_runtime/redaction.hpp"

namespace vv::codex_runtime {

namespace ev = store::agent_event;

namespace {

// Ceiling for the saturating iteration counter and for the tripled window in trigger_threshold.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Typed lookup that never throws: a non-object or a missing key gives a shared static null, so
// chained lookups like member(member(turn, "error"), "message") stay valid at any depth.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::vector<AgentEvent> one(AgentEvent event) {
  std::vector<AgentEvent> out;
  out.push_back(std::move(event));
  return out;
}

// Each turn/started for the same key counts one more iteration and saturates at kMax32 instead of
// wrapping to 0. operator[] starts a new thread's counter at 0, so its first turn gets 1, and both
// events carry that number.
std::vector<AgentEvent> turn_started(const std::string& key, ThreadProgress& progress) {
  std::uint32_t& count = progress.turn_iterations[key];
  if (count < kMax32) ++count;
  std::vector<AgentEvent> out;
  out.push_back(ev::RunStatus{count, "thinking", "正在处理任务"});
  out.push_back(ev::TextSegmentStart{count});
  return out;
}

// A tool item failed when its status is declined or failed, or when it has a nonzero integer
// exitCode. For example, exitCode 1 or -1 fails, while 0, a missing code or a floating-point value
// does not.
bool failed_item(const nlohmann::json& item) {
  const nlohmann::json& status = member(item, "status");
  if (status.is_string() && (status == "declined" || status == "failed")) return true;
  const nlohmann::json& code = member(item, "exitCode");
  // An unsigned value beyond the signed range does not count as an exit code.
  if (code.is_number_unsigned()) {
    const auto value = code.get<std::uint64_t>();
    return value != 0 &&
           value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (code.is_number_integer()) return code.get<std::int64_t>() != 0;
  return false;
}

// Only items that item_tool_identity recognises as tool calls end a tool. The result is the
// aggregated output when that is a string; otherwise it is the whole redacted item as compact
// JSON, with invalid UTF-8 replaced instead of throwing.
std::vector<AgentEvent> item_completed(const nlohmann::json& params) {
  const nlohmann::json& item = member(params, "item");
  auto tool = item_tool_identity(item);
  if (!tool) return {};
  const nlohmann::json& output = member(item, "aggregatedOutput");
  std::string result = output.is_string()
                           ? redact_text(output.get_ref<const std::string&>())
                           : redact_text(redact_json(item).dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace));
  return one(ev::ToolEnd{tool->id, tool->name, std::move(result), failed_item(item)});
}

std::vector<AgentEvent> turn_completed(const nlohmann::json& params, const std::string& key,
                                       const ThreadProgress& progress) {
  const nlohmann::json& turn = member(params, "turn");
  const nlohmann::json& status_value = member(turn, "status");
  // A missing or non-string status is handled as a failed turn.
  const std::string status = status_value.is_string() ? status_value.get<std::string>() : "failed";
  if (status == "interrupted") return one(ev::Cancelled{});
  if (status == "completed") {
    auto iterations = progress.turn_iterations.find(key);
    // A completion with no earlier turn/started for this key reports iteration 1. One with no
    // earlier usage update reports a default-constructed usage.
    const std::uint32_t n = iterations == progress.turn_iterations.end() ? 1 : iterations->second;
    ThreadTokenUsage usage;
    if (auto found = progress.token_usage.find(key); found != progress.token_usage.end()) {
      usage = found->second;
    }
    std::vector<AgentEvent> out;
    out.push_back(ev::RunStatus{n, "closing", "任务已完成"});
    out.push_back(ev::Done{usage.input_tokens, usage.output_tokens});
    return out;
  }
  // The provider's reply may echo the request's credentials (a 401 that quotes the key).
  const nlohmann::json& message = member(member(turn, "error"), "message");
  return one(ev::Error{message.is_string() ? redact_text(message.get_ref<const std::string&>())
                                           : "Codex turn 执行失败"});
}

// The runtime reports each new try at the provider as an "error" it will retry: shown as the
// turn's status, "reconnecting 2/3: <reason>". Its last failure arrives with the turn's end.
std::vector<AgentEvent> retry_notice(const nlohmann::json& params, const std::string& key,
                                     const ThreadProgress& progress) {
  // Only errors flagged willRetry become a status; any other error gives nothing here.
  if (member(params, "willRetry") != true) return {};
  const nlohmann::json& error = member(params, "error");
  const nlohmann::json& message = member(error, "message");
  const nlohmann::json& details = member(error, "additionalDetails");
  constexpr std::string_view kRetryPrefix = "Reconnecting... ";
  std::string attempt;
  std::string reason;
  if (message.is_string()) {
    const auto& text = message.get_ref<const std::string&>();
    // For example, message "Reconnecting... 2/3" with additionalDetails "timeout" gives
    // "reconnecting 2/3: timeout". A message without the prefix becomes the reason, but non-empty
    // additionalDetails replace it.
    if (text.starts_with(kRetryPrefix)) {
      attempt = text.substr(kRetryPrefix.size());
    } else {
      reason = text;
    }
  }
  if (details.is_string() && !details.get_ref<const std::string&>().empty()) {
    reason = details.get<std::string>();
  }
  std::string detail = "reconnecting";
  if (!attempt.empty()) detail += " " + attempt;
  if (!reason.empty()) detail += ": " + reason;
  auto iterations = progress.turn_iterations.find(key);
  const std::uint32_t n = iterations == progress.turn_iterations.end() ? 1 : iterations->second;
  // The provider's text may echo what was sent.
  return one(ev::RunStatus{n, "reconnecting", redact_text(detail)});
}

std::vector<AgentEvent> plan_updated(const nlohmann::json& params) {
  ev::PlanUpdate update;
  const nlohmann::json& plan = member(params, "plan");
  if (plan.is_array()) {
    // Positions count every element, skipped ones included, so ids follow the array index: [valid,
    // no step text, valid] gives step-1 and step-3. A missing plan still sends an empty update.
    std::size_t position = 0;
    for (const auto& step : plan) {
      if (auto item = plan_item_from_step(step, ++position)) update.items.push_back(*item);
    }
  }
  return one(std::move(update));
}

std::vector<AgentEvent> token_usage_updated(const nlohmann::json& params, const std::string& key,
                                            ThreadProgress& progress) {
  const nlohmann::json& usage = member(params, "tokenUsage");
  const nlohmann::json& total = member(usage, "total");
  // The totals and the window are stored per thread for turn/completed. The context figure sent
  // now is the last request's input tokens, not the running total.
  const std::uint32_t in = json_u32_field(total, "inputTokens");
  const std::uint32_t out = json_u32_field(total, "outputTokens");
  const std::uint32_t window = json_u32_field(usage, "modelContextWindow");
  progress.token_usage[key] = ThreadTokenUsage{in, out, window};
  return one(ev::ContextUsage{json_u32_field(member(usage, "last"), "inputTokens"), window,
                              trigger_threshold(window), in, out, 0, 0});
}

}  // namespace

std::uint32_t trigger_threshold(std::uint32_t window) {
  // Widened to 64 bits so the product cannot wrap. For example, window 200000 gives 600000 / 5 =
  // 120000; any window above 1431655765 takes the fixed value.
  const std::uint64_t tripled = std::uint64_t{window} * 3;
  if (tripled > kMax32) return 858993459;
  return static_cast<std::uint32_t>(tripled / 5);
}

// An explicit turnId wins even when it is not a string; then the result is nothing, with no
// fallback to turn.id.
std::optional<std::string> notification_turn_id(const nlohmann::json& params) {
  if (params.is_object()) {
    if (auto it = params.find("turnId"); it != params.end()) {
      if (it->is_string()) return it->get<std::string>();
      return std::nullopt;
    }
  }
  return json_str_field(member(params, "turn"), "id");
}

std::vector<AgentEvent> notification_batch(std::string_view method, const nlohmann::json& params,
                                           const std::optional<std::string>& thread_id,
                                           ThreadProgress& progress) {
  // Notifications without a thread id share one counter key, so their iterations and usage pool
  // together.
  const std::string key = thread_id ? *thread_id : std::string(kUnknownThreadKey);
  if (method == "item/agentMessage/delta") {
    // The assistant's own text is passed on as it comes.
    auto delta = json_str_field(params, "delta");
    if (!delta) return {};
    return one(ev::TextDelta{std::move(*delta)});
  }
  if (method == "item/commandExecution/outputDelta") {
    auto id = json_str_field(params, "itemId");
    auto delta = json_str_field(params, "delta");
    if (!id || !delta) return {};
    // Command output can quote secrets from the environment, so it is redacted, unlike the
    // assistant deltas above.
    return one(ev::ToolOutputDelta{std::move(*id), redact_text(*delta)});
  }
  if (method == "item/reasoning/summaryTextDelta") {
    auto id = json_str_field(params, "itemId");
    auto delta = json_str_field(params, "delta");
    if (!id || !delta) return {};
    // A missing or non-integer summaryIndex reads as 0.
    return one(ev::ReasoningSummaryDelta{std::move(*id), json_u32_field(params, "summaryIndex"),
                                         redact_text(*delta)});
  }
  if (method == "item/reasoning/summaryPartAdded") {
    auto id = json_str_field(params, "itemId");
    if (!id) return {};
    return one(ev::ReasoningSummaryStart{std::move(*id), json_u32_field(params, "summaryIndex")});
  }
  if (method == "turn/started") return turn_started(key, progress);
  if (method == "item/started") {
    const nlohmann::json& item = member(params, "item");
    auto tool = item_tool_identity(item);
    if (!tool) return {};
    return one(ev::ToolStart{tool->id, tool->name, redact_json(item)});
  }
  if (method == "item/completed") return item_completed(params);
  if (method == "turn/completed") return turn_completed(params, key, progress);
  if (method == "turn/plan/updated") return plan_updated(params);
  // The request id may be a string or a number; json_value_text renders 7 as "7". A present null
  // id still resolves, as the text null.
  if (method == "serverRequest/resolved") {
    const nlohmann::json& id = member(params, "requestId");
    if (params.is_object() && params.contains("requestId")) {
      return one(ev::PermissionResolved{json_value_text(id)});
    }
    return {};
  }
  if (method == "thread/tokenUsage/updated") return token_usage_updated(params, key, progress);
  if (method == "error") return retry_notice(params, key, progress);
  return {};
}

}  // namespace vv::codex_runtime
