/*
 * Turns a permission level into two table indices, then the indices into policy and sandbox words,
 * and builds thread/start and thread/resume JSON from the settings. The start parameters are the
 * resume ones with threadId dropped and two members added.
 */
#include "codex_runtime/thread_params.hpp"

#include <algorithm>
#include <array>

namespace vv::codex_runtime {

namespace {

// Ordered from strictest to loosest, matching the index values thread_indices hands out.
constexpr std::array<std::string_view, 3> kApprovalPolicies = {"untrusted", "on-request", "never"};
constexpr std::array<std::string_view, 3> kSandboxModes = {"read-only", "workspace-write",
                                                           "danger-full-access"};

std::string json_string(std::string_view text) {
  // Non-ASCII text is kept as it is, and invalid UTF-8 is replaced instead of throwing.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ThreadIndices thread_indices(PermissionLevel level, bool allow_outside_workspace) {
  switch (level) {
    case PermissionLevel::kRestricted:
      return {.approval = 0, .sandbox = 0};
    case PermissionLevel::kDefault:
      // For example, kDefault with outside access gives approval 1 and sandbox 2, that is
      // "on-request" and "danger-full-access".
      return {.approval = 1, .sandbox = std::uint8_t(allow_outside_workspace ? 2 : 1)};
    case PermissionLevel::kFullAccess:
      // kFullAccess, and any value outside the listed cases, ends at the return after the switch.
      break;
  }
  return {.approval = 2, .sandbox = std::uint8_t(allow_outside_workspace ? 2 : 1)};
}

PermissionLevel default_permission_level(bool confirm_shell_commands, bool confirm_file_writes) {
  return confirm_shell_commands || confirm_file_writes ? PermissionLevel::kDefault
                                                       : PermissionLevel::kFullAccess;
}

std::string_view approval_policy_text(std::uint8_t index) {
  // An out-of-range index clamps to the last row: 7 gives "never".
  return kApprovalPolicies[std::min<std::size_t>(index, kApprovalPolicies.size() - 1)];
}

std::string_view sandbox_mode_text(std::uint8_t index) {
  return kSandboxModes[std::min<std::size_t>(index, kSandboxModes.size() - 1)];
}

nlohmann::json build_thread_params(const ThreadSettings& settings) {
  nlohmann::json params = build_thread_resume_params({}, settings);
  params.erase("threadId");
  params["ephemeral"] = false;
  params["threadSource"] = "velmora-work";
  return params;
}

nlohmann::json build_thread_resume_params(std::string_view thread_id,
                                          const ThreadSettings& settings) {
  return {
      {"approvalPolicy", approval_policy_text(settings.indices.approval)},
      {"approvalsReviewer", "user"},
      {"cwd", settings.workspace},
      {"developerInstructions", settings.developer_instructions
                                    ? nlohmann::json(*settings.developer_instructions)
                                    : nlohmann::json(nullptr)},
      {"model", settings.model_id},
      {"modelProvider", settings.provider_id},
      {"personality", "pragmatic"},
      {"sandbox", sandbox_mode_text(settings.indices.sandbox)},
      {"threadId", thread_id},
  };
}

std::string base_developer_instructions(std::string_view provider_id, std::string_view model_id) {
  // The provider and model are spliced in as quoted JSON strings, so any quotes or backslashes in
  // them stay inside their delimiters.
  return "你是Ondrelle，Velmora Vido 的桌面 AI "
         "工作伙伴。直接协助用户完成任务。当前会话配置的提供商 ID 是 " +
         json_string(provider_id) + "，模型 ID 是 " + json_string(model_id) +
         "。用户询问当前模型时，以这两个实际配置值回答；不要根据模型模板、历史对话或模型自述猜测。"
         "若服务端可能再次路由，仅说明这是客户端选择的配置，勿声称已核实服务端部署。"
         "通常按产品身份介绍自己，无需主动谈底层实现；用户明确询问技术实现时如实回答。";
}

}  // namespace vv::codex_runtime
