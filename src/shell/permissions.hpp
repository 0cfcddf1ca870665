// Which of the shell's own plug-in commands each window may call.
//
// The access table is fixed data: the program's single capability (local pages in the windows
// "main" and "overlay") resolved into grants per command key "plugin:<plugin>|<command>".
// The program's own commands never pass through here. Immutable: callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::shell {

struct Grant {
  bool local = true;                          // local pages only (no remote URL patterns)
  std::vector<std::string> window_patterns;   // glob patterns over window labels
  std::vector<std::string> webview_patterns;  // none in this program
  std::optional<std::uint64_t> scope;         // index into the command scopes
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct AccessTable {
  std::map<std::string, std::vector<Grant>> allowed;
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;
};

const AccessTable& access_table();

// Admits a plug-in command from a window when a local grant matches the label and no denial
// does. The refusal text names the command and the window.
[[nodiscard]] std::expected<void, std::string> check_plugin_command(std::string_view key,
                                                                    std::string_view window_label,
                                                                    bool local_page = true);

}  // namespace vv::shell
