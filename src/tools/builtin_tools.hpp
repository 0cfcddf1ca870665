// The fixed catalogue of the agent's built-in tools, and the command that starts one
// heartbeat patrol at once.
//
// The catalogue carries no on/off state: the user's switches live in the settings map
// `builtin_tool_enabled`.
#pragma once

#include <expected>
#include <memory>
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

struct BuiltinToolEntry {
  std::string name;
  std::string description;
  std::string icon;
  bool windows_only = false;
};
VV_JSON_RECORD(BuiltinToolEntry);

std::vector<BuiltinToolEntry> builtin_tool_catalogue();

[[nodiscard]] async::Task<std::expected<std::vector<BuiltinToolEntry>, ToolsError>>
list_builtin_tools(std::shared_ptr<state::AppState> state);

// Starts the coordinator's heartbeat as a detached task and answers at once; fails with
// "Heartbeat is not enabled in settings" when the setting is off.
[[nodiscard]] async::Task<std::expected<void, ToolsError>> trigger_heartbeat(
    std::shared_ptr<state::AppState> state, host::AppHandle& app);

}  // namespace vv::tools
