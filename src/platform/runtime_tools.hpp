// The tools shipped beside the program and the helper-process commands every subsystem uses.
//
// A full installation keeps private copies of node, Python, Git and the WeCom tool in one
// managed runtime folder under the local application-data base ($XDG_STATE_HOME, default
// ~/.local/state): <base>/Velmora/Tormalind/runtime. Helper processes get a PATH that lists
// the shipped tool folders that exist ahead of the current PATH, so they find those copies
// first. Every function reads the environment and the file system afresh and is thread-safe;
// nothing here logs or reports an error: a failure is an absent result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace vv::platform {

// <local base>/Velmora/Tormalind/runtime; the base is "." when no local folder is known.
std::filesystem::path managed_runtime_root();

// The shipped file of a tool key ("node", "npm", "npx", "python", "pip", "git", "wecom_cli",
// compared exactly) when something exists there; absent for other keys.
std::optional<std::filesystem::path> bundled_runtime_executable(const std::string& key);

// The shipped tool folders that exist, then every element of the current PATH, joined with
// ":". Absent when a shipped folder's path holds ":" (it cannot be written into PATH); the
// child then inherits PATH unchanged.
std::optional<std::string> runtime_augmented_path();

// The first executable file of that name in the folders of `runtime_augmented_path()` (else
// the current PATH); absent when there is none.
std::optional<std::filesystem::path> find_on_helper_path(const std::string& name);

// Where a tool key's program is: the shipped copy, else the helper PATH under the key
// ("wecom_cli" as "wecom-cli"), else for "python" also "python3". Absent when none is found.
std::optional<std::filesystem::path> locate_runtime_tool(const std::string& key);

// A helper command for the program, with PATH set to `runtime_augmented_path()` when it has
// a value; the rest of the environment and the working folder are inherited. The caller adds
// arguments, pipes and further environment, and starts it with `spawn_process`.
ProcessCommand helper_command(std::string program);

// How long a helper run may take before it is killed and counted as failed.
inline constexpr async::Duration kHelperRunLimit = std::chrono::seconds(30);

// Runs a helper to its end with standard output and error captured and standard input
// closed. Absent when it cannot be started, does not exit with 0, or outlives `limit` (it is
// then killed). Otherwise its standard output, decoded as UTF-8 with invalid sequences
// replaced and trimmed; when that is empty, its standard error treated the same way (which
// may be empty).
[[nodiscard]] async::Task<std::optional<std::string>> run_helper_capture(
    async::Runtime& runtime, Clock& clock, std::string program, std::vector<std::string> args,
    async::Duration limit = kHelperRunLimit);

// The captured answer of the shipped copy of a tool; absent when it is not shipped.
[[nodiscard]] async::Task<std::optional<std::string>> resolve_runtime_tool(
    async::Runtime& runtime, Clock& clock, std::string key, std::vector<std::string> args);

// What a tool look-up needs of one runtime tool (the diagnostics' tool table fills it).
struct RuntimeToolSpec {
  std::string key;             // "node", "npm", "npx", "python", "pip", "git", "wecom_cli"
  std::string system_command;  // the program name tried on PATH
  std::vector<std::string> version_args;  // passed to every probe
};

// The version text of the first copy of the tool that answers: the shipped copy, then the
// system command on the helper PATH, then for "python" also "python3". For "wecom_cli" also
// "wecom-cli", the npm global prefix's "bin/wecom-cli" and "wecom-cli" (each with "--version"),
// and last npm's global listing of "@wecom/cli". Absent when none answers. Every probe has the
// helper time limit on `clock`.
[[nodiscard]] async::Task<std::optional<std::string>> find_cli_tool(async::Runtime& runtime,
                                                                    Clock& clock,
                                                                    RuntimeToolSpec spec);

}  // namespace vv::platform
