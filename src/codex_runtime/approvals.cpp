/*
 * Turns app-server requests into permission answers. handle_server_request classifies a request
 * and matches it to an active turn route and that turn's approval policy. It then either answers
 * at once, or stores it in pending_approvals and routes a PermissionRequest event to the turn.
 * respond_permission and expire_mcp_approval both remove the pending entry under its lock before
 * answering, so only the one that takes it answers. Matching uses a TurnIdentity, made of the turn
 * state and the client generation, so entries from an earlier turn or connection are not answered.
 */
#include "codex_runtime/approvals.hpp"

#include <array>

#include "codex_runtime/payload.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/redaction.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/service_log.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {

namespace {

constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
constexpr std::string_view kFileChangeApproval = "item/fileChange/requestApproval";
constexpr std::string_view kMcpElicitation = "mcpServer/elicitation/request";

// A non-object value or a missing key gives a reference to a static null. Callers can then chain
// lookups and compare with strings without checking presence first.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// Accepts the string "session" or an array holding it. For example, ["always","session"] gives
// true, while "always" or a number gives false.
bool persists_for_session(const nlohmann::json& persist) {
  if (persist.is_string()) return persist == "session";
  if (!persist.is_array()) return false;
  for (const auto& v : persist) {
    if (v.is_string() && v == "session") return true;
  }
  return false;
}

// The decline shape of a request's kind when no record could be made.
ApprovalKind fallback_kind(std::string_view method) {
  return method == kMcpElicitation ? ApprovalKind::kMcpElicitation
                                   : ApprovalKind::kCommandOrFileChange;
}

// Sends a JSON-RPC result for the request id. A null failure_warning drops a write failure without
// logging.
async::Task<void> answer(std::shared_ptr<AppServerClient> client, nlohmann::json id,
                         nlohmann::json result, const char* failure_warning) {
  auto written =
      co_await respond_to_server_request(client->transport, std::move(id), std::move(result));
  if (!written && failure_warning != nullptr) {
    log::warn(kServiceLogTarget, std::string(failure_warning) + written.error().text());
  }
}

// Sends an error response with code -32601 instead of a result, so the server's request is still
// settled.
async::Task<void> answer_method_not_found(std::shared_ptr<AppServerClient> client,
                                          nlohmann::json id, const std::string& method) {
  nlohmann::json response = {{"id", std::move(id)},
                             {"error",
                              {{"code", kMethodNotFound},
                               {"message", "unsupported app-server request method: " + method}}}};
  auto written = co_await write_app_server_message(client->transport, std::move(response));
  if (!written) {
    log::warn(kServiceLogTarget,
              "Failed to refuse an unsupported Codex request: " + written.error().text(),
              {{"method", method}});
  }
}

}  // namespace

// There are two shapes. Command and file-change requests get one "decision" field; elicitations
// get action, content and _meta. For example, a persistable kind approved for the session gives
// {"action":"accept","content":{},"_meta":{"persist":"session"}}, while the plain MCP kind ignores
// for_session and sends a null _meta.
nlohmann::json build_approval_decision(ApprovalKind kind, bool approved, bool for_session) {
  if (kind == ApprovalKind::kCommandOrFileChange) {
    if (!approved) return {{"decision", "decline"}};
    return {{"decision", for_session ? "acceptForSession" : "accept"}};
  }
  if (!approved) return {{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}};
  nlohmann::json meta = nullptr;
  if (kind == ApprovalKind::kMcpElicitationPersistable && for_session) {
    meta = {{"persist", "session"}};
  }
  return {{"action", "accept"}, {"content", nlohmann::json::object()}, {"_meta", std::move(meta)}};
}

bool is_approval_method(std::string_view method) {
  return method == kCommandApproval || method == kFileChangeApproval || method == kMcpElicitation;
}

