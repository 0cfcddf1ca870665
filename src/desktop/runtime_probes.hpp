// Where the runtime diagnostics look for tools, shipped resources and a browser, and the probe
// runner that starts one child under a time limit with capped output.
//
// Nothing here changes the machine or fails: a lookup answers no path, a probe an outcome with
// a status ("ok", "broken", "timeout") and a details text. Lookups are synchronous file-system
// tests; the probe runner is a task on the application's runtime whose limit runs on the
// application's clock. On this platform the PATH list is ":"-separated and names are looked up
// as given (no ".exe"/".cmd"/".bat" variants); the browser is `platform::find_browser_executable`
// (Edge, Chrome, then Chromium by their Linux package names and install folders).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/task.hpp"

namespace vv::platform {
class Clock;
}
namespace vv::async {
class Runtime;
}

namespace vv::desktop {

struct ProbeRequest {
  std::chrono::seconds time_limit{4};
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::optional<std::pair<std::string, std::string>> env;
};

struct ProbeOutcome {
  std::string output;
  std::string details;
  std::string status;  // "ok", "broken", "timeout"
};

// The user's choice in `runtime_paths` (when not blank; not tested for existence), else the
// shipped copy, else the search path ("wecom_cli" as "wecom-cli"; "python" also "python3").
std::optional<std::filesystem::path> resolve_diagnostic_tool_path(
    const std::string& key, const std::map<std::string, std::string>& runtime_paths);

// The first executable file of that name in the helper PATH (shipped tool folders first).
std::optional<std::filesystem::path> find_executable_on_path(const std::string& name);

// A file shipped beside the running program (`platform::find_shipped_resource`).
std::optional<std::filesystem::path> find_shipped_resource(const std::filesystem::path& relative);

// Runs the probe; see the outcome table in the diagnostics.
[[nodiscard]] async::Task<ProbeOutcome> run_probe_process(async::Runtime& runtime,
                                                          platform::Clock& clock,
                                                          ProbeRequest request);

// A regular file, links followed; false on any error.
bool is_regular_path(const std::filesystem::path& path);

// Whether the text holds something like "1.2" or "1.2.3" anywhere.
bool output_has_version(const std::string& text);

}  // namespace vv::desktop
