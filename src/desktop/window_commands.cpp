/*
 * Implements the window, overlay and theme commands against the shell's window registry, which is
 * reached through the app handle. Theme commands check the name against the two-entry colour
 * table. set_app_theme also emits the theme event; both then look for a window carrying the themed
 * title and only log the change. The overlay is either moved exactly as given, or, for minimal
 * mode, placed from the saved settings, from the main window's geometry or from the host default,
 * through the host's overlay helpers. Window steps run in a fixed order and stop at the first
 * registry call that fails.
 */
#include "desktop/window_commands.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/app_config.hpp"
#include "host/app_handle.hpp"
#include "host/overlay_placement.hpp"
#include "settings/settings_file.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::desktop {
namespace {

constexpr std::string_view kLogTarget = "ondrelle_tormalind_lib::desktop::window";
constexpr std::string_view kThemedWindowTitle = "Velmora Vido";

// One row of the theme table: the exact theme name and its colour value, found by a linear scan in
// theme_border_color.
struct ThemeColor {
  std::string_view theme;
  std::uint32_t colorref;
};
constexpr std::array<ThemeColor, 2> kThemeColors{{{"gold", 0x004CA8C9}, {"violet", 0x00F76A7C}}};

using Result = std::expected<void, DesktopError>;
using host::clamp_overlay_position;
using host::default_overlay_position;
using host::kOverlayMargin;
using host::overlay_window_size;
using host::OverlaySize;
using host::Point;

// The kFailed error used when a registry call fails on a window that was found moments earlier;
// the text names the label.
std::unexpected<DesktopError> window_gone(std::string_view label) {
  return std::unexpected(
      DesktopError(DesktopErrorCode::kFailed, "window not found: " + std::string(label)));
}

// Unknown themes return before any window is looked at. Known themes stop at the first registry
// entry whose title matches. When no entry matches, nothing is logged.
void apply_theme_border(host::AppHandle& app, std::string_view theme) {
  if (!theme_border_color(theme)) return;
  for (const auto& label : app.windows().labels()) {
    auto w = app.windows().get(label);
    if (w && w->title == kThemedWindowTitle) {
      // The colour has no caption or border to go to on this platform.
      log::info(kLogTarget, "Set window theme border: " + std::string(theme));
      return;
    }
  }
}

}  // namespace

// Exact, case-sensitive match; set_app_theme trims user text before calling this.
std::optional<std::uint32_t> theme_border_color(std::string_view theme) {
  for (const auto& t : kThemeColors) {
    if (t.theme == theme) return t.colorref;
  }
  return std::nullopt;
}

async::Task<Result> set_window_theme_border(host::AppHandle& app, std::string theme) {
  apply_theme_border(app, theme);
  co_return Result{};
}

async::Task<Result> set_app_theme(host::AppHandle& app, std::string theme) {
  // Trimming comes before validation, so " gold " is accepted and the event carries "gold".
  const std::string trimmed(utf8::trim_white_space(theme));
  if (!theme_border_color(trimmed)) {
    co_return std::unexpected(DesktopError(DesktopErrorCode::kUnsupportedTheme, trimmed));
  }
  // The event is emitted before the border step; a failed emit returns early, and the border is
  // left as it was.
  if (auto sent = app.events().emit("app_theme_changed", nlohmann::json(trimmed)); !sent) {
    co_return std::unexpected(DesktopError(DesktopErrorCode::kFailed, sent.error()));
  }
  apply_theme_border(app, trimmed);
  co_return Result{};
}

async::Task<Result> save_overlay_position(std::shared_ptr<state::AppState> state, std::int32_t x,
                                          std::int32_t y) {
  // The guard lives until the coroutine ends, so the settings stay locked through the file save.
  auto settings = co_await state->settings->lock();
  settings->overlay_x = x;
  settings->overlay_y = y;
  if (auto saved = settings::save_settings_file(*settings, settings::SaveReason::kUserRequest);
      !saved) {
    co_return std::unexpected(DesktopError(DesktopErrorCode::kFailed, saved.error().text()));
  }
  co_return Result{};
}

