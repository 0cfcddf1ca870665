// The environment bootstrap: where Git, Node.js, Python and the WeCom CLI come from or could
// come from (shipped with the program, already on the system, a local installer beside the
// program, or an assisted online install), and the install of one of them.
//
// Local installers are taken only from the folders beside the running program ("installers",
// "offline-installers", "resources/offline-installers"), never from the current folder, and
// only when the folder's "SHA256SUMS" (sha256sum format) lists the file: at install time the
// file is copied into a private temporary folder while it is hashed, and the copy runs only
// when the digest matches. Package names and paths are separate arguments, never a shell
// text. On this platform a ".deb" package goes to `apt-get install -y`, a ".run" installer is
// started itself, and the online fallback is `apt-get install -y <Debian package>` (git,
// nodejs, python3) or `npm install -g @wecom/cli`. Every child has the install limit on the
// application's clock and is ended with its process tree when it passes.
//
// Tasks on the application's runtime; probes and installs run one after another in the
// caller's task (file copies on the blocking pool). Only an unknown key fails; every install
// problem is a log line of the report.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "desktop/desktop_error.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::desktop {

struct BootstrapTarget {
  std::string key;
  std::string name;
  std::string command;
  std::vector<std::string> version_args;
  std::vector<std::string> installer_hints;  // lower case
  std::optional<std::string> package;        // Debian package of the online install
};

struct EnvironmentBootstrapItem {
  std::string key;
  std::string name;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> local_installer;
  std::string source;  // "bundled", "system", "local", "online"
  std::string status;  // "ready", "missing"
  std::string details;
  bool operator==(const EnvironmentBootstrapItem&) const = default;
};
VV_JSON_RECORD(EnvironmentBootstrapItem);

struct EnvironmentBootstrapReport {
  std::vector<EnvironmentBootstrapItem> items;
  std::vector<std::string> logs;
  std::string workspace_root;
  std::vector<std::string> offline_dirs;
  bool operator==(const EnvironmentBootstrapReport&) const = default;
};
VV_JSON_RECORD(EnvironmentBootstrapReport);

// How long one installer or package-manager run may take.
inline constexpr std::chrono::seconds kBootstrapInstallLimit{30 * 60};

// The four targets in report order.
const std::vector<BootstrapTarget>& bootstrap_targets();

// The candidate installer folders beside `program` (existing or not), sorted, no duplicates.
std::vector<std::filesystem::path> find_offline_installer_dirs(
    const std::filesystem::path& program);

// The first installer file for the target in those folders that their "SHA256SUMS" lists.
std::optional<std::filesystem::path> find_local_installer(const BootstrapTarget& target,
                                                          const std::filesystem::path& program);

// The `workspace_root` setting when not blank, else the profile folder (or ".") + "velmora".
std::filesystem::path effective_workspace_folder(const std::string& workspace_root);

// Creates the effective workspace folder and its parents; logs the outcome.
void ensure_workspace_folder(const std::string& workspace_root, std::vector<std::string>& logs);

// Probes the four targets; the report takes over `logs`.
[[nodiscard]] async::Task<EnvironmentBootstrapReport> build_environment_bootstrap_report(
    host::AppHandle& app, std::filesystem::path program, std::string workspace_root,
    std::vector<std::string> logs);

// The install step of one target: appends its log lines, never fails.
[[nodiscard]] async::Task<void> install_bootstrap_target(host::AppHandle& app,
                                                         std::filesystem::path program,
                                                         BootstrapTarget target,
                                                         std::vector<std::string>& logs);

// Command bodies; the installer folders are those beside the running program.
[[nodiscard]] async::Task<std::expected<EnvironmentBootstrapReport, DesktopError>>
check_environment_bootstrap(host::AppHandle& app, std::shared_ptr<state::AppState> state);
[[nodiscard]] async::Task<std::expected<EnvironmentBootstrapReport, DesktopError>>
install_environment_bootstrap_item(host::AppHandle& app, std::shared_ptr<state::AppState> state,
                                   std::string key);

}  // namespace vv::desktop
