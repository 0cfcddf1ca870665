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
#include <system_error>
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

// How a captured run ended: not started, a stream or the wait failed, past its limit (its
// process tree was ended), or exited with the first 16384 bytes of each output, raw.
struct CapturedRun {
  enum class Kind { kNotStarted, kStreamFailed, kTimedOut, kExited };
  Kind kind = Kind::kNotStarted;
  std::error_code error;         // kNotStarted, kStreamFailed
  std::optional<int> exit_code;  // kExited: nothing when a signal ended it
  std::string out;
  std::string err;
};

// Starts the request's program on the helper PATH with all three streams piped, writes the
// input (if any) and closes it, and reads both outputs to their end while waiting for the exit,
// all under the request's limit on `clock`. Never fails.
[[nodiscard]] async::Task<CapturedRun> run_captured(async::Runtime& runtime, platform::Clock& clock,
                                                    ProbeRequest request);

// An exit code as "Some(<n>)", or "None" when a signal ended the child.
std::string exit_code_text(const std::optional<int>& code);

// The user's choice in `runtime_paths` (when not blank; not tested for existence), else the
// tool as `platform::locate_runtime_tool` finds it.
std::optional<std::filesystem::path> resolve_diagnostic_tool_path(
    const std::string& key, const std::map<std::string, std::string>& runtime_paths);

// A file shipped beside the running program (`platform::find_shipped_resource`).
std::optional<std::filesystem::path> find_shipped_resource(const std::filesystem::path& relative);

// Runs the probe; see the outcome table in the diagnostics.
[[nodiscard]] async::Task<ProbeOutcome> run_probe_process(async::Runtime& runtime,
                                                          platform::Clock& clock,
                                                          ProbeRequest request);

// A path as text for the front end, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A regular file, links followed; false on any error.
bool is_regular_path(const std::filesystem::path& path);

// Whether the text holds something like "1.2" or "1.2.3" anywhere.
bool output_has_version(const std::string& text);

}  // namespace vv::desktop
