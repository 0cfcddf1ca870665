// The tray menu and the window handling that keep the program alive in the notification
// area: closing "main" only hides it, the tray's items bring it back or quit.
//
// The handlers run on the shell's event loop (any thread in tests); none waits or reports an
// error: a missing window is skipped and refused requests are ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"

namespace vv::app {

inline constexpr std::string_view kTrayShowItem = "tray_show";
inline constexpr std::string_view kTrayQuitItem = "tray_quit";

// One enabled menu item without an accelerator.
[[nodiscard]] std::expected<host::TrayMenuItem, std::string> tray_menu_item(host::AppHandle& app,
                                                                            std::string_view id,
                                                                            std::string_view text);

// The setup hook's tray step: the two items on the icon "main" and its tooltip "Velmora Vido".
// Without that icon nothing happens.
void install_tray_menu(host::AppHandle& app);

// "tray_show": show and focus "main" (no unminimise), then hide "overlay"; "tray_quit": the
// ordered shutdown; any other id: nothing.
void on_tray_menu_event(host::AppHandle& app, const std::string& item_id);

// A close request of "main" is prevented and the window hidden (true: handled); every other
// event of every window is left to the shell (false).
bool on_main_window_event(host::Windows& windows, const std::string& label,
                          host::WindowEvent event);

// Registers both handlers on the application (the run entry does this once).
void install_window_and_menu_handlers(host::AppHandle& app);

}  // namespace vv::app
