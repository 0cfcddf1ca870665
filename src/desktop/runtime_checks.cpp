/*
 * Finds a version text for each runtime the skills rely on and reports what the agent is offered.
 * `run_runtime_checks` copies the user's runtime paths out of the settings, walks the fixed row
 * table in order through `probe_runtime` and an optional fallback command, and then appends a
 * browser row from a file lookup. `check_runtimes` and `set_runtime_path` both end in that list,
 * while `get_runtime_capabilities` combines settings, the fixed tool names and the gateway's
 * channel names.
 */
#include "desktop/runtime_checks.hpp"

#include "desktop/runtime_probes.hpp"
#include "gateway/gateway_manager.hpp"
#include "host/app_handle.hpp"
#include "platform/browser_lookup.hpp"
#include "platform/runtime_tools.hpp"
#include "settings/settings_file.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::desktop {

// clang-format off
VV_JSON_SCHEMA(RuntimeCheck, "RuntimeCheck",
    json::field("name", &RuntimeCheck::name),
    json::field("available", &RuntimeCheck::available),
    json::field("version", &RuntimeCheck::version),
    json::field("download_url", &RuntimeCheck::download_url),
    json::field("hint", &RuntimeCheck::hint))

VV_JSON_SCHEMA(RuntimeCapabilities, "RuntimeCapabilities",
    json::field("vm", &RuntimeCapabilities::vm),
    json::field("tools", &RuntimeCapabilities::tools),
    json::field("channels", &RuntimeCapabilities::channels),
    json::field("configured_provider", &RuntimeCapabilities::configured_provider),
    json::field("workspace_root", &RuntimeCapabilities::workspace_root))
// clang-format on

namespace {

constexpr const char* kNodeDownload = "https://nodejs.org/en/download";

// One row of the fixed table: the display name, the key looked up in the user's paths and given to
// the tool resolvers, the download page and the hint.
struct RuntimeRow {
  const char* name;
  const char* key;
  const char* fallback;  // plain command tried when the key gives nothing
  const char* download_url;
  const char* hint;
};

// The order here is the order of the result rows, and the browser row always follows these five.
// Only Python and pip carry a fallback, tried after the key's three attempts give nothing.
const RuntimeRow kRows[] = {
    {"Node.js", "node", nullptr, kNodeDownload, "Required for npm-based skills"},
    {"npm", "npm", nullptr, kNodeDownload, "Package manager for Node.js skills"},
    {"Python", "python", "python3", "https://www.python.org/downloads/",
     "Required for Python-based skills"},
    {"pip", "pip", "pip3", "https://pip.pypa.io/en/stable/installation/",
     "Package manager for Python skills"},
    {"Git", "git", nullptr, "https://git-scm.com/downloads",
     "Required for git-based skill sources"},
};

// Built as a named vector and returned, so each probe gets a fresh argument list owned by the
// callee.
std::vector<std::string> version_arg() {
  std::vector<std::string> a;
  a.push_back("--version");
  return a;
}

// The user's executable, then the shipped copy, then the key as a command on the helper PATH.
async::Task<std::optional<std::string>> probe_runtime(
    host::AppHandle& app, std::string key, const std::map<std::string, std::string>& paths) {
  // A non-empty user choice is tried even before a shipped copy. If it yields no version, the
  // search goes on rather than reporting the choice as broken.
  if (auto v = co_await custom_runtime_version(app, key, paths)) co_return v;
  if (auto v =
          co_await platform::resolve_runtime_tool(app.runtime(), app.clock(), key, version_arg())) {
    co_return v;
  }
  co_return co_await platform::run_helper_capture(app.runtime(), app.clock(), key, version_arg());
}

}  // namespace

// The map is taken by value so the coroutine frame owns it across the await; `probe_runtime`
// passes a reference, which is copied here.
async::Task<std::optional<std::string>> custom_runtime_version(
    host::AppHandle& app, std::string key, std::map<std::string, std::string> runtime_paths) {
  auto it = runtime_paths.find(key);
  if (it == runtime_paths.end() || it->second.empty()) co_return std::nullopt;
  co_return co_await platform::run_helper_capture(app.runtime(), app.clock(), it->second,
                                                  version_arg());
}

