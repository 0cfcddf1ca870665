// The runtime list the skills need (Node.js, npm, Python, pip, Git and a browser) with their
// versions and download pages, the user's own runtime paths, and what the agent can work with:
// the isolation backend, the built-in tool names, the IM channels, the provider and the
// workspace folder.
//
// Command bodies are tasks on the application's runtime. Version probes run one after another
// in the caller's task, each under the helper time limit on the application's clock; the
// settings lock is held only to copy, except while `set_runtime_path` changes and saves.
// Nothing here fails but the settings save.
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

struct RuntimeCheck {
  std::string name;
  bool available = false;
  std::optional<std::string> version;
  std::string download_url;
  std::string hint;
  bool operator==(const RuntimeCheck&) const = default;
};
VV_JSON_RECORD(RuntimeCheck);

struct RuntimeCapabilities {
  BackendAvailability vm;
  std::vector<std::string> tools;
  std::vector<std::string> channels;
  std::string configured_provider;
  std::string workspace_root;
  bool operator==(const RuntimeCapabilities&) const = default;
};
VV_JSON_RECORD(RuntimeCapabilities);

// The version text of the executable the user chose for `key`; none without a non-empty
// choice, or when it cannot start or does not exit with 0.
[[nodiscard]] async::Task<std::optional<std::string>> custom_runtime_version(
    host::AppHandle& app, std::string key, std::map<std::string, std::string> runtime_paths);

// The six rows in their fixed order.
[[nodiscard]] async::Task<std::vector<RuntimeCheck>> run_runtime_checks(
    host::AppHandle& app, std::shared_ptr<state::AppState> state);

// This machine's isolation backend. No Windows Sandbox exists here: always the host.
BackendAvailability detect_isolation_backend();

// The built-in tool names the agent is offered, all of them whatever their switches say.
const std::vector<std::string>& capability_tool_names();

using RuntimeChecksResult = std::expected<std::vector<RuntimeCheck>, DesktopError>;

// Command bodies.
[[nodiscard]] async::Task<RuntimeChecksResult> check_runtimes(
    host::AppHandle& app, std::shared_ptr<state::AppState> state);
// An empty `exe_path` removes the key's entry; neither text is trimmed or checked. Fails only
// when the settings cannot be saved (the change stays in memory).
[[nodiscard]] async::Task<RuntimeChecksResult> set_runtime_path(
    host::AppHandle& app, std::shared_ptr<state::AppState> state, std::string runtime_key,
    std::string exe_path);
[[nodiscard]] async::Task<std::expected<RuntimeCapabilities, DesktopError>>
get_runtime_capabilities(std::shared_ptr<state::AppState> state);
[[nodiscard]] async::Task<std::expected<BackendAvailability, DesktopError>> get_vm_status();

}  // namespace vv::desktop
