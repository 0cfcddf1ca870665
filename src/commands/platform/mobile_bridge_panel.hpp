// The native phone panel: the state the front end hands it and the one operation that would
// show or update it. The panel exists only on macOS, so here the operation always answers
// with an error after the arguments have been read. Pure functions: any thread.
#pragma once

#include <expected>
#include <string>

#include "store/records/mobile_records.hpp"

namespace vv::commands {

using store::MobileBridgePanelState;

// "手机管理仅限主窗口" outside "main" or for a panel id over 128 bytes, otherwise "Native
// mobile bridge panel is only available on macOS". Nothing is shown, stored or emitted.
std::expected<void, std::string> native_mobile_bridge_panel(const std::string& window,
                                                            const std::string& panel_id,
                                                            const MobileBridgePanelState& state,
                                                            bool show);

}  // namespace vv::commands
