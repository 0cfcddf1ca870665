// The native phone panel: the state the front end hands it and the one operation that would
// show or update it. The panel exists only on macOS, so here the operation always answers
// with an error after the arguments have been read. Pure functions: any thread.
#pragma once

#include <expected>
#include <string>

#include "desktop/desktop_error.hpp"
#include "desktop/desktop_records.hpp"

namespace vv::desktop {

// Bodies of `show_macos_mobile_bridge` and `update_macos_mobile_bridge`: kMainWindowOnly
// outside "main" or for a panel id over 128 bytes, otherwise kMacOsPanelOnly. Nothing is
// shown, stored or emitted.
[[nodiscard]] std::expected<void, DesktopError> show_mobile_bridge_panel(
    const std::string& window, const std::string& panel_id, const MobileBridgePanelState& state);
[[nodiscard]] std::expected<void, DesktopError> update_mobile_bridge_panel(
    const std::string& window, const std::string& panel_id, const MobileBridgePanelState& state);

}  // namespace vv::desktop
