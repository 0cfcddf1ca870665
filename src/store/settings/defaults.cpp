/*
 * Returns the default texts for settings members that need one: fixed strings, a workspace path
 * built from the user's profile folder, and a long patrol prompt. Each function builds a new
 * std::string on every call, and none can fail.
 */
#include "store/settings/defaults.hpp"

#include "platform/folders.hpp"
#include "util/utf8.hpp"

namespace vv::store {

std::string default_provider() {
  return "velmora";
}
std::string default_model() {
  return "deepseek-v4-flash";
}

// operator/ adds the platform separator before the fixed folder name. With no profile the base is
// ".", so the result is relative and resolves against the process's current directory. native() is
// wide text on Windows and bytes elsewhere, and to_valid turns either one into UTF-8 text.
std::string workspace_root_under(const std::optional<std::filesystem::path>& profile) {
  std::filesystem::path root = profile.value_or(std::filesystem::path(".")) / "velmora";
  return utf8::to_valid(root.native());
}

std::string default_workspace_root() {
  return workspace_root_under(platform::profile_dir());
}

std::string default_language() {
  return "zh";
}
std::string default_policy_mode() {
  return "balanced";
}
std::string default_feishu_domain() {
  return "feishu";
}
std::string default_im_message_mode() {
  return "queue";
}

// Adjacent literals are joined at compile time into one text with embedded line feeds.
std::string default_heartbeat_prompt() {
  return "这是Ondrelle的例行项目巡查。当前唯一 Agent 运行时是 Codex，项目与人员调度只使用 "
         "Tormalind MCP Host 的 staff_* 工具。\n"
         "\n"
         "1. 调用 staff_project_list 读取所有 active 项目及其 orgSpec。\n"
         "2. 对每个 active 项目调用 "
         "staff_task_list(project_id=...)，核对全部阶段、交付物和验收条件。\n"
         "3. 需要继续执行时，先用 staff_list 选择合适人员，再用 staff_task_create "
         "创建一项具体、可验收的任务；创建后由 Codex Corbelin dispatcher 自动执行。\n"
         "4. needs_review 任务应审查后用 staff_task_update 标记 done、blocked 或 "
         "in_progress；blocked 任务必须写明 blocked_reason。\n"
         "5. 人员状态异常时用 staff_status_set "
         "修正。不要创建重复任务，不要仅重复更新计划，也不要自动归档项目。\n"
         "\n"
         "只有在所有 active 项目均已核对，且没有需要新建、返工或升级给用户的事项时，才回复 "
         "HEARTBEAT_OK。";
}

}  // namespace vv::store
