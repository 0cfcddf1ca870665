// How every runtime child starts (the app-server and the headless "exec" runs): with its
// configuration home, a temporary folder its sandbox can work with, and a private file mode.
//
// The runtime's sandbox starts each command through helper links the runtime makes under
// `<codex_home>/tmp`, and the runtime refuses to make them while that home lies inside its
// temporary folder (TMPDIR, else /tmp): every sandboxed command then fails with "bwrap: execvp
// codex-linux-sandbox" while the turn still ends. Its sandbox also needs TMPDIR to name an
// existing absolute folder. When the inherited TMPDIR cannot serve, the child gets
// `<codex_home>/../codex-tmp` (0700, beside the home, never above it) instead.
//
// The child and everything it starts (the agent's commands, its session
// files) create files with umask 077: they hold the environment and the conversation. The
// one file the runtime widens itself at each start (its installation id, 0644) is narrowed
// again by `narrow_runtime_files` once the child has started.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace vv::codex_runtime {

inline constexpr mode_t kRuntimeUmask = 077;
inline constexpr std::string_view kRuntimeTempFolderName = "codex-tmp";
// The log filter every runtime child gets: its warnings and errors, none of its chatter.
inline constexpr std::string_view kRuntimeLogFilter = "warn";

// The TMPDIR a runtime child with this home needs, or nothing when `inherited` (the
// program's TMPDIR, nothing when unset) serves as it is.
std::optional<std::filesystem::path> runtime_temp_override(
    const std::filesystem::path& codex_home, const std::optional<std::string>& inherited);

// `helper_command(executable)` with CODEX_HOME, the TMPDIR override (its folder created) and
// the umask. Error: the text of why the temporary folder cannot be used; the child must not
// start then, as none of its sandboxed commands could run.
[[nodiscard]] std::expected<platform::ProcessCommand, std::string> runtime_command(
    const std::filesystem::path& executable, const std::filesystem::path& codex_home);

// The options (after the subcommand) that keep the variables the program hands the runtime
// (provider keys, the phone task's capability, ...) out of the environment of every command
// the agent runs: the runtime's shell environment policy excludes every name of `env`, every
// "*_API_KEY" and "TORMALIND_MOBILE_TASK_CAPABILITY", and its shell snapshot (a copy of its
// whole environment sourced before each command) is off. The runtime itself, its model
// requests and its MCP servers (which name what they take) still get them.
std::vector<std::string> shell_environment_args(const std::map<std::string, std::string>& env);

// The options (after the subcommand) that switch off what the runtime fetches from outside
// hosts nobody named: at every start its plugins feature syncs a plugin catalogue from GitHub
// and asks its maker's service for featured plugins. The program starts its MCP servers itself.
std::vector<std::string> runtime_switch_args();

// Narrows the files of the home that the runtime makes readable to others whatever the umask.
// Called once the child has started (it widens them during its start); failures are ignored.
void narrow_runtime_files(const std::filesystem::path& codex_home);

}  // namespace vv::codex_runtime
