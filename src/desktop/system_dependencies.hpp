// Whether the Windows facilities behind the agent's desktop tools are present (PowerShell,
// the UI Automation runtime, the WMI service, a Microsoft Office installation), each with a
// status, a short explanation and an assisted action the user can start; and the fixed item
// about the elevation prompt.
//
// On this platform PowerShell is looked for as `powershell` and `pwsh` on the helper PATH and,
// when present, answers the same probes; the Windows-only facilities are then simply absent.
// Command bodies are tasks on the application's runtime; probes run one after another in the
// caller's task, each under the helper time limit on the application's clock. Nothing is
// cached. A report never fails.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "desktop/desktop_error.hpp"
#include "desktop/desktop_records.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::desktop {

struct ElevationCheck {
  std::string key;
  std::string name;
  bool available = false;
  bool required = false;
  std::string status;
  std::optional<std::string> details;
  std::string hint;
  std::optional<std::string> remediation;
  std::optional<RemediationAction> action;
  bool operator==(const ElevationCheck&) const = default;
};
VV_JSON_RECORD(ElevationCheck);

// Whether a program of that name is on the helper PATH (shipped tool folders first), as
// `command -v` finds it. Never fails; synchronous.
bool command_exists(const std::string& name);

// "ok" when available, else "missing" when required, else "warning".
DependencyCheck build_dependency_check(std::string key, std::string name, std::string feature,
                                       bool available, bool required,
                                       std::optional<std::string> details, std::string hint,
                                       std::optional<std::string> remediation,
                                       std::optional<RemediationAction> action);

// The assisted action of an item key (exact match); none for keys without one.
std::optional<RemediationAction> dependency_remediation_action(const std::string& key);

// One to four items (PowerShell, UIA, WMI, Office) from the tool switches of a settings copy.
[[nodiscard]] async::Task<std::vector<DependencyCheck>> system_dependency_report(
    host::AppHandle& app, std::map<std::string, bool> builtin_tool_enabled);

// Command bodies.
[[nodiscard]] async::Task<std::expected<std::vector<DependencyCheck>, DesktopError>>
check_system_dependencies(host::AppHandle& app, std::shared_ptr<state::AppState> state);
[[nodiscard]] async::Task<std::expected<std::vector<ElevationCheck>, DesktopError>>
check_privilege_elevation();
// Starts the key's action and answers once it has started: an address or a console is handed
// to the shell's open event ("shell://open"), an install command is started as a child that
// is not waited for (it is ended with its process tree if it outlives the assisted-action
// limit).
[[nodiscard]] async::Task<std::expected<void, DesktopError>> run_system_dependency_action(
    host::AppHandle& app, std::string window, std::string key);

// How long a started install command may run before it is ended.
inline constexpr std::chrono::minutes kAssistedActionLimit{30};

}  // namespace vv::desktop
