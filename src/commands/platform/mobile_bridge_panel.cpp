/*
 * Non-macOS body of the native phone panel command: a call from a window other than "main", or
 * with an oversized panel id, gets one error text, and any other call gets the other.
 */
#include "commands/platform/mobile_bridge_panel.hpp"

namespace vv::commands {

namespace {
// Byte limit on panel ids.
constexpr std::size_t kMaxPanelIdBytes = 128;
}

std::expected<void, std::string> native_mobile_bridge_panel(const std::string& window,
                                                            const std::string& panel_id,
                                                            const MobileBridgePanelState& /*state*/,
                                                            bool /*show*/) {
  if (window != "main" || panel_id.size() > kMaxPanelIdBytes) {
    return std::unexpected(std::string("手机管理仅限主窗口"));
  }
  return std::unexpected(std::string("Native mobile bridge panel is only available on macOS"));
}

}  // namespace vv::commands
