// The built-in skill texts written into a new skills root, and the creative skill.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill_catalogue.hpp"

namespace vv::skills {
namespace {

// One row of the built-in table: the views point into string literals, so they stay valid for the
// whole run, and `tools` and `triggers` become front-matter list items in the order written here.
struct BuiltinSkill {
  std::vector<std::string_view> tools;
  std::vector<std::string_view> triggers;
  std::string_view id, name, description, body;
};

// Five rows, built once on first call; the language makes that first initialisation thread-safe.
// Row order is the index order that builtin_skill_text takes.
const std::array<BuiltinSkill, 5>& builtin_table() {
  static const std::array<BuiltinSkill, 5> kTable = {{
      {{"office"},
       {"office",   "word",         "excel", "outlook", "pptx",   "PPT",      "spreadsheet",
        "document", "Office自动化", "办公",  "表格",    "文档",   "Word文档", "Excel表格",
        "幻灯片",   "演示文稿",     "邮件",  "报表",    "数据表", "写报告",   "制作PPT"},
       "office-automation",
       "Office Automation",
       "Automate Microsoft Office tasks (Word, Excel, Outlook)",
       "Use the `office` tool to create, edit, and manage Office documents.\n\n"
       "## Capabilities\n"
       "- Create Word documents with formatted text\n"
       "- Create Excel spreadsheets with data and formulas\n"
       "- Send emails via Outlook\n"
       "- Read and modify existing documents"},
      {{"file_read", "file_write", "shell"},
       {"file", "files", "folder", "directory", "rename", "move", "copy", "delete", "文件",
        "文件夹", "目录", "整理", "搜索文件", "批量重命名", "移动文件", "复制文件", "删除文件",
        "文件管理", "查找文件"},
       "file-management",
       "File Management",
       "Organize, search, and manage files on the system",
       "Use file tools to manage the user's files.\n\n"
       "## Capabilities\n"
       "- Read and write text files\n"
       "- Search for files using shell commands\n"
       "- Organize files into directories\n"
       "- Batch rename and move files"},
      {{"browser", "web_search", "web_fetch"},
       {"browser", "web", "chrome", "crawl", "scrape", "search", "navigate", "url", "网页",
        "浏览器", "爬虫", "抓取", "网络", "搜索", "自动填表", "网页自动化", "打开网页", "浏览网页",
        "数据抓取"},
       "web-automation",
       "Web Automation",
       "Automate web browsing tasks using Edge or Chrome",
       "Use the Playwright MCP browser tools to automate web tasks. Start with browser_navigate "
       "and browser_snapshot; use accessible element references for actions.\n\n"
       "## Capabilities\n"
       "- Navigate to URLs\n"
       "- Fill forms and click buttons\n"
       "- Extract data from web pages\n"
       "- Take screenshots of web content"},
      {{"system_info", "powershell_query", "shell"},
       {"system", "windows", "powershell", "process", "service", "registry", "admin", "系统",
        "系统管理", "进程", "服务", "注册表", "系统设置", "系统信息", "系统监控", "系统维护",
        "Windows管理", "系统优化"},
       "system-admin",
       "System Administration",
       "Manage Windows system settings and processes",
       "Use `system_info` and `powershell_query` to manage the Windows system.\n\n"
       "## Capabilities\n"
       "- Query system information\n"
       "- Manage services and processes\n"
       "- Configure system settings\n"
       "- Monitor system health"},
      {{"computer_use"},
       {"desktop", "uia", "automation", "click", "type", "screenshot", "window", "桌面", "桌面控制",
        "UI自动化", "点击", "输入", "截图", "窗口", "自动化操作", "界面操作", "桌面自动化",
        "应用控制"},
       "desktop-control",
       "Desktop Control",
       "Control local desktop applications through unified computer use",
       "Use the windows_desktop MCP tools to observe and control desktop applications. Prefer "
       "UIA3 snapshots and element references; use screenshots when accessibility data is "
       "insufficient.\n\n"
       "## Capabilities\n"
       "- Find and interact with UI elements\n"
       "- Click buttons, type text, send hotkeys\n"
       "- Take screenshots for visual verification\n"
       "- Automate multi-step desktop workflows"},
  }};
  return kTable;
}

// A finished SKILL.md returned as it stands, with its own front matter and version "2.3", unlike
// the generated texts whose version is always "1.0". The raw string opens directly on "---", so
// the text starts with the front-matter marker and keeps its quotes and line breaks literally.
constexpr std::string_view kCreativeSkill = R"(---
name: melvik-creative
description: Use when the user asks to generate background music, instrumental music, images, posters, campaign visuals, or image variations through Melvik.
version: "2.3"
tools:
  - melvik_image_generate
  - melvik_music_generate
  - melvik_job_status
  - melvik_save_result
triggers:
  - "生成音乐"
  - "背景音乐"
  - "BGM"
  - "生成图片"
  - "海报"
  - "文生图"
  - "图生图"
---

# Melvik AI 创作

仅当用户明确要求生成音乐或图片时使用本技能。调用工具前先整理好完整的请求，不要为了规划而反复调用工具。如果当前工具列表中还没有这些工具，先调用一次 `tool_search`（查询 "Melvik image poster" 或 "Melvik music BGM"），然后直接调用对应的工具。

## 音乐

调用 `melvik_music_generate`。最小请求：

```json
{"prompt": "Elegant luxury brand background music, instrumental, piano and strings, 45 seconds, no vocals", "title": "品牌 BGM", "duration": 45}
```

- 默认生成纯音乐；请给出简洁的英文 prompt、标题和时长。
- tags 可选，只放简短的风格词，总长不超过 900 个字符；完整的创作说明写进 prompt，不要写进 tags。
- 除非用户要求人声，否则在 prompt 中加入 "instrumental only, no vocals"，不要写歌词或演唱要求。

## 图片

文生图直接调用 `melvik_image_generate`，不需要参考图；不要声称只能图生图。最小请求：

```json
{"prompt": "高端腕表主视觉海报，深色背景，金属质感，柔和的轮廓光", "canvas_preset": "vertical"}
```

- 画幅预设：television（电视屏幕）、vertical（竖版）、store-poster（门店海报）、phone-fullscreen（手机全屏）、custom（需同时提供 output_width 和 output_height）。
- 只有当用户提供了可公开访问的参考图 URL 时才传 reference_urls；旧的素材 ID 不是参考图地址；没有参考图时就是文生图。

## 进度与交付

- 工具使用客户端中配置的个人 Velmora API Key 和对应的创作模型。
- 生成调用会立即返回 job_id；用同一个 job_id 调用 `melvik_job_status` 查询进度，每次查询最多等待 20 秒。
- 最多再查询 3 次；之后告诉用户任务仍在进行并保留 job_id，不要无限轮询，也不要重复提交（避免重复扣费）。
- 成功后用 Markdown 图片链接嵌入图片结果（音乐给出播放或下载链接）；调用 `melvik_save_result` 并选择 workspace，把结果保存到当前会话工作区的 "marketing-assets" 文件夹，并给出本地路径。
- 新的 Velmora Responses 任务不能直接用 material_library 归档：要放入素材库，请先保存到工作区，再让用户导入。
)";

}  // namespace

