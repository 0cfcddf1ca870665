// The desktop shortcut to the workspace: an Internet shortcut file "Ondrelle工作空间.url"
// (INI text, CR LF line ends) in the desktop folder, pointing at the workspace folder with a
// file:/// URL. The workspace folder is created first when it is missing. Blocking file work;
// any thread. Two concurrent calls write the same file; the last one wins. Without a desktop
// folder (a server, a bare account) there is no shortcut and nothing to report.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vv::settings {

inline constexpr std::string_view kWorkspaceShortcutName = "Ondrelle工作空间.url";

enum class ShortcutOutcome : std::uint8_t {
  kWritten,
  kNoDesktop,  // no desktop folder: nothing to put a shortcut in, which is no fault
};

// Fails with the operating system's text.
[[nodiscard]] std::expected<ShortcutOutcome, std::string> create_workspace_shortcut(
    const std::string& workspace);

}  // namespace vv::settings
