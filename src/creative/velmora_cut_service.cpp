/*
 * Finds, installs and starts the local video-cut service and reports its health. velmora_cut_root
 * picks the code folder: an environment override first, else a copy of the bundled resources
 * refreshed into the app data folder, else a fixed developer folder. ensure_velmora_cut_service
 * holds the state's service lock while it resolves that root, probes the service, and checks or
 * installs Python dependencies into a virtual environment. It then spawns server.py, keeps the
 * child in the lock-guarded slot, and polls until the service answers. Health reports reuse the
 * same root resolution and probe but never start anything.
 */
#include "creative/velmora_cut_service.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "desktop/offline_repair.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/runtime_tools.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::creative {
namespace {

namespace fs = std::filesystem;

// A short probe, so a stopped service is reported within about two seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr std::string_view kInstallFailed = "Failed to install Velmora Cut Python dependencies:";

// Unset, invalid-UTF-8 and whitespace-only variables all read as absent; a set value comes back
// trimmed.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !utf8::is_valid(value)) return std::nullopt;
  std::string trimmed(utf8::trim_white_space(value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Paths go into messages and health fields as valid UTF-8.
std::string path_text(const fs::path& p) {
  return utf8::to_valid(p.string());
}

std::optional<fs::path> default_resource_dir() {
  auto program = platform::running_program();
  if (!program) return std::nullopt;
  return program->parent_path();
}

// An injected data_dir callback takes precedence over the platform's roaming data folder.
std::optional<fs::path> data_dir_of(const VelmoraCutPlaces& places) {
  return places.data_dir ? places.data_dir() : platform::roaming_data_dir();
}

fs::path venv_dir(const VelmoraCutPlaces& places) {
  // With no data folder, the virtual environment goes under the current directory.
  return data_dir_of(places).value_or(fs::path(".")) / "velmora-cut-venv";
}

// Uses the error_code overload, so an unreadable path counts as missing instead of throwing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Runs an install step to its end; its failure in the install's wording.
async::Task<std::expected<void, std::string>> run_install_step(host::AppHandle& app,
                                                               fs::path program,
                                                               std::vector<std::string> args) {
  // A launch failure reports the system message, while a non-zero exit reports the step's captured
  // output.
  auto command = platform::helper_command(program.string());
  command.args = std::move(args);
  auto running = platform::run_to_completion(app.runtime(), std::move(command));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::string(kInstallFailed) + " " + ran.error().message());
  if (!ran->status.success()) {
    co_return std::unexpected(std::string(kInstallFailed) + "\n" +
                              desktop::process_output_text(ran->stdout_text, ran->stderr_text));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// clang-format off
VV_JSON_SCHEMA(VelmoraCutHealth, "VelmoraCutHealth",
    json::field("installed", &VelmoraCutHealth::installed),
    json::field("serverRunning", &VelmoraCutHealth::server_running),
    json::field("root", &VelmoraCutHealth::root),
    json::field("serverUrl", &VelmoraCutHealth::server_url),
    json::field("message", &VelmoraCutHealth::message))
// clang-format on

VelmoraCutState::VelmoraCutState(std::shared_ptr<net::HttpClient> http_client,
                                 VelmoraCutPlaces where)
    : http(std::move(http_client)), places(std::move(where)) {}

std::string velmora_cut_base_url() {
  std::string url = env_text(kVelmoraCutUrlVariable).value_or("");
  while (url.ends_with('/')) url.pop_back();
  // Trailing slashes were stripped so joined paths don't double them, and a value made only of
  // slashes or whitespace falls back to the default.
  if (url.empty()) return std::string(kVelmoraCutDefaultUrl);
  return url;
}

net::HttpRequest velmora_cut_request(std::string method, std::string_view path,
                                     std::chrono::seconds timeout) {
  net::HttpRequest request;
  request.method = std::move(method);
  // The path is appended as given, so it must start with a slash; the callers shown encode ids
  // before passing them.
  request.url = velmora_cut_base_url() + std::string(path);
  request.headers.emplace_back("User-Agent", std::string(kVelmoraCutUserAgent));
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  return request;
}

std::expected<void, std::string> copy_velmora_cut_resources(const fs::path& source,
                                                            const fs::path& target) {
  const std::string name = path_text(source.filename());
  // Entries named __pycache__ or data are skipped at every depth, so the copy never writes into
  // the runtime's data folder.
  if (name == "__pycache__" || name == "data") return {};
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (ec) return std::unexpected("Failed to read Velmora Cut resource metadata: " + ec.message());
  if (!fs::is_directory(status)) {
    // A file overwrites its target, and the target's parent is created first.
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return std::unexpected("Failed to create Velmora Cut runtime parent dir: " + ec.message());
    }
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return std::unexpected("Failed to copy Velmora Cut resource " + path_text(source) + " to " +
                             path_text(target) + ": " + ec.message());
    }
    return {};
  }
  fs::create_directories(target, ec);
  if (ec) return std::unexpected("Failed to create Velmora Cut runtime dir: " + ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected("Failed to list Velmora Cut resource dir: " + ec.message());
  // Whether or not a failed increment ends the loop, ec is checked both inside the loop and after
  // it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read Velmora Cut resource: " + ec.message());
    auto copied = copy_velmora_cut_resources(it->path(), target / it->path().filename());
    // The first failing entry stops the copy, and entries already copied stay in place.
    if (!copied) return copied;
  }
  if (ec) return std::unexpected("Failed to read Velmora Cut resource: " + ec.message());
  return {};
}

std::expected<fs::path, std::string> velmora_cut_root(const VelmoraCutPlaces& places) {
  // An environment override is used as it is, without checking for server.py and without copying.
  if (auto root = env_text(kVelmoraCutRootVariable)) return fs::path(*root);
  std::optional<fs::path> shipped;
  const auto resources = places.resource_dir ? places.resource_dir() : default_resource_dir();
  if (resources) {
    // The two bundled layouts are tried in order, and the first one with a server.py wins.
    for (const fs::path& candidate :
         {*resources / "velmora-cut", *resources / "resources" / "velmora-cut"}) {
      if (file_exists(candidate / "server.py")) {
        shipped = candidate;
        break;
      }
    }
  }
  // Without a bundle, the developer folder is returned whether or not it exists; callers check for
  // server.py themselves.
  if (!shipped) return fs::path(kVelmoraCutDeveloperRoot);
  const auto data = data_dir_of(places);
  if (!data) return std::unexpected(std::string("Failed to resolve app data dir: no data folder"));
  // The bundle is copied into the data folder on every call that finds it, overwriting files that
  // are already there.
  const fs::path runtime = *data / "velmora-cut";
  std::error_code ec;
  fs::create_directories(runtime, ec);
  if (ec) return std::unexpected("Failed to create Velmora Cut runtime dir: " + ec.message());
  fs::directory_iterator it(*shipped, ec);
  if (ec) return std::unexpected("Failed to list bundled Velmora Cut resources: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read bundled Velmora Cut resource: " + ec.message());
    auto copied = copy_velmora_cut_resources(it->path(), runtime / it->path().filename());
    if (!copied) return std::unexpected(std::move(copied.error()));
  }
  if (ec) return std::unexpected("Failed to read bundled Velmora Cut resource: " + ec.message());
  return runtime;
}

fs::path velmora_cut_python(const VelmoraCutPlaces& places) {
  const fs::path venv_python = venv_dir(places) / "bin" / "python";
  // The virtual environment's python is used only when it is executable; otherwise a located
  // python, or else the bare name.
  if (::access(venv_python.c_str(), X_OK) == 0) return venv_python;
  return platform::locate_runtime_tool("python").value_or(fs::path("python"));
}

async::Task<bool> probe_velmora_cut_service(net::HttpClient& http) {
  auto sending = http.send(velmora_cut_request("GET", "/api/projects", kProbeTimeout));
  auto answer = co_await std::move(sending);
  // Only status 200 counts as running; a send error counts as not running.
  co_return answer && answer->status == 200;
}

async::Task<VelmoraCutHealth> collect_velmora_cut_health(VelmoraCutState& cut) {
  VelmoraCutHealth health;
  health.server_url = velmora_cut_base_url();
  // Root resolution copies files, so it runs as a blocking job; cut is captured by reference and
  // outlives the awaited call.
  auto resolving = async::run_blocking([&cut] { return velmora_cut_root(cut.places); });
  auto root = co_await std::move(resolving);
  if (!root) {
    // On a root error, the report names the developer folder and uses the error as its message.
    health.root = std::string(kVelmoraCutDeveloperRoot);
    health.message = root.error();
    co_return health;
  }
  health.root = path_text(*root);
  // The service is probed only when server.py exists; otherwise server_running keeps its default.
  health.installed = file_exists(*root / "server.py");
  if (health.installed) {
    auto probing = probe_velmora_cut_service(*cut.http);
    health.server_running = co_await std::move(probing);
  }
  if (!health.installed) {
    health.message = "Velmora Cut root not found: " + health.root;
  } else if (health.server_running) {
    health.message = "Velmora Cut service is running";
  } else {
    health.message = "Velmora Cut is installed but the local service is not running";
  }
  co_return health;
}

async::Task<std::expected<void, std::string>> install_velmora_cut_dependencies(
    host::AppHandle& app, VelmoraCutState& cut, fs::path requirements) {
  const fs::path venv = venv_dir(cut.places);
  const fs::path venv_python = venv / "bin" / "python";
  // The venv is created only when its python is missing, while pip runs on every install.
  if (!file_exists(venv_python)) {
    const fs::path system_python =
        platform::locate_runtime_tool("python").value_or(fs::path("python"));
    auto creating = run_install_step(app, system_python, {"-m", "venv", venv.string()});
    auto created = co_await std::move(creating);
    if (!created) co_return created;
  }
  auto installing =
      run_install_step(app, venv_python, {"-m", "pip", "install", "-r", requirements.string()});
  auto installed = co_await std::move(installing);
  if (!installed) co_return installed;
  // A second check with the venv python catches a pip run that exits cleanly but still leaves the
  // dependencies unavailable.
  auto checking = desktop::check_python_dependencies(app, venv_python);
  auto checked = co_await std::move(checking);
  if (!checked) {
    co_return std::unexpected(
        "Velmora Cut Python dependencies are still unavailable after install:\n" + checked.error());
  }
  co_return std::expected<void, std::string>{};
}

async::Task<std::expected<VelmoraCutHealth, std::string>> ensure_velmora_cut_service(
    host::AppHandle& app, VelmoraCutState& cut) {
  // One start sequence at a time; a caller that waited here finds the service running.
  auto locking = cut.service.lock();
  // The guard is held until the coroutine returns, covering the install, the spawn and the
  // readiness wait.
  auto service = co_await std::move(locking);
  // Re-resolving the root here refreshes the bundle copy before each start check.
  auto resolving = async::run_blocking([&cut] { return velmora_cut_root(cut.places); });
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(std::move(root.error()));
  const fs::path script = *root / "server.py";
  if (!file_exists(script)) {
    co_return std::unexpected("Velmora Cut server.py not found: " + path_text(script));
  }
  auto probing = probe_velmora_cut_service(*cut.http);
  // A service that already answers is reused without spawning, whichever process started it.
  if (co_await std::move(probing)) {
    auto collecting = collect_velmora_cut_health(cut);
    co_return co_await std::move(collecting);
  }

  fs::path python = velmora_cut_python(cut.places);
  auto checking = desktop::check_python_dependencies(app, python);
  auto checked = co_await std::move(checking);
  if (!checked) {
    const fs::path requirements = *root / "requirements.txt";
    if (!file_exists(requirements)) {
      co_return std::unexpected(
          "Velmora Cut Python dependencies are missing and requirements.txt was not found: " +
          path_text(requirements));
    }
    std::expected<void, std::string> installed;
    // An exception from the install task becomes an error text instead of propagating.
    try {
      auto installing = install_velmora_cut_dependencies(app, cut, requirements);
      installed = co_await std::move(installing);
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string("Velmora Cut dependency task failed: ") + e.what());
    }
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    // Python is picked again, because the install may just have created the venv interpreter.
    python = velmora_cut_python(cut.places);
  }

