/*
 * Checks the Windows-side helpers the built-in tools depend on: PowerShell, UI Automation, WMI and
 * an installed office suite. It also offers assisted remediation. `check_system_dependencies`
 * copies the tool switches from settings, and `system_dependency_report` then probes one item at a
 * time through `powershell_probe`, adding an item for each enabled tool.
 * `dependency_remediation_action` maps an item key to an action. The report and
 * `run_system_dependency_action` both use it: the latter either sends the target through the open
 * event or starts a PowerShell install command in the background, watched by `watch_action`.
 * Nothing here returns an error from a failed probe; a failure only lowers an item's status.
 */
#include "desktop/system_dependencies.hpp"

#include "desktop/open_target.hpp"
#include "host/app_handle.hpp"
#include "platform/process_tree.hpp"
#include "platform/runtime_tools.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"

namespace vv::desktop {

// clang-format off
VV_JSON_SCHEMA(ElevationCheck, "ElevationCheck",
    json::field("key", &ElevationCheck::key),
    json::field("name", &ElevationCheck::name),
    json::field("available", &ElevationCheck::available),
    json::field("required", &ElevationCheck::required),
    json::field("status", &ElevationCheck::status),
    json::field("details", &ElevationCheck::details),
    json::field("hint", &ElevationCheck::hint),
    json::field("remediation", &ElevationCheck::remediation),
    json::field("action", &ElevationCheck::action))
// clang-format on

namespace {

// This is the log target used for warnings from this file.
constexpr const char* kTarget = "ondrelle_tormalind_lib::desktop::dependencies";
constexpr const char* kWindowsHost = "Built into the Windows desktop host";

constexpr const char* kVersionScript = "$PSVersionTable.PSVersion.ToString()";
constexpr const char* kWmiScript =
    "$svc=Get-Service Winmgmt -ErrorAction SilentlyContinue; if ($svc) { $svc.Status }";
constexpr const char* kOfficeScript =
    "$paths=@('HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\excel.exe',"
    "'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\winword.exe',"
    "'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\powerpnt.exe'); "
    "if (($paths | Where-Object { Test-Path $_ }).Count -gt 0) { 'installed' }";

// A tool with no entry in the switches counts as enabled, so an empty map enables every tool.
bool tool_enabled(const std::map<std::string, bool>& switches, const std::string& name) {
  auto it = switches.find(name);
  return it == switches.end() || it->second;
}

std::vector<std::string> script_args(const char* script) {
  std::vector<std::string> a;
  a.push_back("-NoProfile");
  a.push_back("-Command");
  a.push_back(script);
  return a;
}

// The script's answer from powershell, else from pwsh.
async::Task<std::optional<std::string>> powershell_probe(host::AppHandle& app, const char* script) {
  // When `powershell` gives no answer, the same script is tried with `pwsh`. The result is empty
  // only if both give nothing.
  if (auto answer = co_await platform::run_helper_capture(app.runtime(), app.clock(), "powershell",
                                                          script_args(script))) {
    co_return answer;
  }
  co_return co_await platform::run_helper_capture(app.runtime(), app.clock(), "pwsh",
                                                  script_args(script));
}

// An absent answer stays absent, so the item gets no details instead of a bare prefix.
std::optional<std::string> prefixed(const char* prefix, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return prefix + *text;
}

// Waits for a started install command under its limit, then ends whatever is left of it.
async::Task<void> watch_action(std::shared_ptr<platform::ChildProcess> child,
                               platform::Clock& clock) {
  auto exited = co_await platform::with_time_limit(clock, kAssistedActionLimit, child->wait());
  if (!exited) {
    // The process tree is ended only after the limit. Its result is not checked, and nobody waits
    // on this task.
    log::warn(kTarget, "Assisted install command outlived its limit; ending it");
    (void)co_await platform::end_process_tree(*child);
  }
}

std::vector<std::string> install_args(const std::string& command) {
  std::vector<std::string> a;
  a.push_back("-NoProfile");
  // `-NonInteractive` keeps an install command from waiting on a prompt that no one can answer.
  a.push_back("-NonInteractive");
  a.push_back("-Command");
  a.push_back(command);
  return a;
}

}  // namespace

// Only the helper PATH is searched; the command is not run.
bool command_exists(const std::string& name) {
  return platform::find_on_helper_path(name).has_value();
}

DependencyCheck build_dependency_check(std::string key, std::string name, std::string feature,
                                       bool available, bool required,
                                       std::optional<std::string> details, std::string hint,
                                       std::optional<std::string> remediation,
                                       std::optional<RemediationAction> action) {
  // Unavailable and required gives "missing"; unavailable and optional gives "warning"; available
  // gives "ok" whatever `required` says.
  std::string status = available ? "ok" : required ? "missing" : "warning";
  return DependencyCheck{std::move(key),     std::move(name), std::move(feature),
                         available,          required,        std::move(status),
                         std::move(details), std::move(hint), std::move(remediation),
                         std::move(action)};
}

std::optional<RemediationAction> dependency_remediation_action(const std::string& key) {
  if (key == "powershell") {
    // The choice is made again on every call, so installing winget later turns the link into an
    // install command.
    if (command_exists("winget")) {
      return RemediationAction{"install_command",
                               "winget install --id Microsoft.PowerShell --source winget",
                               std::nullopt};
    }
    return RemediationAction{"open_url", std::nullopt,
                             "https://github.com/PowerShell/PowerShell/releases"};
  }
  if (key == "wmi-service") return RemediationAction{"open_settings", "services.msc", std::nullopt};
  if (key == "office-installation") {
    return RemediationAction{"open_url", std::nullopt,
                             "https://www.microsoft.com/microsoft-365/download-office"};
  }
  return std::nullopt;
}

async::Task<std::vector<DependencyCheck>> system_dependency_report(
    host::AppHandle& app, std::map<std::string, bool> switches) {
  std::vector<DependencyCheck> items;
  // PowerShell is required when any of the four tools is enabled. Because missing switches count
  // as enabled, an empty map makes it required.
  bool required = false;
  for (const char* tool : {"desktop_automation", "powershell_query", "office", "wmi"}) {
    if (tool_enabled(switches, tool)) {
      required = true;
      break;
    }
  }
  // Availability comes only from PATH presence. The version probe runs regardless, and it only
  // fills in the details.
  const bool available = command_exists("powershell") || command_exists("pwsh");
  auto version = co_await powershell_probe(app, kVersionScript);
  items.push_back(build_dependency_check(
      "powershell", "PowerShell", "windows_integration", available, required, std::move(version),
      "Required by powershell_query and used by Windows desktop automation / Office helpers.",
      "Install Windows PowerShell / PowerShell 7 and ensure `powershell` or `pwsh` is available "
      "on PATH.",
      dependency_remediation_action("powershell")));

  // This item is fixed as available and required. No probe backs it.
  if (tool_enabled(switches, "uia")) {
    items.push_back(build_dependency_check(
        "uia-runtime", "Windows UI Automation Runtime", "desktop_automation", true, true,
        kWindowsHost,
        "UIA support is compiled into the Windows build; failures are usually app-specific or "
        "permission-related.",
        "If UIA actions fail, try running the app with matching privilege level and verify the "
        "target app exposes UIA elements.",
        std::nullopt));
  }
  if (tool_enabled(switches, "wmi")) {
    // An empty answer counts as unavailable, just like no answer. Both scripts print nothing when
    // their check fails.
    auto status = co_await powershell_probe(app, kWmiScript);
    items.push_back(build_dependency_check(
        "wmi-service", "WMI Service (Winmgmt)", "windows_integration", status && !status->empty(),
        true, prefixed("Service status: ", status),
        "Needed for the WMI tool to query hardware, processes, and services.",
        "Ensure the Windows Management Instrumentation service exists and can be started.",
        dependency_remediation_action("wmi-service")));
  }
  if (tool_enabled(switches, "office")) {
    auto probe = co_await powershell_probe(app, kOfficeScript);
    items.push_back(build_dependency_check(
        "office-installation", "Microsoft Office", "office", probe && !probe->empty(), true,
        prefixed("Registry probe: ", probe),
        "Required for Excel / Word / PowerPoint / Outlook COM automation.",
        "Install Microsoft Office desktop apps on this machine before enabling the Office tool.",
        dependency_remediation_action("office-installation")));
  }
  co_return items;
}

async::Task<std::expected<std::vector<DependencyCheck>, DesktopError>> check_system_dependencies(
    host::AppHandle& app, std::shared_ptr<state::AppState> state) {
  // The switches are copied inside this block, so the settings lock is released before the slow
  // probes are awaited.
  std::map<std::string, bool> switches;
  {
    auto settings = co_await state->settings->lock();
    switches = settings->builtin_tool_enabled;
  }
  co_return co_await system_dependency_report(app, std::move(switches));
}

async::Task<std::expected<std::vector<ElevationCheck>, DesktopError>> check_privilege_elevation() {
  std::vector<ElevationCheck> items;
  // This is always a single fixed "ok" item, and nothing is probed.
  items.push_back(ElevationCheck{
      "windows-uac", "UAC Elevation Prompt", true, true, "ok", kWindowsHost,
      "Agent elevation uses the native UAC consent dialog on Windows.",
      "If elevation prompts fail, verify the account can approve UAC prompts and that desktop "
      "interaction is allowed.",
      std::nullopt});
  co_return items;
}

async::Task<std::expected<void, DesktopError>> run_system_dependency_action(host::AppHandle& app,
                                                                            std::string window,
                                                                            std::string key) {
  using Fail = std::unexpected<DesktopError>;
  auto failed = [](std::string text) {
    return Fail(DesktopError(DesktopErrorCode::kFailed, text));
  };
  auto action = dependency_remediation_action(key);
  // Keys without an action fail here, e.g. "uia-runtime".
  if (!action) co_return failed("No assisted action available for dependency: " + key);
  // The headless shell opens addresses and consoles through its open event.
  auto open = [&](const std::string& target,
                  const char* prefix) -> std::expected<void, DesktopError> {
    // Success here means only that the open event was sent, not that anything was opened.
    if (auto sent = emit_open_event(app, window, target); !sent) {
      return failed(prefix + sent.error());
    }
    return {};
  };
  if (action->kind == "open_url") {
    if (!action->url) co_return failed("Missing URL");
    co_return open(*action->url, "Failed to open target: ");
  }
  if (action->kind == "open_settings") {
    // If no command is set, "services.msc" is opened.
    co_return open(action->command.value_or("services.msc"), "Failed to open settings: ");
  }
  if (action->kind == "install_command") {
    if (!action->command) co_return failed("Missing install command");
    platform::ProcessCommand command = platform::helper_command("powershell");
    command.args = install_args(*action->command);
    // The child is moved into a shared pointer held by the detached watcher. The call returns
    // success once the command has started, not when the install finishes.
    command.kill_on_drop = true;
    auto child = platform::spawn_process(app.runtime(), command);
    if (!child) {
      co_return failed("Failed to run install command in background: " + child.error().message());
    }
    async::spawn_detached(
        app.runtime(),
        watch_action(std::make_shared<platform::ChildProcess>(std::move(*child)), app.clock()));
    co_return std::expected<void, DesktopError>{};
  }
  // This is reached only by an action kind that none of the branches above handles.
  co_return failed("Unsupported dependency action: " + action->kind);
}

}  // namespace vv::desktop
