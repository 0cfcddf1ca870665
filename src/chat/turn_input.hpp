// The input of one chat turn: dropped files placed where the agent can read them, the turn
// text and the context JSON of the user message, and the developer instructions, gathered
// into the `TurnRequest` that starts the turn on the runtime.
//
// Attachments are copied or written into the session's attachments folder inside the
// workspace (".tormalind/attachments/<session>"); a file already inside the workspace is used
// in place. A file placed stays when a later step fails. The only lock taken is the main
// database lock, for the one skill look-up of the developer instructions.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "chat/chat_inputs.hpp"
#include "codex_runtime/turn_context.hpp"
#include "state/app_state.hpp"

namespace vv::chat {

// One prepared attachment: the path the agent reads (display form), its name, its media type.
using TurnAttachment = codex_runtime::ExecAttachment;

inline constexpr std::string_view kSelfImprovementSkill = "self-improvement-codex";

// The name a dropped file is shown and stored under: the last component of `filename`, or,
// when that is absent or blank, the default of its media type ("attachment.pdf", ".jpg",
// ".png", else "attachment.bin"). A name that could leave the attachments folder (".", "..",
// one holding NUL, a path ending in "/") is refused.
[[nodiscard]] ChatResult<std::string> attachment_name(const LegacyChatAttachment& input);

// Prepares the attachments in order; the first failure ends it with its message. `data` may
// be a data URL; its Base64 must be standard with canonical padding.
[[nodiscard]] ChatResult<std::vector<TurnAttachment>> prepare_turn_attachments(
    const std::vector<LegacyChatAttachment>& attachments, const std::filesystem::path& workspace,
    std::string_view session_id);

// The base instructions, the self-improvement paragraph when that skill is on, and the persona
// line when `persona_zir_id` is not blank.
std::string developer_instructions(std::string_view provider_id, std::string_view model,
                                   bool self_improvement,
                                   const std::optional<std::string>& persona_zir_id);

// Whether the self-improvement skill row exists and is enabled; a failed look-up counts as no.
bool self_improvement_enabled(store::Connection& conn);

// What the send path has resolved before the turn input is built.
struct TurnInputs {
  std::string session_id;
  std::string content;
  std::string workspace;
  std::string provider_id;
  std::string model;
  codex_runtime::PermissionLevel permission = codex_runtime::PermissionLevel::kDefault;
  std::vector<LegacyChatAttachment> attachments;
  std::optional<std::string> user_context;
  std::optional<std::vector<nlohmann::json>> comment_contexts;
  std::optional<std::vector<std::string>> explicit_skills;
  std::optional<std::string> persona_zir_id;
  bool confirm_shell_commands = false;
  bool confirm_file_writes = false;
  bool confirm_mcp_tool_calls = false;
  bool allow_outside_workspace = false;
};

// Everything the runtime receives for one turn, in this order.
struct TurnRequest {
  std::string text;
  std::string workspace;
  std::string provider_id;
  std::string model;
  std::vector<TurnAttachment> attachments;
  std::string developer_instructions;
  bool confirm_shell_commands = false;
  bool confirm_file_writes = false;
  bool confirm_mcp_tool_calls = false;
  codex_runtime::PermissionLevel permission = codex_runtime::PermissionLevel::kDefault;
  uint8_t sandbox = 1;  // 0 read-only, 1 workspace, 2 workspace and outside
};

struct PreparedTurn {
  TurnRequest request;
  std::optional<std::string> context_json;  // stored with the user message
};

// Attachments, contexts, turn text, context JSON and developer instructions, in this order.
// Fails with the message of the refused attachment or comment context.
[[nodiscard]] async::Task<ChatResult<PreparedTurn>> prepare_turn_request(
    const state::AppState& state, TurnInputs inputs);

}  // namespace vv::chat