async::Task<std::vector<RuntimeCheck>> run_runtime_checks(host::AppHandle& app,
                                                          std::shared_ptr<state::AppState> state) {
  // The paths are copied and the lock is dropped at the end of the block, so the slow version
  // probes below run without holding the settings.
  std::map<std::string, std::string> paths;
  {
    auto settings = co_await state->settings->lock();
    paths = settings->runtime_paths;
  }
  std::vector<RuntimeCheck> rows;
  for (const RuntimeRow& row : kRows) {
    auto version = co_await probe_runtime(app, row.key, paths);
    // Example: for pip with no user path, no shipped copy and no `pip` on the helper PATH, `pip3
    // --version` is tried last.
    if (!version && row.fallback) {
      version = co_await platform::run_helper_capture(app.runtime(), app.clock(), row.fallback,
                                                      version_arg());
    }
    const bool available = version.has_value();
    rows.push_back(
        RuntimeCheck{row.name, available, std::move(version), row.download_url, row.hint});
  }
  // The browser row defaults to unavailable with install advice. It comes from a file lookup, not
  // a version probe.
  RuntimeCheck browser{
      "Browser (Edge/Chrome)", false, std::nullopt, "https://www.microsoft.com/edge/download",
      "安装 Microsoft Edge 或 Google Chrome 后，重启 Velmora Vido 以启用浏览器自动化。"};
  // When a browser is found, the lookup's label stands in as the version and the hint shows the
  // label and path, replacing the install advice.
  if (auto found = platform::find_browser_executable()) {
    browser.available = true;
    browser.version = found->label;
    browser.hint = found->label + ": " + path_text(found->path);
  }
  rows.push_back(std::move(browser));
  co_return rows;
}

BackendAvailability detect_isolation_backend() {
  return BackendAvailability{"host", true, "Running directly on host with Policy Gate security"};
}

const std::vector<std::string>& capability_tool_names() {
  static const std::vector<std::string> kNames = {"codex.exec",
                                                  "melvik_image_generate",
                                                  "melvik_music_generate",
                                                  "melvik_job_status",
                                                  "melvik_save_result",
                                                  "document_artifact",
                                                  "presentation_artifact",
                                                  "spreadsheet_artifact",
                                                  "memory_search",
                                                  "memory_append",
                                                  "skill_list",
                                                  "skill_install",
                                                  "skill_set_enabled",
                                                  "skill_uninstall",
                                                  "im_channel_list",
                                                  "im_send_message",
                                                  "staff_list",
                                                  "staff_status_set",
                                                  "staff_task_create",
                                                  "staff_task_update"};
  return kNames;
}

async::Task<RuntimeChecksResult> check_runtimes(host::AppHandle& app,
                                                std::shared_ptr<state::AppState> state) {
  co_return co_await run_runtime_checks(app, std::move(state));
}

async::Task<RuntimeChecksResult> set_runtime_path(host::AppHandle& app,
                                                  std::shared_ptr<state::AppState> state,
                                                  std::string runtime_key, std::string exe_path) {
  {
    // The lock is held across the change and the save, then released before the checks, which lock
    // the settings again.
    auto settings = co_await state->settings->lock();
    if (exe_path.empty()) {
      settings->runtime_paths.erase(runtime_key);
    } else {
      settings->runtime_paths[runtime_key] = exe_path;
    }
    // On a save failure the edited map stays in memory and the checks are not run; the caller sees
    // only the error.
    if (auto saved = settings::save_settings_file(*settings, settings::SaveReason::kUserRequest);
        !saved) {
      co_return std::unexpected(DesktopError(DesktopErrorCode::kFailed, saved.error().text()));
    }
  }
  co_return co_await run_runtime_checks(app, std::move(state));
}

async::Task<std::expected<RuntimeCapabilities, DesktopError>> get_runtime_capabilities(
    std::shared_ptr<state::AppState> state) {
  RuntimeCapabilities caps;
  caps.vm = detect_isolation_backend();
  {
    auto settings = co_await state->settings->lock();
    caps.configured_provider = settings->provider;
    caps.workspace_root = settings->workspace_root;
  }
  caps.tools = capability_tool_names();
  // Without a gateway the channel list stays empty; with one, only the names of its channel
  // statuses are kept.
  if (state->gateway) {
    auto channels = co_await state->gateway->channel_statuses();
    for (auto& info : channels) caps.channels.push_back(std::move(info.name));
  }
  co_return caps;
}

async::Task<std::expected<BackendAvailability, DesktopError>> get_vm_status() {
  co_return detect_isolation_backend();
}

}  // namespace vv::desktop
