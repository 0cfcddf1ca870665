#include "commands/platform/mobile_bridge_panel.hpp"

#include "util/json/record.hpp"

namespace vv::commands {

VV_JSON_SCHEMA(MobileBridgePhone, "MobileBridgePhone",
               json::field("desktopDeviceId", &MobileBridgePhone::desktop_device_id),
               json::field("mobileDeviceId", &MobileBridgePhone::mobile_device_id),
               json::field("mobileName", &MobileBridgePhone::mobile_name))

VV_JSON_SCHEMA(MobileBridgePanelState, "MobileBridgePanelState",
               json::field("pairingUri", &MobileBridgePanelState::pairing_uri),
               json::field("status", &MobileBridgePanelState::status),
               json::field("error", &MobileBridgePanelState::error),
               json::field("busy", &MobileBridgePanelState::busy),
               json::field("linked", &MobileBridgePanelState::linked),
               json::field("phones", &MobileBridgePanelState::phones))

namespace {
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
