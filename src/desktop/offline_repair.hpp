// `run_environment_bootstrap`: every bootstrap target installed in turn, or (offline only) the
// strict offline repair of the shipped Python runtime from the payload the full offline
// installer leaves in the installer cache; and the Python package check of the video-cut
// feature.
//
// The repair proves the payload (manifest version, SHA-256 of the archive, every entry's
// path, link-free targets, entry count and expanded size) before anything is written. It then
// builds the repaired folder beside the Python folder ("python.repair-<uuid>": the current
// files hard-linked, the archive's files written through temporary names with `openat` and
// O_NOFOLLOW) and swaps the two folders in one `renameat2` exchange, so the Python folder is
// always wholly old or wholly new, even when the program is killed in the middle; the old
// copy is the backup and is removed after the swap (or the new one on a failure). Leftover
// folders of an interrupted repair are removed when the next repair starts. Nothing outside
// the managed runtime folder is touched, nothing goes to the network.
//
// The worker is synchronous and runs on the blocking pool; its 60-second budget runs on the
// application's clock. The command's task holds no lock while it waits.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "desktop/desktop_error.hpp"
#include "desktop/environment_bootstrap.hpp"
#include "state/app_state.hpp"

namespace vv::platform {
class Clock;
}
namespace vv::host {
class AppHandle;
}

namespace vv::desktop {

struct OfflineRepairOptions {
  std::filesystem::path runtime_root;  // the managed runtime folder
  std::string version;                 // the payload must name this release
  platform::Clock* clock = nullptr;    // the budget's clock
  // Called after each entry is staged and once after the swap (tests stop the worker there).
  std::function<void()> on_step;
};

// The options of this program: its managed runtime folder and version, the given clock.
OfflineRepairOptions default_offline_repair_options(platform::Clock& clock);

// The repair; success or the error text the command answers.
[[nodiscard]] std::expected<void, std::string> run_offline_python_repair(
    const OfflineRepairOptions& options);

// The relative path under the Python folder for an archive entry name, or
// "ZIP 含越界或非法路径".
[[nodiscard]] std::expected<std::filesystem::path, std::string> zip_entry_relative_path(
    std::string_view name);

// The trimmed standard output and error output, each only when not empty, joined by a line feed.
std::string process_output_text(const std::string& out, const std::string& err);

// Whether the Python the helper PATH finds first (the shipped one before the system's), or
// the given interpreter, imports the video-cut feature's packages; the error text otherwise.
[[nodiscard]] async::Task<std::expected<void, std::string>> check_python_dependencies(
    host::AppHandle& app, std::optional<std::filesystem::path> python = std::nullopt);

// Body of `run_environment_bootstrap`.
[[nodiscard]] async::Task<std::expected<EnvironmentBootstrapReport, DesktopError>>
run_environment_bootstrap(host::AppHandle& app, std::shared_ptr<state::AppState> state,
                          std::optional<bool> offline_only);

}  // namespace vv::desktop
