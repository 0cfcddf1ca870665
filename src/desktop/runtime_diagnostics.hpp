// The runtime diagnostics report: whether the runtimes the agent's tools depend on really work
// here (Node.js, Python and six packages, the WeCom CLI, a Chrome or Edge browser, the shipped
// MCP host and the browser-automation MCP entry). Each is judged by starting it as a child
// that must answer within its limit with something like a version; a file's presence alone
// never counts.
//
// The six checks run concurrently in the caller's task; the 12 items always come in the same
// order. Nothing here fails or changes the machine. Tasks on the application's runtime; the
// limits run on the application's clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"
#include "util/time.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::desktop {

inline constexpr const char* kOfflineRepairHint =
    "请使用官方完整离线安装包修复；保留工作区、账号配置和用户数据。轻量包本身不含修复载荷。";

struct RuntimeDiagnosticItem {
  std::string key;
  std::string name;
  std::string status;  // "ok", "missing", "broken", "timeout"
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::string details;
  std::string remediation;

  bool operator==(const RuntimeDiagnosticItem&) const = default;
};
VV_JSON_RECORD(RuntimeDiagnosticItem);

struct RuntimeDiagnosticsReport {
  std::uint32_t schema_version = 1;
  std::string checked_at;
  std::string platform;
  bool healthy = false;
  std::vector<RuntimeDiagnosticItem> items;

  bool operator==(const RuntimeDiagnosticsReport&) const = default;
};
VV_JSON_RECORD(RuntimeDiagnosticsReport);

// The starting point of every item: "missing", "未找到可用路径", the offline repair hint.
RuntimeDiagnosticItem missing_runtime_item(std::string key, std::string name);

// The report over this snapshot of `runtime_paths`.
[[nodiscard]] async::Task<RuntimeDiagnosticsReport> build_runtime_diagnostics_report(
    host::AppHandle& app, std::map<std::string, std::string> runtime_paths);

// Body of `check_runtime_diagnostics`: the report over a copy of the settings.
[[nodiscard]] async::Task<std::expected<RuntimeDiagnosticsReport, std::string>>
check_runtime_diagnostics(host::AppHandle& app, std::shared_ptr<state::AppState> state);

// "2026-12-14T12:00:00.5+00:00" style: 3, 6 or 9 fraction digits, none for a whole second.
std::string diagnostics_time_text(UtcTime t);

}  // namespace vv::desktop