async::Task<Result> set_overlay_position(host::AppHandle& app, std::int32_t x, std::int32_t y) {
  // A missing overlay has its own error code; a later set_position failure is reported through
  // window_gone.
  if (!app.windows().get(config::kOverlayWindow)) {
    co_return std::unexpected(DesktopError(DesktopErrorCode::kOverlayWindowNotFound));
  }
  if (!app.windows().set_position(config::kOverlayWindow, x, y)) {
    co_return window_gone(config::kOverlayWindow);
  }
  co_return Result{};
}

async::Task<Result> enter_minimal_mode(host::AppHandle& app,
                                       std::shared_ptr<state::AppState> state) {
  auto& windows = app.windows();
  const auto main = windows.get(config::kMainWindow);
  if (!main) co_return std::unexpected(DesktopError(DesktopErrorCode::kMainWindowNotFound));
  const auto overlay = windows.get(config::kOverlayWindow);
  if (!overlay) co_return std::unexpected(DesktopError(DesktopErrorCode::kOverlayWindowNotFound));

  // A default-constructed OverlaySize is the wanted size; if the resize fails, placement still
  // goes ahead.
  const OverlaySize wanted{};
  if (overlay->width != wanted.width || overlay->height != wanted.height) {
    (void)windows.set_size(config::kOverlayWindow, wanted.width, wanted.height);  // best effort
  }

  Point at;
  {
    // The lock is scoped to this block, so it is released before any window is moved, hidden or
    // shown.
    auto settings = co_await state->settings->lock();
    // Both saved coordinates must be present; if only one is set, the overlay is centred on the
    // main window instead.
    if (settings->overlay_x && settings->overlay_y) {
      at = clamp_overlay_position(app, *settings->overlay_x, *settings->overlay_y);
    } else if (auto now = windows.get(config::kMainWindow)) {
      const auto size = overlay_window_size(app);
      const auto mx = static_cast<std::int64_t>(std::lround(now->x));
      const auto my = static_cast<std::int64_t>(std::lround(now->y));
      const auto mw = static_cast<std::int64_t>(std::lround(now->width));
      const auto mh = static_cast<std::int64_t>(std::lround(now->height));
      // Centres the overlay under the main window and puts its bottom kOverlayMargin above the
      // main window's bottom. Example: main x 100, width 800, overlay width 200 gives x = 100 +
      // 400 - 100 = 400.
      const std::int64_t x = mx + mw / 2 - size.width / 2;
      const std::int64_t y = my + mh - size.height - kOverlayMargin;
      // The sum is done in 64 bits and then clamped into 0..INT32_MAX, so a main window above or
      // left of the origin gives 0 rather than a negative value.
      auto fit = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, INT32_MAX));
      };
      at = clamp_overlay_position(app, fit(x), fit(y));
    } else {
      at = default_overlay_position(app);
    }
  }

  // The overlay is moved, the main window hidden, the overlay shown and then pinned on top. A
  // failure stops the sequence, and earlier steps stay applied.
  if (!windows.set_position(config::kOverlayWindow, at.first, at.second)) {
    co_return window_gone(config::kOverlayWindow);
  }
  if (!windows.hide(config::kMainWindow)) co_return window_gone(config::kMainWindow);
  if (!windows.show(config::kOverlayWindow)) co_return window_gone(config::kOverlayWindow);
  if (!windows.set_always_on_top(config::kOverlayWindow, true)) {
    co_return window_gone(config::kOverlayWindow);
  }
  log::info(kLogTarget, "Entered minimal mode at (" + std::to_string(at.first) + ", " +
                            std::to_string(at.second) + ")");
  co_return Result{};
}

async::Task<Result> exit_minimal_mode(host::AppHandle& app) {
  auto& windows = app.windows();
  const auto main = windows.get(config::kMainWindow);
  if (!main) co_return std::unexpected(DesktopError(DesktopErrorCode::kMainWindowNotFound));
  (void)windows.hide(config::kOverlayWindow);  // best effort; the overlay may not exist
  // A minimized main window is restored before it is shown and focused; the result of unminimize
  // is ignored.
  if (main->minimized) (void)windows.unminimize(config::kMainWindow);
  if (!windows.show(config::kMainWindow)) co_return window_gone(config::kMainWindow);
  if (!windows.set_focus(config::kMainWindow)) co_return window_gone(config::kMainWindow);
  log::info(kLogTarget, "Exited minimal mode");
  co_return Result{};
}

}  // namespace vv::desktop
