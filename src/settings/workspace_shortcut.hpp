// The desktop shortcut to the workspace: an Internet shortcut file "Ondrelle工作空间.url"
// (INI text, CR LF line ends) in the desktop folder, pointing at the workspace folder with a
// file:/// URL. The workspace folder is created first when it is missing. Blocking file work;
// any thread. Two concurrent calls write the same file; the last one wins.
#pragma once

#include <expected>
#include <string>

namespace vv::settings {

inline constexpr std::string_view kWorkspaceShortcutName = "Ondrelle工作空间.url";

// Fails with the operating system's text, or "无法定位桌面目录" without a desktop folder.
[[nodiscard]] std::expected<void, std::string> create_workspace_shortcut(
    const std::string& workspace);

}  // namespace vv::settings
