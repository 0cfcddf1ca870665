/*
 * Implements the shell commands for the native update window, quitting and restarting. The update
 * window is refused from every caller; the error code depends only on whether the request came
 * from "main".
 */
#include "app_shell/app_commands.hpp"

#include "config/app_config.hpp"
#include "host/app_handle.hpp"

namespace vv::app_shell {
std::expected<void, AppShellError> show_macos_update(const std::string& window,
                                                     const nlohmann::json& /*snapshot*/) {
  if (window == config::kMainWindow) {
    return std::unexpected(AppShellError(AppShellErrorCode::kMacOsUpdateOnly));
  }
  return std::unexpected(AppShellError(AppShellErrorCode::kMainWindowOnly));
}

std::expected<void, AppShellError> quit_app(host::AppHandle& app) {
  app.request_shutdown();
  return {};
}

std::expected<void, AppShellError> restart_app(host::AppHandle& app) {
  app.restart();
  return {};
}

}  // namespace vv::app_shell
