// The window, overlay and theme commands: minimal mode (main window hidden, overlay shown),
// moving and remembering the overlay, and the application theme.
//
// The windows are the headless shell's registry entries; a theme's title-bar and border
// colours have no window manager to go to here, so applying them finds the main window by
// its title and logs the change. Every body is a task on the application's runtime and
// answers null or its error. The settings lock is held by `save_overlay_position` across the
// save and by `enter_minimal_mode` while it computes the position, never across a window
// change.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "desktop/desktop_error.hpp"
#include "state/app_state.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::desktop {

// The title-bar and border colour (0x00BBGGRR) of a theme named exactly "gold" or "violet".
std::optional<std::uint32_t> theme_border_color(std::string_view theme);

// Colours the main window for a known theme; anything else does nothing. Never fails.
[[nodiscard]] async::Task<std::expected<void, DesktopError>> set_window_theme_border(
    host::AppHandle& app, std::string theme);

// Trims the theme, refuses anything but "gold" and "violet" (kUnsupportedTheme), emits
// "app_theme_changed" with it (an emit failure answers its text) and then colours the window.
[[nodiscard]] async::Task<std::expected<void, DesktopError>> set_app_theme(host::AppHandle& app,
                                                                           std::string theme);

// Remembers the overlay position in the settings and saves them; a failed save answers its
// text and leaves the values in memory.
[[nodiscard]] async::Task<std::expected<void, DesktopError>> save_overlay_position(
    std::shared_ptr<state::AppState> state, std::int32_t x, std::int32_t y);

// Moves the overlay as given, neither clamped nor remembered.
[[nodiscard]] async::Task<std::expected<void, DesktopError>> set_overlay_position(
    host::AppHandle& app, std::int32_t x, std::int32_t y);

// Places and shows the overlay on top, hides the main window.
[[nodiscard]] async::Task<std::expected<void, DesktopError>> enter_minimal_mode(
    host::AppHandle& app, std::shared_ptr<state::AppState> state);

// Hides the overlay (if any), restores, shows and focuses the main window.
[[nodiscard]] async::Task<std::expected<void, DesktopError>> exit_minimal_mode(
    host::AppHandle& app);

}  // namespace vv::desktop
