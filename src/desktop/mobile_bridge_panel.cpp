/*
 * Both panel commands share one check that refuses a window other than "main" or an over-long
 * panel id, and otherwise refuses because the panel is not available here; the panel state is
 * never read.
 */
#include "desktop/mobile_bridge_panel.hpp"

namespace vv::desktop {

namespace {

constexpr std::size_t kMaxPanelIdBytes = 128;

// Showing and updating answer alike: the panel is macOS's own.
[[nodiscard]] std::expected<void, DesktopError> native_panel(const std::string& window,
                                                             const std::string& panel_id) {
  // An id of exactly 128 bytes passes the length check; one of 129 bytes answers kMainWindowOnly,
  // just like a wrong window.
  if (window != "main" || panel_id.size() > kMaxPanelIdBytes) {
    return std::unexpected(DesktopError(DesktopErrorCode::kMainWindowOnly));
  }
  return std::unexpected(DesktopError(DesktopErrorCode::kMacOsPanelOnly));
}

}  // namespace

[[nodiscard]] std::expected<void, DesktopError> show_mobile_bridge_panel(
    const std::string& window, const std::string& panel_id, const MobileBridgePanelState&) {
  return native_panel(window, panel_id);
}

[[nodiscard]] std::expected<void, DesktopError> update_mobile_bridge_panel(
    const std::string& window, const std::string& panel_id, const MobileBridgePanelState&) {
  return native_panel(window, panel_id);
}

}  // namespace vv::desktop
