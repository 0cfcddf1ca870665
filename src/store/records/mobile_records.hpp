// Records of the phone features: the phone panel state that the front end hands to the
// native panel, with its paired phones, and the file-share request that the agent's
// share tool leaves for the phone.
//
// Read-only records; their JSON forms are declared once in mobile_records.cpp. Readers
// return the reader's error. Any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/json/error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::store {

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

// A request to share a local file with the phone.
struct ShareRequest {
  std::string path;
  std::string display_name;

  bool operator==(const ShareRequest&) const = default;
};
VV_JSON_RECORD(ShareRequest);

}  // namespace vv::store
