#include "desktop/desktop_records.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::desktop {

// clang-format off
VV_JSON_SCHEMA(BackendAvailability, "BackendAvailability",
    json::field("backend", &BackendAvailability::backend),
    json::field("available", &BackendAvailability::available),
    json::field("description", &BackendAvailability::description))

VV_JSON_SCHEMA(RemediationAction, "RemediationAction",
    json::field("kind", &RemediationAction::kind),
    json::field("command", &RemediationAction::command),
    json::field("url", &RemediationAction::url))

VV_JSON_SCHEMA(DependencyCheck, "DependencyCheck",
    json::field("key", &DependencyCheck::key),
    json::field("name", &DependencyCheck::name),
    json::field("feature", &DependencyCheck::feature),
    json::field("available", &DependencyCheck::available),
    json::field("required", &DependencyCheck::required),
    json::field("status", &DependencyCheck::status),
    json::field("details", &DependencyCheck::details),
    json::field("hint", &DependencyCheck::hint),
    json::field("remediation", &DependencyCheck::remediation),
    json::field("action", &DependencyCheck::action))

VV_JSON_SCHEMA(NativeMenuItem, "NativeMenuItem",
    json::field("id", &NativeMenuItem::id),
    json::field("label", &NativeMenuItem::label),
    json::field("disabled", &NativeMenuItem::disabled),
    json::field("selected", &NativeMenuItem::selected),
    json::field("separator", &NativeMenuItem::separator))

VV_JSON_SCHEMA(NativeDropdownItem, "NativeDropdownItem",
    json::field("id", &NativeDropdownItem::id),
    json::field("label", &NativeDropdownItem::label),
    json::field("selected", &NativeDropdownItem::selected),
    json::field("action", &NativeDropdownItem::action),
    json::field("disabled", &NativeDropdownItem::disabled))

VV_JSON_SCHEMA(NativeInfoItem, "NativeInfoItem",
    json::field("label", &NativeInfoItem::label),
    json::field("value", &NativeInfoItem::value))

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
// clang-format on

}  // namespace vv::desktop
