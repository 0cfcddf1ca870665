// Front-end commands of the application shell (bodies in src/app_shell; the update status
// and cancel bodies are the update service's own, in src/updater).
#include "app_shell/app_commands.hpp"
#include "commands/register/registrations.hpp"
#include "updater/update_service.hpp"

namespace vv::commands {

void register_shell_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kShell;
  r.add(kSync, "update_status", kOwner, updater::update_status, calling_window(),
        state<updater::UpdateService>("service"));
  r.add(kSync, "update_cancel", kOwner, updater::update_cancel, calling_window(),
        state<updater::UpdateService>("service"));
  r.add(kSync, "show_macos_update", kOwner, app_shell::show_macos_update, calling_window(),
        arg<nlohmann::json>("snapshot"));
  r.add(kSync, "quit_app", kOwner, app_shell::quit_app, app_handle());
  r.add(kSync, "restart_app", kOwner, app_shell::restart_app, app_handle());
}

}  // namespace vv::commands
