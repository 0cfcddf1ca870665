/*
 * Checks the built-in tool list against a pinned copy of every row, under both settings of the
 * enable switches, and its JSON form. A second test checks that triggering heartbeat is refused
 * while disabled and otherwise starts one pass per call, counting passes through a log sink that
 * watches for the pass-ended message and wakes the waiting test.
 */
#include "tools/builtin_tools.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "state/app_state.hpp"
#include "tools/tools_fixture.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"

namespace vv::tools::testing {
namespace {

// One expected row; rows are compared by position, so the order of kCatalogue is part of what is
// pinned.
struct Pinned {
  const char* name;
  const char* icon;
  bool windows_only;
  const char* description;
};

// The catalogue as the front end shows it, byte for byte.
const Pinned kCatalogue[] = {
    {"file_read", "📄", false, "读取本地文件内容，支持文本和二进制文件"},
    {"file_write", "\xE2\x9C\x8F\xEF\xB8\x8F", false,
     "写入或修改本地文件，支持创建新文件和追加内容"},
    {"shell", "\xE2\x8C\xA8\xEF\xB8\x8F", false, "执行系统 Shell 命令（cmd.exe / bash）"},
    {"powershell_query", "🪟", true, "执行 PowerShell 脚本，支持 Windows 系统管理任务"},
    {"web_search", "🔍", false, "搜索互联网，获取最新信息"},
    {"web_fetch", "📰", false, "抓取指定 URL 的正文（HTML 转纯文本），适合读文档与 changelogs"},
    {"browser", "🌐", false,
     "通过 Playwright MCP 控制 Edge 或 Chrome，支持导航、点击、快照与截图；设置更改后需重启"},
    {"document_artifact", "DOCX", false,
     "通过结构化内容创建并验证 DOCX 文档，不依赖 Microsoft Word"},
    {"presentation_artifact", "PPTX", false,
     "通过固定版式创建并验证 PPTX 演示文稿，不依赖 PowerPoint COM"},
    {"spreadsheet_artifact", "XLSX", false,
     "通过结构化工作表创建并验证 XLSX 文件，支持公式、筛选和冻结表头"},
    {"artifact_render", "PDF", false,
     "使用 LibreOffice 将 Office 成果渲染为 PDF 或页面图片以便视觉检查"},
    {"email", "📧", false, "通过 SMTP 发送邮件（需在设置中配置）"},
    {"plan_todo", "📋", false, "维护当前复杂任务的可视化执行计划与待办状态"},
    {"vision_context", "\xF0\x9F\x96\xBC\xEF\xB8\x8F", false,
     "管理可复用的视觉工件，并决定下一轮要送入多模态模型的图片"},
    {"velmora_cut", "CUT", true,
     "Velmora Cut commercial editing: analyze local video materials, create a review workbench, "
     "and continue to preview plus CapCut/JianYing draft generation."},
    {"melvik_creative", "AI", false,
     "通过已登录的 Velmora 网关创建 Melvik 音乐和图片、查询创作进度，并将完成的成品归档至素材库"},
    {"computer_use", "\xF0\x9F\x96\xB1\xEF\xB8\x8F", true,
     "通过 Windows UIA3 MCP 查看并操作桌面控件，必要时使用截图；设置更改后需重启"},
    {"pool_org", "🏊", false, "创建和管理项目池与组织规范，由Ondrelle协调 Corbelin 人员执行"},
    {"im_channel_list", "📡", false, "查看当前已注册 IM 渠道的连接状态与可用性"},
    {"im_channel_connect", "🔌", false, "连接设置中已启用的 IM 渠道，不提供断开能力"},
    {"im_channel_binding_lookup", "🧭", false,
     "按 session_id、pool_id 或 task_id 查询可用的 IM binding_key"},
    {"im_channel_binding_list", "🎯", false, "按 channel 名列出可用的 IM token 候选与 binding_key"},
    {"skill_list", "⚡", false, "列出已加载技能及触发条件，支持渐进式披露深读 SKILL.md"},
    {"skill_manage", "🧬", false, "创建/修改 Agent 草稿技能（installed/locked 技能受保护）"},
};

using BuiltinTools = ToolsTest;

TEST_F(BuiltinTools, TheCatalogueIsPinnedWhateverTheSwitchesSay) {
  // Each switch is flipped both ways, so a row that appeared or vanished with a switch would fail
  // one of the two passes.
  for (bool on : {false, true}) {
    {
      auto live = state_->settings->lock_blocking();
      live->builtin_tool_enabled = {{"browser", on}, {"computer_use", on}, {"shell", !on}};
    }
    auto listed = run(list_builtin_tools(state_));
    ASSERT_TRUE(listed);
    // Size is checked first so the indexing of kCatalogue below stays in range.
    ASSERT_EQ(listed->size(), std::size(kCatalogue));
    for (size_t i = 0; i < listed->size(); ++i) {
      const auto& got = (*listed)[i];
      EXPECT_EQ(got.name, kCatalogue[i].name) << i;
      EXPECT_EQ(got.icon, kCatalogue[i].icon) << got.name;
      EXPECT_EQ(got.windows_only, kCatalogue[i].windows_only) << got.name;
      EXPECT_EQ(got.description, kCatalogue[i].description) << got.name;
    }
  }
  // Pins the JSON field order: name, description, icon, windows_only.
  EXPECT_EQ(
      vv::json::to_text(builtin_tool_catalogue().front()),
      R"({"name":"file_read","description":"读取本地文件内容，支持文本和二进制文件","icon":"📄","windows_only":false})");
}

// Counts the heartbeat passes that the coordinator reports, and wakes a waiting test.
class HeartbeatRuns : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    // Only events carrying this text count; every other log line is ignored.
    if (event.message.find("Heartbeat (internal) pass ended: ") == std::string::npos) return;
    std::lock_guard lock(mutex_);
    ++runs_;
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    // Bounded at 20 seconds; answers false when fewer passes have ended by then.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return runs_ >= count; });
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
};

TEST_F(BuiltinTools, TriggerHeartbeatStartsOneRunPerCallOnlyWhenEnabled) {
  auto runs = std::make_shared<HeartbeatRuns>();
  // The sink is installed before any trigger so no pass-ended event is missed.
  log::set_sink(runs);
  state_->settings->lock_blocking()->heartbeat_enabled = false;
  // With heartbeat disabled the trigger fails with a text error and starts no pass.
  auto refused = run(trigger_heartbeat(state_, *shell_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Heartbeat is not enabled in settings");

  state_->settings->lock_blocking()->heartbeat_enabled = true;
  ASSERT_TRUE(run(trigger_heartbeat(state_, *shell_)));
  ASSERT_TRUE(run(trigger_heartbeat(state_, *shell_)));
  // Passes end after trigger returns, so the test waits; the exact count of 2 afterwards shows
  // each call started one pass and no more.
  EXPECT_TRUE(runs->wait_for(2));
  EXPECT_EQ(runs->runs(), 2);

  // A blank prompt setting patrols with the default prompt.
  state_->settings->lock_blocking()->heartbeat_prompt = " \n ";
  // A whitespace-only prompt setting still lets a third pass run and end.
  ASSERT_TRUE(run(trigger_heartbeat(state_, *shell_)));
  EXPECT_TRUE(runs->wait_for(3));
}

}  // namespace
}  // namespace vv::tools::testing
