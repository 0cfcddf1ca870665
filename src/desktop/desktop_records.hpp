// Records of the platform commands: the isolation backend, the system dependency checks with
// their remediation actions, the items of the native panels and the phone panel's state.
//
// Plain values; the JSON forms are declared once in desktop_records.cpp. Writers append
// compact text in declared order, absent optionals as null, and cannot fail. Readers take a
// parsed value and return the reader's error; the panel records need every key and skip
// others. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::desktop {

// The isolation backend that agent work runs under.
struct BackendAvailability {
  std::string backend;
  bool available = false;
  std::string description;

  bool operator==(const BackendAvailability&) const = default;
};
VV_JSON_RECORD(BackendAvailability);

// An assisted action for a dependency: "open_url" (url), "open_settings" or
// "install_command" (command).
struct RemediationAction {
  std::string kind;
  std::optional<std::string> command;
  std::optional<std::string> url;

  bool operator==(const RemediationAction&) const = default;
};
VV_JSON_RECORD(RemediationAction);

// The result of checking one system dependency.
struct DependencyCheck {
  std::string key;
  std::string name;
  std::string feature;
  bool available = false;
  bool required = false;
  std::string status;
  std::optional<std::string> details;
  std::string hint;
  std::optional<std::string> remediation;
  std::optional<RemediationAction> action;

  bool operator==(const DependencyCheck&) const = default;
};
VV_JSON_RECORD(DependencyCheck);

// Items of the native panels; every key is required.
struct NativeMenuItem {
  std::string id;
  std::string label;
  bool disabled = false;
  bool selected = false;
  bool separator = false;

  bool operator==(const NativeMenuItem&) const = default;
};
VV_JSON_RECORD(NativeMenuItem);

struct NativeDropdownItem {
  std::string id;
  std::string label;
  bool selected = false;
  bool action = false;
  bool disabled = false;

  bool operator==(const NativeDropdownItem&) const = default;
};
VV_JSON_RECORD(NativeDropdownItem);

struct NativeInfoItem {
  std::string label;
  std::string value;

  bool operator==(const NativeInfoItem&) const = default;
};
VV_JSON_RECORD(NativeInfoItem);

// One paired phone shown in the phone panel.
struct MobileBridgePhone {
  std::string desktop_device_id;
  std::string mobile_device_id;
  std::string mobile_name;

  bool operator==(const MobileBridgePhone&) const = default;
};
VV_JSON_RECORD(MobileBridgePhone);

// The state the front end gives the native phone panel.
struct MobileBridgePanelState {
  std::string pairing_uri;
  std::string status;
  std::string error;
  bool busy = false;
  bool linked = false;
  std::vector<MobileBridgePhone> phones;

  bool operator==(const MobileBridgePanelState&) const = default;
};
VV_JSON_RECORD(MobileBridgePanelState);

}  // namespace vv::desktop
