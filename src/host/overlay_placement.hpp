// Where the overlay window goes: its size, its default corner and the clamping of a wanted
// position into the primary display's work area. Used by minimal mode and by the IM gateways'
// unattended mode.
//
// The headless shell has no display, so the work area cannot be read here
// (`primary_work_area` answers nothing) and the rules take their "no work area" branch: a
// position is only kept non-negative and the default corner is (100, 100). The pure forms
// take the work area as an argument. Positions and sizes are pixels (the headless shell's
// scale is 1). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace vv::host {

class AppHandle;

struct WorkArea {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct OverlaySize {
  std::int32_t width = 280;
  std::int32_t height = 56;
};

using Point = std::pair<std::int32_t, std::int32_t>;

inline constexpr std::int32_t kOverlayMargin = 16;

// Nothing on this platform (see above).
std::optional<WorkArea> primary_work_area(AppHandle& app);

// The overlay window's outer size; 280 by 56 when it does not exist.
OverlaySize overlay_window_size(AppHandle& app);

Point clamp_overlay_position(OverlaySize size, const std::optional<WorkArea>& area, std::int32_t x,
                             std::int32_t y);
Point default_overlay_position(OverlaySize size, const std::optional<WorkArea>& area);

// The same rules on the running application's overlay and display.
Point clamp_overlay_position(AppHandle& app, std::int32_t x, std::int32_t y);
Point default_overlay_position(AppHandle& app);

}  // namespace vv::host
