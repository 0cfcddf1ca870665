// The run entry: brings the program up, runs the shell until it ends, and takes it down.
//
// Order: logging, crash hook, the one early read of `allow_multiple_instances`, the
// single-instance claim (a later start hands over to the first one and answers 0), the
// runtime, the command table, the shell, the setup hook, the bridge, then the event loop on
// the calling (main) thread. A start that cannot be completed is a panic with "error while
// running Velmora Vido Desktop: " + the reason (crash report, exit code 101). Returns the
// exit code; a restart request re-executes the program's own executable instead.
#pragma once

#include <filesystem>
#include <optional>

namespace vv::app {

int run_app(int argc, char** argv);

// The settings file read at start: the roaming data folder of the identifier (absent:
// "./" + identifier) joined with "config.json".
std::filesystem::path startup_settings_file(
    const std::optional<std::filesystem::path>& roaming_dir);

// `allow_multiple_instances` of the settings file as the settings store loads it; false when
// the load fails or falls back to the defaults.
bool read_allow_multiple_instances(const std::filesystem::path& settings_file);

// Environment variable that fixes the bridge's port (default: chosen by the system).
inline constexpr const char* kBridgePortVariable = "VELMORA_BRIDGE_PORT";

}  // namespace vv::app
