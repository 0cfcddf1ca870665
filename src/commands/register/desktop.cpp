// Front-end commands of the platform, diagnostics and updates subsystem (bodies in
// src/desktop).
#include "commands/register/registrations.hpp"
#include "desktop/desktop_records.hpp"
#include "desktop/diagnostics_export.hpp"
#include "desktop/environment_bootstrap.hpp"
#include "desktop/interactive_requests.hpp"
#include "desktop/mobile_bridge_panel.hpp"
#include "desktop/native_panels.hpp"
#include "desktop/offline_repair.hpp"
#include "desktop/open_target.hpp"
#include "desktop/runtime_checks.hpp"
#include "desktop/runtime_diagnostics.hpp"
#include "desktop/system_dependencies.hpp"
#include "desktop/window_commands.hpp"
#include "updater/update_check.hpp"
#include "updater/update_feed.hpp"
#include "updater/update_install.hpp"
#include "updater/update_records.hpp"

namespace vv::commands {

using desktop::NativeDropdownItem;
using desktop::NativeInfoItem;
using desktop::NativeMenuItem;
using Code = desktop::DesktopErrorCode;
using Str = std::string;
using OptStr = std::optional<std::string>;
using Items = std::vector<NativeDropdownItem>;

// Adds the platform rows. The first rows are async, and from show_macos_mobile_bridge on, every
// row is registered kSync.
void register_desktop_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kPlatform;
  // The three update rows share the calling window and the UpdateService state ahead of their
  // keys.
  r.add(kAsync, "update_check", kOwner, updater::update_check, calling_window(),
        state<updater::UpdateService>("service"), arg<bool>("manual"));
  r.add(kAsync, "update_install", kOwner, updater::update_install, calling_window(),
        state<updater::UpdateService>("service"),
        arg<std::optional<updater::UpdateAppearance>>("appearance"));
  // channel must be one of kUpdateChannels; the reference example uses "stable".
  r.add(kAsync, "update_set_channel", kOwner, updater::update_set_channel, calling_window(),
        state<updater::UpdateService>("service"),
        arg<std::string>("channel").one_of(updater::kUpdateChannels));
  // Takes nothing: no state, no handle and no keys.
  r.add(kAsync, "get_vm_status", kOwner, desktop::get_vm_status);
  r.add(kAsync, "get_runtime_capabilities", kOwner, desktop::get_runtime_capabilities,
        state<state::AppState>("state"));
  r.add(kAsync, "check_runtimes", kOwner, desktop::check_runtimes, app_handle(),
        state<state::AppState>("state"));
  r.add(kAsync, "check_environment_bootstrap", kOwner, desktop::check_environment_bootstrap,
        app_handle(), state<state::AppState>("state"));
  // offlineOnly may be left out.
  r.add(kAsync, "run_environment_bootstrap", kOwner, desktop::run_environment_bootstrap,
        app_handle(), state<state::AppState>("state"), arg<std::optional<bool>>("offlineOnly"));
  r.add(kAsync, "check_runtime_diagnostics", kOwner, desktop::check_runtime_diagnostics,
        app_handle(), state<state::AppState>("state"));
  r.add(kAsync, "export_runtime_diagnostics", kOwner, desktop::export_runtime_diagnostics,
        app_handle(), state<state::AppState>("state"));
  r.add(kAsync, "install_environment_bootstrap_item", kOwner,
        desktop::install_environment_bootstrap_item, app_handle(), state<state::AppState>("state"),
        arg<Str>("key"));
  r.add(kAsync, "check_system_dependencies", kOwner, desktop::check_system_dependencies,
        app_handle(), state<state::AppState>("state"));
  // Like get_vm_status, this row has no sources.
  r.add(kAsync, "check_privilege_elevation", kOwner, desktop::check_privilege_elevation);
  // Reads both the app handle and the calling window, but no app state.
  r.add(kAsync, "run_system_dependency_action", kOwner, desktop::run_system_dependency_action,
        app_handle(), calling_window(), arg<Str>("key"));
  r.add(kAsync, "set_runtime_path", kOwner, desktop::set_runtime_path, app_handle(),
        state<state::AppState>("state"), arg<Str>("runtimeKey"), arg<Str>("exePath"));
  // values is raw JSON, shown as any in the reference.
  r.add(kAsync, "respond_interactive_ui", kOwner, desktop::respond_interactive_ui,
        state<state::AppState>("state"), arg<std::string>("requestId"),
        arg<nlohmann::json>("values"));
  r.add(kAsync, "enter_minimal_mode", kOwner, desktop::enter_minimal_mode, app_handle(),
        state<state::AppState>("state"));
  r.add(kAsync, "exit_minimal_mode", kOwner, desktop::exit_minimal_mode, app_handle());
  // set_overlay_position goes through the app handle and save_overlay_position through the app
  // state; both take signed 32-bit x and y.
  r.add(kAsync, "set_overlay_position", kOwner, desktop::set_overlay_position, app_handle(),
        arg<std::int32_t>("x"), arg<std::int32_t>("y"));
  r.add(kAsync, "save_overlay_position", kOwner, desktop::save_overlay_position,
        state<state::AppState>("state"), arg<std::int32_t>("x"), arg<std::int32_t>("y"));
  r.add(kAsync, "set_app_theme", kOwner, desktop::set_app_theme, app_handle(),
        arg<std::string>("theme"));
  r.add(kAsync, "set_window_theme_border", kOwner, desktop::set_window_theme_border, app_handle(),
        arg<std::string>("theme"));
  // Show and update take the same two keys, panelId and a MobileBridgePanelState record, and get
  // the calling window first.
  r.add(kSync, "show_macos_mobile_bridge", kOwner, desktop::show_mobile_bridge_panel,
        calling_window(), arg<std::string>("panelId"),
        arg<desktop::MobileBridgePanelState>("state"));
  r.add(kSync, "update_macos_mobile_bridge", kOwner, desktop::update_mobile_bridge_panel,
        calling_window(), arg<std::string>("panelId"),
        arg<desktop::MobileBridgePanelState>("state"));
  // The template arguments of ignore_native_panel repeat the types of the keys that follow, in
  // order; an empty list matches a row with no keys.
  r.add(kSync, "close_macos_update", kOwner, desktop::ignore_native_panel<>);
  // The close rows for the mobile bridge, dropdown, annotation, info and dialog each take just
  // their id text.
  r.add(kSync, "close_macos_mobile_bridge", kOwner, desktop::ignore_native_panel<Str>,
        arg<Str>("panelId"));
  // open_path sits among the panel rows but has its own handler and reads the app handle, the
  // calling window and a path.
  r.add(kSync, "open_path", kOwner, desktop::open_path, app_handle(), calling_window(),
        arg<Str>("path"));
  // width is a double and dark a bool, matching ignore_native_panel<double, bool>.
  r.add(kSync, "set_macos_shell_state", kOwner, desktop::ignore_native_panel<double, bool>,
        arg<double>("width"), arg<bool>("dark"));
  // refuse_native_panel takes a DesktopErrorCode first, here kMacOsDropdownOnly, then the eleven
  // key types in key order from menuId to showSearch. Each show row pairs its own code with its
  // panel kind.
  r.add(kSync, "show_macos_dropdown", kOwner,
        desktop::refuse_native_panel<Code::kMacOsDropdownOnly, Str, Items, double, double, double,
                                     double, Str, OptStr, OptStr, bool, std::optional<bool>>,
        arg<Str>("menuId"), arg<Items>("items"), arg<double>("x"), arg<double>("y"),
        arg<double>("width"), arg<double>("height"), arg<Str>("placement"),
        arg<OptStr>("searchPlaceholder"), arg<OptStr>("emptyLabel"), arg<bool>("closeOnSelect"),
        arg<std::optional<bool>>("showSearch"));
  r.add(kSync, "close_macos_dropdown", kOwner, desktop::ignore_native_panel<Str>,
        arg<Str>("menuId"));
  // Takes menuId and items, with the same Items type as the show row.
  r.add(kSync, "update_macos_dropdown", kOwner, desktop::ignore_native_panel<Str, Items>,
        arg<Str>("menuId"), arg<Items>("items"));
  // Four types for four keys: menuId, items, x and y.
  r.add(kSync, "show_macos_menu", kOwner,
        desktop::refuse_native_panel<Code::kMacOsMenuOnly, Str, std::vector<NativeMenuItem>, double,
                                     double>,
        arg<Str>("menuId"), arg<std::vector<NativeMenuItem>>("items"), arg<double>("x"),
        arg<double>("y"));
  // Seven key types after kMacOsAnnotationOnly: five texts, then x and y.
  r.add(kSync, "show_macos_annotation", kOwner,
        desktop::refuse_native_panel<Code::kMacOsAnnotationOnly, Str, Str, Str, Str, Str, double,
                                     double>,
        arg<Str>("annotationId"), arg<Str>("title"), arg<Str>("comment"), arg<Str>("stageLabel"),
        arg<Str>("cancelLabel"), arg<double>("x"), arg<double>("y"));
  r.add(kSync, "close_macos_annotation", kOwner, desktop::ignore_native_panel<Str>,
        arg<Str>("annotationId"));
  // Eight key types after kMacOsInfoOnly, with items being a list of NativeInfoItem records.
  r.add(kSync, "show_macos_info", kOwner,
        desktop::refuse_native_panel<Code::kMacOsInfoOnly, Str, Str, Str,
                                     std::vector<NativeInfoItem>, double, double, double, double>,
        arg<Str>("infoId"), arg<Str>("title"), arg<Str>("emptyLabel"),
        arg<std::vector<NativeInfoItem>>("items"), arg<double>("x"), arg<double>("y"),
        arg<double>("width"), arg<double>("height"));
  r.add(kSync, "close_macos_info", kOwner, desktop::ignore_native_panel<Str>, arg<Str>("infoId"));
  // Twelve key types after kMacOsDialogOnly. danger, alert and prompt are required bools, and only
  // placeholder, extraLabel and detail may be left out.
  r.add(kSync, "show_macos_dialog", kOwner,
        desktop::refuse_native_panel<Code::kMacOsDialogOnly, Str, Str, Str, Str, Str, bool, bool,
                                     bool, Str, OptStr, OptStr, OptStr>,
        arg<Str>("dialogId"), arg<Str>("title"), arg<Str>("message"), arg<Str>("confirmLabel"),
        arg<Str>("cancelLabel"), arg<bool>("danger"), arg<bool>("alert"), arg<bool>("prompt"),
        arg<Str>("value"), arg<OptStr>("placeholder"), arg<OptStr>("extraLabel"),
        arg<OptStr>("detail"));
  r.add(kSync, "close_macos_dialog", kOwner, desktop::ignore_native_panel<Str>,
        arg<Str>("dialogId"));
}

}  // namespace vv::commands
