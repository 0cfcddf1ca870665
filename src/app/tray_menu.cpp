/*
 * Builds the tray icon's menu and routes its clicks and the main window's close request, so
 * closing the main window only hides it while the tray can bring it back or quit.
 * install_tray_menu fills an icon that must already exist. install_window_and_menu_handlers
 * registers the two event functions as callbacks that capture the AppHandle by reference, so the
 * handle must outlive those registrations.
 */
#include "app/tray_menu.hpp"

#include "app/bootstrap.hpp"
#include "config/app_config.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace {
constexpr std::string_view kTrayIcon = "main";
}

std::expected<host::TrayMenuItem, std::string> tray_menu_item(host::AppHandle&, std::string_view id,
                                                              std::string_view text) {
  // The headless tray builds items as plain records; nothing can refuse one.
  return host::TrayMenuItem{std::string(id), std::string(text)};
}

void install_tray_menu(host::AppHandle& app) {
  auto& tray = app.tray();
  // Without the icon, neither the menu nor the tooltip is set.
  if (!tray.get(kTrayIcon)) return;
  auto show = tray_menu_item(app, kTrayShowItem, "显示主界面");
  auto quit = tray_menu_item(app, kTrayQuitItem, "退出 Velmora Vido");
  // Both items are needed; a menu with only one of them is never installed.
  if (show && quit) {
    if (!tray.set_menu(kTrayIcon, {*show, *quit})) {
      log::warn(kBootstrapTarget, "Tray set_menu: the tray icon is gone");
    }
  }
  (void)tray.set_tooltip(kTrayIcon, "Velmora Vido");
}

void on_tray_menu_event(host::AppHandle& app, const std::string& item_id) {
  if (item_id == kTrayShowItem) {
    auto& windows = app.windows();
    if (windows.get(config::kMainWindow)) {
      (void)windows.show(config::kMainWindow);
      (void)windows.set_focus(config::kMainWindow);
    }
    // Each window is looked up first, so a missing one is skipped.
    if (windows.get("overlay")) (void)windows.hide("overlay");
  } else if (item_id == kTrayQuitItem) {
    app.request_shutdown();
  }
}

bool on_main_window_event(host::Windows& windows, const std::string& label,
                          host::WindowEvent event) {
  if (label != config::kMainWindow || event != host::WindowEvent::kCloseRequested) return false;
  (void)windows.hide(label);
  return true;
}

void install_window_and_menu_handlers(host::AppHandle& app) {
  app.tray().on_menu_event([&app](const std::string& id) { on_tray_menu_event(app, id); });
  app.windows().on_window_event([&app](const std::string& label, host::WindowEvent event) {
    return on_main_window_event(app.windows(), label, event);
  });
}

}  // namespace vv::app
