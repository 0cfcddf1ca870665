// Front-end commands of the platform, diagnostics and updates subsystem (bodies in
// src/desktop).
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"
#include "desktop/mobile_bridge_panel.hpp"

namespace vv::commands {

void register_desktop_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kPlatform;
  r.pending(kAsync, "update_check", kOwner);
  r.pending(kAsync, "update_install", kOwner);
  r.pending(kAsync, "update_set_channel", kOwner);
  r.pending(kAsync, "get_vm_status", kOwner);
  r.pending(kAsync, "get_runtime_capabilities", kOwner);
  r.pending(kAsync, "check_runtimes", kOwner);
  r.pending(kAsync, "check_environment_bootstrap", kOwner);
  r.pending(kAsync, "run_environment_bootstrap", kOwner);
  r.pending(kAsync, "check_runtime_diagnostics", kOwner);
  r.pending(kAsync, "export_runtime_diagnostics", kOwner);
  r.pending(kAsync, "install_environment_bootstrap_item", kOwner);
  r.pending(kAsync, "check_system_dependencies", kOwner);
  r.pending(kAsync, "check_privilege_elevation", kOwner);
  r.pending(kAsync, "run_system_dependency_action", kOwner);
  r.pending(kAsync, "set_runtime_path", kOwner);
  r.pending(kAsync, "respond_interactive_ui", kOwner);
  r.pending(kAsync, "enter_minimal_mode", kOwner);
  r.pending(kAsync, "exit_minimal_mode", kOwner);
  r.pending(kAsync, "set_overlay_position", kOwner);
  r.pending(kAsync, "save_overlay_position", kOwner);
  r.pending(kAsync, "set_app_theme", kOwner);
  r.pending(kAsync, "set_window_theme_border", kOwner);
  r.add(kSync, "show_macos_mobile_bridge", kOwner, desktop::show_mobile_bridge_panel,
        calling_window(), arg<std::string>("panelId"), arg<store::MobileBridgePanelState>("state"));
  r.add(kSync, "update_macos_mobile_bridge", kOwner, desktop::update_mobile_bridge_panel,
        calling_window(), arg<std::string>("panelId"), arg<store::MobileBridgePanelState>("state"));
  r.pending(kSync, "close_macos_update", kOwner);
  r.pending(kSync, "close_macos_mobile_bridge", kOwner);
  r.pending(kSync, "open_path", kOwner);
  r.pending(kSync, "set_macos_shell_state", kOwner);
  r.pending(kSync, "show_macos_dropdown", kOwner);
  r.pending(kSync, "close_macos_dropdown", kOwner);
  r.pending(kSync, "update_macos_dropdown", kOwner);
  r.pending(kSync, "show_macos_menu", kOwner);
  r.pending(kSync, "show_macos_annotation", kOwner);
  r.pending(kSync, "close_macos_annotation", kOwner);
  r.pending(kSync, "show_macos_info", kOwner);
  r.pending(kSync, "close_macos_info", kOwner);
  r.pending(kSync, "show_macos_dialog", kOwner);
  r.pending(kSync, "close_macos_dialog", kOwner);
}

}  // namespace vv::commands
