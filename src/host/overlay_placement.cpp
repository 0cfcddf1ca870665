/*
 * Computes where the overlay window sits. Its size is read from the window registry and rounded to
 * whole pixels. A position is clamped into a work area, or with none only kept non-negative. The
 * AppHandle forms feed the pure forms the current size and work area.
 */
#include "host/overlay_placement.hpp"

#include <algorithm>
#include <cmath>

#include "config/app_config.hpp"
#include "host/app_handle.hpp"

namespace vv::host {

std::optional<WorkArea> primary_work_area(AppHandle&) {
  return std::nullopt;
}

OverlaySize overlay_window_size(AppHandle& app) {
  auto overlay = app.windows().get(config::kOverlayWindow);
  if (!overlay) return {};
  return {static_cast<std::int32_t>(std::lround(overlay->width)),
          static_cast<std::int32_t>(std::lround(overlay->height))};
}

Point clamp_overlay_position(OverlaySize size, const std::optional<WorkArea>& area, std::int32_t x,
                             std::int32_t y) {
  if (!area) return {std::max(x, 0), std::max(y, 0)};
  // Computed in 64 bits so the subtraction cannot overflow. For example, right 1920 minus width
  // 280 gives 1640, and an overlay wider than the area is pinned to its left edge.
  const std::int64_t max_x =
      std::max<std::int64_t>(std::int64_t{area->right} - size.width, area->left);
  const std::int64_t max_y =
      std::max<std::int64_t>(std::int64_t{area->bottom} - size.height, area->top);
  const auto cx = std::max<std::int64_t>(std::min<std::int64_t>(x, max_x), area->left);
  const auto cy = std::max<std::int64_t>(std::min<std::int64_t>(y, max_y), area->top);
  return {static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)};
}

Point default_overlay_position(OverlaySize size, const std::optional<WorkArea>& area) {
  if (!area) return {100, 100};
  // With a 1920 by 1080 area and a 280 by 56 overlay this gives (1624, 1008).
  const std::int64_t x = std::int64_t{area->right} - size.width - kOverlayMargin;
  const std::int64_t y = std::int64_t{area->bottom} - size.height - kOverlayMargin;
  return {static_cast<std::int32_t>(std::max<std::int64_t>(x, area->left)),
          static_cast<std::int32_t>(std::max<std::int64_t>(y, area->top))};
}

Point clamp_overlay_position(AppHandle& app, std::int32_t x, std::int32_t y) {
  return clamp_overlay_position(overlay_window_size(app), primary_work_area(app), x, y);
}

Point default_overlay_position(AppHandle& app) {
  return default_overlay_position(overlay_window_size(app), primary_work_area(app));
}

}  // namespace vv::host