std::optional<ApprovalRequest> classify_approval_request(std::string_view method,
                                                         const nlohmann::json& params) {
  if (method == kCommandApproval || method == kFileChangeApproval) {
    ApprovalRequest r;
    r.kind = ApprovalKind::kCommandOrFileChange;
    r.tool_name = method == kCommandApproval ? "shell" : "apply_patch";
    // The description prefers the reason, then the command, then a fixed prompt. Both the text and
    // the whole params are redacted before display.
    auto text = json_str_field(params, "reason");
    if (!text) text = json_str_field(params, "command");
    r.description = redact_text(text ? *text : "需要用户批准后继续执行");
    r.tool_input = redact_json(params);
    return r;
  }
  if (method != kMcpElicitation) return std::nullopt;
  const nlohmann::json& meta = member(params, "_meta");
  // Only form-mode elicitations whose _meta marks them as an MCP tool call get a record.
  if (member(params, "mode") != "form" || !meta.is_object() ||
      member(meta, "codex_approval_kind") != "mcp_tool_call") {
    return std::nullopt;
  }
  ApprovalRequest r;
  r.allow_for_session = persists_for_session(member(meta, "persist"));
  r.kind = r.allow_for_session ? ApprovalKind::kMcpElicitationPersistable
                               : ApprovalKind::kMcpElicitation;
  auto tool = json_str_field(meta, "tool_name");
  if (!tool) tool = json_str_field(meta, "tool_title");
  // For example, serverName "docs" with tool_name "search" gives "docs/search". Missing fields
  // fall back to "mcp" and "tool".
  r.tool_name = json_str_field(params, "serverName").value_or("mcp") + "/" + tool.value_or("tool");
  r.description = redact_text(json_str_field(params, "message").value_or("允许调用 MCP 工具吗？"));
  r.tool_input =
      meta.contains("tool_params") ? redact_json(meta.at("tool_params")) : nlohmann::json();
  return r;
}

async::Task<void> handle_server_request(const CodexRuntime& runtime,
                                        std::shared_ptr<AppServerClient> client,
                                        const InboundMessage& request) {
  if (!is_approval_method(request.method)) {
    co_await answer_method_not_found(client, request.id, request.method);
    co_return;
  }
  const auto record = classify_approval_request(request.method, request.params);
  const auto thread_id = json_str_field(request.params, "threadId");
  if (request.method == kMcpElicitation && (!thread_id || !record)) {
    log::warn(kServiceLogTarget,
              "Unsupported MCP elicitation; cancelling instead of leaving the turn pending");
    co_await answer(client, request.id,
                    build_approval_decision(ApprovalKind::kMcpElicitation, false, false),
                    "Failed to cancel unsupported MCP elicitation: ");
    co_return;
  }
  // With no record, the kind is chosen from the method, so the decline still has that method's
  // answer shape.
  const ApprovalKind kind = record ? record->kind : fallback_kind(request.method);
  if (!thread_id || !record) {
    // Nothing could ever answer it: the runtime's turn would wait forever.
    co_await answer(client, request.id, build_approval_decision(kind, false, false), nullptr);
    co_return;
  }

  const auto request_turn_id = json_str_field(request.params, "turnId");
  std::optional<TurnIdentity> identity;
  {
    auto turns = co_await runtime.active_turns->lock();
    auto it = turns->find(*thread_id);
    // The route must belong to this connection's generation. If either side lacks a turn id, it is
    // taken as the same turn; otherwise the two ids must be equal.
    if (it != turns->end() && it->second.generation == client->generation) {
      // A route that does not know its turn id yet belongs to the turn being started.
      if (!request_turn_id || !it->second.turn_id || it->second.turn_id == request_turn_id) {
        identity = it->second.identity();
      }
    }
  }
  if (!identity) {
    co_await answer(client, request.id, build_approval_decision(kind, false, false), nullptr);
    co_return;
  }

  std::optional<ApprovalPolicy> policy;
  {
    auto policies = co_await runtime.approval_policies->lock();
    auto it = policies->find(*thread_id);
    // A policy is used only if its identity matches the route's, so one left over from an earlier
    // turn on the same thread is ignored.
    if (it != policies->end() && it->second.identity() == *identity) policy = it->second;
  }
  // A cancelled turn is declined before the policy is applied, even when the policy would allow
  // the request.
  if (identity->turn_state->cancelled.load()) {
    co_await answer(client, request.id, build_approval_decision(kind, false, false), nullptr);
    co_return;
  }

  if (policy) {
    // Each method has its own confirm flag, and a false flag accepts without session scope. With
    // no matching policy, the request goes to the user.
    const bool automatic = request.method == kCommandApproval ? !policy->confirm_shell_commands
                           : request.method == kFileChangeApproval
                               ? !policy->confirm_file_writes
                               : !policy->confirm_mcp_tool_calls;
    if (automatic) {
      co_await answer(client, request.id, build_approval_decision(kind, true, false),
                      "Failed to auto-approve Codex request: ");
      co_return;
    }
  }

  // The request id as text is both the pending key and the id of the PermissionRequest the user
  // answers. A repeated id overwrites the earlier entry.
  const std::string key = json_value_text(request.id);
  {
    auto pending = co_await runtime.pending_approvals->lock();
    (*pending)[key] =
        PendingApproval{request.id, *thread_id, identity->turn_state, identity->generation, kind};
  }
  std::vector<AgentEvent> batch;
  batch.push_back(store::agent_event::PermissionRequest{
      key, record->tool_name, record->tool_input, record->description, record->allow_for_session});
  // The event carries the request's turn id, and route_or_hold delivers it for the matched
  // identity.
  co_await route_or_hold(runtime, *thread_id, request_turn_id, std::move(batch), *identity);
  if (request.method == kMcpElicitation) {
    // Only MCP approvals get an expiry timer. Command and file-change requests stay pending until
    // answered.
    async::spawn_detached(*runtime.runtime, expire_mcp_approval(runtime, client, key, *identity));
  }
}

