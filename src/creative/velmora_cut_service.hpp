// The local video-cut service: its base address, its folder (a runtime copy of the shipped
// files in the program's data folder), the running probe, the status the front end shows,
// the Python packages it needs and the start sequence.
//
// `VelmoraCutState` is a managed state. Its one `AsyncMutex` serialises start sequences: a
// second caller waits for the first and then finds the service running. It holds the started
// interpreter; dropping the state (the program ending) kills it, so the service never
// outlives the program. On Debian the system Python refuses user-wide pip installs, so the
// packages go into a virtual environment in the data folder ("velmora-cut-venv"), whose
// interpreter is used from then on. Callable from any runtime task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/mutex.hpp"
#include "async/task.hpp"
#include "creative/creative_error.hpp"
#include "host/app_handle.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::creative {

inline constexpr std::string_view kVelmoraCutUrlVariable = "TORMALIND_VELMORA_CUT_URL";
inline constexpr std::string_view kVelmoraCutRootVariable = "TORMALIND_VELMORA_CUT_ROOT";
inline constexpr std::string_view kVelmoraCutDefaultUrl = "http://127.0.0.1:8765";
inline constexpr std::string_view kVelmoraCutUserAgent = "Velmora-Vido/VelmoraCut";
// Where a developer's checkout keeps the service when nothing else is found.
inline constexpr std::string_view kVelmoraCutDeveloperRoot = "/usr/local/src/velmora-cut";
inline constexpr int kReadinessProbes = 40;
inline constexpr auto kReadinessPause = std::chrono::milliseconds(500);

struct VelmoraCutHealth {
  bool installed = false;
  bool server_running = false;
  std::string root;
  std::string server_url;
  std::string message;

  bool operator==(const VelmoraCutHealth&) const = default;
};
VV_JSON_RECORD(VelmoraCutHealth);

// Where the shipped files and the data folder are: the program's own places by default.
struct VelmoraCutPlaces {
  // The application's resource folder (the executable's folder).
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  // The roaming data folder of the application.
  std::function<std::optional<std::filesystem::path>()> data_dir;
};

struct VelmoraCutState {
  explicit VelmoraCutState(std::shared_ptr<net::HttpClient> http, VelmoraCutPlaces places = {});

  std::shared_ptr<net::HttpClient> http;
  VelmoraCutPlaces places;
  // The service this program started (killed with its group when dropped); held for a whole
  // start sequence.
  async::AsyncMutex<std::optional<platform::ChildProcess>> service;
};

// TORMALIND_VELMORA_CUT_URL trimmed and without trailing "/", else the default.
std::string velmora_cut_base_url();
// A request to base + path with the service's User-Agent and a total time-out.
net::HttpRequest velmora_cut_request(std::string method, std::string_view path,
                                     std::chrono::seconds timeout);

[[nodiscard]] std::expected<std::filesystem::path, std::string> velmora_cut_root(
    const VelmoraCutPlaces& places);
[[nodiscard]] std::expected<void, std::string> copy_velmora_cut_resources(
    const std::filesystem::path& source, const std::filesystem::path& target);
// The virtual environment's interpreter when it exists, else the system Python.
std::filesystem::path velmora_cut_python(const VelmoraCutPlaces& places);

[[nodiscard]] async::Task<bool> probe_velmora_cut_service(net::HttpClient& http);
[[nodiscard]] async::Task<VelmoraCutHealth> collect_velmora_cut_health(VelmoraCutState& cut);
[[nodiscard]] async::Task<std::expected<void, std::string>> install_velmora_cut_dependencies(
    host::AppHandle& app, VelmoraCutState& cut, std::filesystem::path requirements);
[[nodiscard]] async::Task<std::expected<VelmoraCutHealth, std::string>> ensure_velmora_cut_service(
    host::AppHandle& app, VelmoraCutState& cut);

// Command bodies.
[[nodiscard]] async::Task<CreativeResult<VelmoraCutHealth>> velmora_cut_health(
    std::shared_ptr<VelmoraCutState> cut);
[[nodiscard]] async::Task<CreativeResult<VelmoraCutHealth>> velmora_cut_start_service(
    host::AppHandle& app, std::shared_ptr<VelmoraCutState> cut);

}  // namespace vv::creative
