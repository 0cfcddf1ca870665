// Set-up of the primary IM channel (WeChat or WeCom): checks the settings, has the gateway
// connect the enabled channels and, for WeCom, probes the WeCom command-line tool for the
// enterprise tools it makes available. Writes no settings.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "tools/tools_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::host {
class AppHandle;
}
namespace vv::state {
struct AppState;
}

namespace vv::tools {

struct PrimaryChannelStatus {
  std::string channel;
  std::string state;
  std::vector<std::string> capabilities;
  std::optional<std::string> nextAction;
  std::optional<std::string> diagnostic;
};
VV_JSON_RECORD(PrimaryChannelStatus);

[[nodiscard]] async::Task<std::expected<PrimaryChannelStatus, ToolsError>>
initialize_primary_channel(std::shared_ptr<state::AppState> state, host::AppHandle& app,
                           std::string channel);

}  // namespace vv::tools