async::Task<void> expire_mcp_approval(CodexRuntime runtime, std::shared_ptr<AppServerClient> client,
                                      std::string key, TurnIdentity identity) {
  co_await runtime.clock->sleep_for(kMcpApprovalLimit);
  std::optional<PendingApproval> expired;
  {
    auto pending = co_await runtime.pending_approvals->lock();
    // The entry is taken only if it still has this identity. An entry already answered, or
    // replaced by a later request with the same key, is left alone.
    auto it = pending->find(key);
    if (it != pending->end() &&
        TurnIdentity{it->second.turn_state, it->second.generation} == identity) {
      expired = std::move(it->second);
      pending->erase(it);
    }
  }
  if (!expired) co_return;
  log::warn(kServiceLogTarget, "MCP tool approval expired without a response");
  co_await answer(client, expired->request_id, build_approval_decision(expired->kind, false, false),
                  nullptr);
}

async::Task<std::expected<void, CodexServiceError>> respond_permission(CodexRuntime runtime,
                                                                       std::string request_id,
                                                                       bool approved,
                                                                       bool for_session) {
  const auto not_found = std::unexpected(CodexServiceError::approval_not_found());
  std::optional<PendingApproval> approval;
  {
    auto pending = co_await runtime.pending_approvals->lock();
    auto it = pending->find(request_id);
    if (it == pending->end()) co_return not_found;
    // The entry is removed before the checks below, so a failed check still drops it, and a second
    // answer with the same id finds nothing.
    approval = std::move(it->second);
    pending->erase(it);
  }
  const TurnIdentity identity{approval->turn_state, approval->generation};
  {
    auto turns = co_await runtime.active_turns->lock();
    auto it = turns->find(approval->thread_id);
    // The thread's route must still be the same turn; once the turn ends, its pending answers
    // report not found.
    if (it == turns->end() || !(it->second.identity() == identity)) co_return not_found;
  }
  if (identity.turn_state && identity.turn_state->cancelled.load()) co_return not_found;
  std::shared_ptr<AppServerClient> client;
  {
    auto slot = co_await runtime.app_server->lock();
    // The client pointer is copied and the slot lock released before the write.
    client = *slot;
  }
  // A reconnected app-server has a new generation, so a request from the previous connection is
  // reported as not found rather than answered on the new one.
  if (!client || client->generation != approval->generation) co_return not_found;
  auto written = co_await respond_to_server_request(
      client->transport, approval->request_id,
      build_approval_decision(approval->kind, approved, for_session));
  if (!written) co_return std::unexpected(CodexServiceError::app_server(written.error()));
  co_return std::expected<void, CodexServiceError>{};
}

}  // namespace vv::codex_runtime