  auto command = platform::helper_command(python.string());
  command.args = {script.string()};
  command.cwd = *root;
  command.kill_on_drop = true;  // the service ends with the program
  auto child = platform::spawn_process(app.runtime(), command);
  if (!child) {
    co_return std::unexpected("Failed to start Velmora Cut service with python: " +
                              child.error().message());
  }
  *service = std::move(*child);

  // Waits up to kReadinessProbes pauses of kReadinessPause each, probing after every pause; the
  // first success returns full health.
  for (int probe = 0; probe < kReadinessProbes; ++probe) {
    auto pausing = app.clock().sleep_for(kReadinessPause);
    co_await std::move(pausing);
    auto readiness = probe_velmora_cut_service(*cut.http);
    if (co_await std::move(readiness)) {
      auto collecting = collect_velmora_cut_health(cut);
      co_return co_await std::move(collecting);
    }
  }
  co_return std::unexpected(std::string("Velmora Cut service did not become ready on port 8765"));
}

async::Task<CreativeResult<VelmoraCutHealth>> velmora_cut_health(
    std::shared_ptr<VelmoraCutState> cut) {
  // Reports health without starting the service or taking the service lock.
  auto collecting = collect_velmora_cut_health(*cut);
  co_return co_await std::move(collecting);
}

async::Task<CreativeResult<VelmoraCutHealth>> velmora_cut_start_service(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut) {
  // Starts the service when needed and wraps a start failure in the command error type.
  auto ensuring = ensure_velmora_cut_service(app, *cut);
  auto health = co_await std::move(ensuring);
  if (!health) co_return err_text(std::move(health.error()));
  co_return std::move(*health);
}

}  // namespace vv::creative
