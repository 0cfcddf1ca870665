// Bodies of the application shell's commands: the native update window, and quitting and
// restarting the program (the update status and cancel bodies are the update service's).
// Called on the thread that delivers the call (synchronous rows).
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app_shell/app_shell_error.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::app_shell {

// kMacOsUpdateOnly from "main", kMainWindowOnly elsewhere; the snapshot is not read.
[[nodiscard]] std::expected<void, AppShellError> show_macos_update(const std::string& window,
                                                                   const nlohmann::json& snapshot);

// Ask the application to shut down in order / to restart; they always succeed.
[[nodiscard]] std::expected<void, AppShellError> quit_app(host::AppHandle& app);
[[nodiscard]] std::expected<void, AppShellError> restart_app(host::AppHandle& app);

}  // namespace vv::app_shell
