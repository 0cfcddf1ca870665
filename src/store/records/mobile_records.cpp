#include "store/records/mobile_records.hpp"

#include "util/json/record.hpp"

namespace vv::store {

// clang-format off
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

VV_JSON_SCHEMA(ShareRequest, "ShareRequest",
    json::field("path", &ShareRequest::path),
    json::field("displayName", &ShareRequest::display_name))
// clang-format on

}  // namespace vv::store
