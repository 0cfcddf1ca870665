// The runtime's permission requests: running a shell command, applying a file change, and an
// MCP tool call (sent as an MCP elicitation).
//
// The dispatch task hands every server request to `handle_server_request`, in order with the
// notifications. A request the turn's approval policy allows is accepted at once; one that
// cannot be routed to a turn of this connection, or arrives for a cancelled turn, is declined
// at once; otherwise it is kept in `pending_approvals` and shown as a permission_request event
// until `respond_permission` answers it. Pending MCP tool approvals expire after 120 seconds.
// Every other server request method is answered with a JSON-RPC "method not found" error, so
// no runtime turn waits for an answer that never comes.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "codex_runtime/client.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/registry.hpp"

namespace vv::codex_runtime {

struct AppServerClient;
struct CodexRuntime;

inline constexpr async::Duration kMcpApprovalLimit = std::chrono::seconds(120);
inline constexpr int kMethodNotFound = -32601;

// The answer object of a decision, shaped by the request's kind.
nlohmann::json build_approval_decision(ApprovalKind kind, bool approved, bool for_session);

// A recognised permission request, as the user sees it.
struct ApprovalRequest {
  ApprovalKind kind = ApprovalKind::kCommandOrFileChange;
  std::string tool_name;
  std::string description;
  nlohmann::json tool_input;
  bool allow_for_session = false;
  bool operator==(const ApprovalRequest&) const = default;
};

// Which server request methods this program answers as permission requests.
bool is_approval_method(std::string_view method);

// The request record of an approval method; nothing for another method or an MCP elicitation
// that is no supported tool-call form.
std::optional<ApprovalRequest> classify_approval_request(std::string_view method,
                                                         const nlohmann::json& params);

// Handles one server request inside the dispatch loop; answers written here ignore or log
// their failures.
[[nodiscard]] async::Task<void> handle_server_request(const CodexRuntime& runtime,
                                                      std::shared_ptr<AppServerClient> client,
                                                      const InboundMessage& request);

// Declines an MCP approval still pending under `key` for `identity` after 120 seconds.
[[nodiscard]] async::Task<void> expire_mcp_approval(CodexRuntime runtime,
                                                    std::shared_ptr<AppServerClient> client,
                                                    std::string key, TurnIdentity identity);

// The user's answer to a pending request: "Codex approval request was not found or expired"
// when it is no longer pending, its turn ended or was cancelled, or its connection is gone.
[[nodiscard]] async::Task<std::expected<void, CodexServiceError>> respond_permission(
    CodexRuntime runtime, std::string request_id, bool approved, bool for_session);

}  // namespace vv::codex_runtime
