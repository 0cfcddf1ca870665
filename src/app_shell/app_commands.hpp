// Bodies of the application shell's commands: the update status and cancel entry points, the
// native update window, and quitting and restarting the program. The update service is not
// built yet: its entry points check the calling window and then answer NOT_IMPLEMENTED.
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

// kMainWindowOnly outside "main", else kNotImplemented.
[[nodiscard]] std::expected<void, AppShellError> update_status(const std::string& window);
[[nodiscard]] std::expected<void, AppShellError> update_cancel(const std::string& window);

// kMacOsUpdateOnly from "main", kMainWindowOnly elsewhere; the snapshot is not read.
[[nodiscard]] std::expected<void, AppShellError> show_macos_update(const std::string& window,
                                                                   const nlohmann::json& snapshot);

// Ask the application to shut down in order / to restart; they always succeed.
[[nodiscard]] std::expected<void, AppShellError> quit_app(host::AppHandle& app);
[[nodiscard]] std::expected<void, AppShellError> restart_app(host::AppHandle& app);

}  // namespace vv::app_shell
