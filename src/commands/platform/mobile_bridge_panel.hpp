// The native phone panel: the state the front end hands it and the one operation that would
// show or update it. The panel exists only on macOS, so here the operation always answers
// with an error after the arguments have been read. Pure functions: any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::commands {

// One paired phone as the panel lists it.
struct MobileBridgePhone {
  std::string desktop_device_id;
  std::string mobile_device_id;
  std::string mobile_name;
};
VV_JSON_RECORD(MobileBridgePhone);

// Argument `state` of the panel commands; every key is required.
struct MobileBridgePanelState {
  std::string pairing_uri;
  std::string status;
  std::string error;
  bool busy = false;
  bool linked = false;
  std::vector<MobileBridgePhone> phones;
};
VV_JSON_RECORD(MobileBridgePanelState);

// "手机管理仅限主窗口" outside "main" or for a panel id over 128 bytes, otherwise "Native
// mobile bridge panel is only available on macOS". Nothing is shown, stored or emitted.
std::expected<void, std::string> native_mobile_bridge_panel(const std::string& window,
                                                            const std::string& panel_id,
                                                            const MobileBridgePanelState& state,
                                                            bool show);

}  // namespace vv::commands