// Builds a SKILL.md from one table row; `at` throws std::out_of_range for any index of 5 or more.
// Row 0 gives "---\nname: Office Automation\ndescription: Automate Microsoft Office tasks (Word,
// Excel, Outlook)\nversion: \"1.0\"\ntools:\n  - office\ntriggers:\n  - \"office\"\n…---\n\n#
// Office Automation\n\n" followed by the body and one line feed.
std::string builtin_skill_text(size_t index) {
  const BuiltinSkill& b = builtin_table().at(index);
  std::string out = "---\nname: ";
  out.append(b.name).append("\ndescription: ").append(b.description);
  out.append("\nversion: \"1.0\"\ntools:\n");
  // Tool names go in bare, one "  - " item per line.
  for (auto t : b.tools) out.append("  - ").append(t).append("\n");
  out.append("triggers:\n");
  // Triggers are each wrapped in double quotes, so entries such as "Office自动化" or "Word文档" appear
  // as quoted strings.
  for (auto t : b.triggers) out.append("  - \"").append(t).append("\"\n");
  // After the closing marker and a blank line, the display name is repeated as a level-one
  // heading, then the body, which ends with exactly one line feed.
  out.append("---\n\n# ").append(b.name).append("\n\n").append(b.body).append("\n");
  return out;
}

// The view refers to a constant with static storage, so callers may keep it for as long as the
// program runs.
std::string_view creative_skill_text() {
  return kCreativeSkill;
}

}  // namespace vv::skills
