#include "app_shell/app_commands.hpp"

#include "config/app_config.hpp"
#include "host/app_handle.hpp"

namespace vv::app_shell {
namespace {

[[nodiscard]] std::expected<void, AppShellError> require_main_window(const std::string& window) {
  if (window != config::kMainWindow) {
    return std::unexpected(AppShellError(AppShellErrorCode::kMainWindowOnly));
  }
  return {};
}

}  // namespace

std::expected<void, AppShellError> update_status(const std::string& window) {
  if (auto ok = require_main_window(window); !ok) return ok;
  return std::unexpected(AppShellError(AppShellErrorCode::kNotImplemented, "update_status"));
}

std::expected<void, AppShellError> update_cancel(const std::string& window) {
  if (auto ok = require_main_window(window); !ok) return ok;
  return std::unexpected(AppShellError(AppShellErrorCode::kNotImplemented, "update_cancel"));
}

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
