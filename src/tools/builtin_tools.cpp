/*
 * Holds the fixed list of built-in tool entries with its JSON schema, hands that list to callers
 * through a coroutine, and starts a heartbeat run in the background on demand. trigger_heartbeat
 * copies two settings out under the settings lock, falls back to the stored default prompt,
 * refuses when the heartbeat is off, then spawns a detached task and returns at once.
 */
#include "tools/builtin_tools.hpp"

#include "host/app_handle.hpp"
#include "pool/coordinator/heartbeat.hpp"
#include "state/app_state.hpp"
#include "store/settings/defaults.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::tools {

// clang-format off
VV_JSON_SCHEMA(BuiltinToolEntry, "BuiltinToolEntry",
    json::field("name", &BuiltinToolEntry::name),
    json::field("description", &BuiltinToolEntry::description),
    json::field("icon", &BuiltinToolEntry::icon),
    json::field("windows_only", &BuiltinToolEntry::windows_only))
// clang-format on

std::vector<BuiltinToolEntry> builtin_tool_catalogue() {
  // Builds a new vector on each call, in the order shown. Entries whose icon is an emoji followed
  // by U+FE0F ask for emoji presentation; the others use a short text label such as "PDF" in its
  // place.
  return {
      {"file_read", "读取本地文件内容，支持文本和二进制文件", "📄", false},
      {"file_write", "写入或修改本地文件，支持创建新文件和追加内容", "✏\uFE0F", false},
      {"shell", "执行系统 Shell 命令（cmd.exe / bash）", "⌨\uFE0F", false},
      {"powershell_query", "执行 PowerShell 脚本，支持 Windows 系统管理任务", "🪟", true},
      {"web_search", "搜索互联网，获取最新信息", "🔍", false},
      {"web_fetch", "抓取指定 URL 的正文（HTML 转纯文本），适合读文档与 changelogs", "📰", false},
      {"browser",
       "通过 Playwright MCP 控制 Edge 或 Chrome，支持导航、点击、快照与截图；设置更改后需重启", "🌐",
       false},
      {"document_artifact", "通过结构化内容创建并验证 DOCX 文档，不依赖 Microsoft Word", "DOCX",
       false},
      {"presentation_artifact", "通过固定版式创建并验证 PPTX 演示文稿，不依赖 PowerPoint COM",
       "PPTX", false},
      {"spreadsheet_artifact", "通过结构化工作表创建并验证 XLSX 文件，支持公式、筛选和冻结表头",
       "XLSX", false},
      {"artifact_render", "使用 LibreOffice 将 Office 成果渲染为 PDF 或页面图片以便视觉检查", "PDF",
       false},
      {"email", "通过 SMTP 发送邮件（需在设置中配置）", "📧", false},
      {"plan_todo", "维护当前复杂任务的可视化执行计划与待办状态", "📋", false},
      {"vision_context", "管理可复用的视觉工件，并决定下一轮要送入多模态模型的图片", "🖼\uFE0F",
       false},
      {"velmora_cut",
       "Velmora Cut commercial editing: analyze local video materials, create a review "
       "workbench, and continue to preview plus CapCut/JianYing draft generation.",
       "CUT", true},
      {"melvik_creative",
       "通过已登录的 Velmora 网关创建 Melvik 音乐和图片、查询创作进度，并将完成的成品归档至素材库",
       "AI", false},
      {"computer_use", "通过 Windows UIA3 MCP 查看并操作桌面控件，必要时使用截图；设置更改后需重启",
       "🖱\uFE0F", true},
      {"pool_org", "创建和管理项目池与组织规范，由Ondrelle协调 Corbelin 人员执行", "🏊", false},
      {"im_channel_list", "查看当前已注册 IM 渠道的连接状态与可用性", "📡", false},
      {"im_channel_connect", "连接设置中已启用的 IM 渠道，不提供断开能力", "🔌", false},
      {"im_channel_binding_lookup", "按 session_id、pool_id 或 task_id 查询可用的 IM binding_key",
       "🧭", false},
      {"im_channel_binding_list", "按 channel 名列出可用的 IM token 候选与 binding_key", "🎯",
       false},
      {"skill_list", "列出已加载技能及触发条件，支持渐进式披露深读 SKILL.md", "⚡", false},
      {"skill_manage", "创建/修改 Agent 草稿技能（installed/locked 技能受保护）", "🧬", false},
  };
}

// The state argument is unused and the result never depends on settings, so each call yields the
// same list.
async::Task<std::expected<std::vector<BuiltinToolEntry>, ToolsError>> list_builtin_tools(
    std::shared_ptr<state::AppState>) {
  co_return builtin_tool_catalogue();
}

async::Task<std::expected<void, ToolsError>> trigger_heartbeat(
    std::shared_ptr<state::AppState> state, host::AppHandle& app) {
  bool enabled = false;
  std::string prompt;
  {
    // The lock lives only in this block, so both values are copied out and the lock is released
    // before the prompt check and the spawn.
    auto live = co_await state->settings->lock();
    enabled = live->heartbeat_enabled;
    prompt = live->heartbeat_prompt;
  }
  // A blank or whitespace-only prompt falls back to the default. For example, "  " trims to empty
  // and is replaced; this happens whether or not the heartbeat is enabled.
  if (utf8::trim_white_space(prompt).empty()) prompt = store::default_heartbeat_prompt();
  if (!enabled) co_return std::unexpected(ToolsError{"Heartbeat is not enabled in settings"});
  // Takes the state copy and the prompt by value, so the coroutine frame owns them and stays valid
  // after trigger_heartbeat has returned.
  auto run = [](state::AppState clone, std::string text) -> async::Task<void> {
    // The run's outcome is not reported to the front end.
    auto turn = coordination::run_global_heartbeat(std::move(clone), std::move(text), "internal");
    (void)co_await std::move(turn);
  };
  // Fire and forget: a successful return only means the run was started, not that it finished or
  // succeeded.
  async::spawn_detached(app.runtime(), run(*state, std::move(prompt)));
  co_return std::expected<void, ToolsError>{};
}

}  // namespace vv::tools
