// Front-end commands of the application shell: the update status and cancel entry points,
// the native update window, and quitting and restarting the program.
#include "commands/register/registrations.hpp"
#include "config/app_config.hpp"

namespace vv::commands {
namespace {

constexpr std::string_view kMainWindowOnly = "更新操作仅限主窗口";

[[nodiscard]] std::expected<void, std::string> require_main_window(const std::string& window) {
  if (window != config::kMainWindow) return std::unexpected(std::string(kMainWindowOnly));
  return {};
}

// The update service is not built yet: only the window check answers for real.
[[nodiscard]] std::expected<void, std::string> update_status(const std::string& window) {
  if (auto ok = require_main_window(window); !ok) return ok;
  return std::unexpected(not_implemented("update_status"));
}

[[nodiscard]] std::expected<void, std::string> update_cancel(const std::string& window) {
  if (auto ok = require_main_window(window); !ok) return ok;
  return std::unexpected(not_implemented("update_cancel"));
}

[[nodiscard]] std::expected<void, std::string> show_macos_update(
    const std::string& window, const nlohmann::json& /*snapshot*/) {
  if (window == config::kMainWindow)
    return std::unexpected(std::string("原生更新窗口仅支持 macOS"));
  return std::unexpected(std::string(kMainWindowOnly));
}

[[nodiscard]] std::expected<void, std::string> quit_app(host::AppHandle& app) {
  app.request_shutdown();
  return {};
}

[[nodiscard]] std::expected<void, std::string> restart_app(host::AppHandle& app) {
  app.restart();
  return {};
}

}  // namespace

void register_shell_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kShell;
  r.add(kSync, "update_status", kOwner, update_status, calling_window());
  r.add(kSync, "update_cancel", kOwner, update_cancel, calling_window());
  r.add(kSync, "show_macos_update", kOwner, show_macos_update, calling_window(),
        arg<nlohmann::json>("snapshot"));
  r.add(kSync, "quit_app", kOwner, quit_app, app_handle());
  r.add(kSync, "restart_app", kOwner, restart_app, app_handle());
}

}  // namespace vv::commands
