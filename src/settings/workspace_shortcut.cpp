#include "settings/workspace_shortcut.hpp"

#include <filesystem>

#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::settings {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::expected<ShortcutOutcome, std::string> create_workspace_shortcut(
    const std::string& workspace) {
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  auto desktop = platform::desktop_dir();
  // Checked after the folder is created, so a missing desktop still leaves the workspace in place.
  if (!desktop) return ShortcutOutcome::kNoDesktop;

  fs::path canonical = fs::canonical(fs::absolute(workspace, ec), ec);
  // When the path cannot be canonicalized, the workspace string is used as given.
  std::string target = ec ? workspace : utf8::to_valid(canonical.native());
  // A Linux path already starts with "/": the URL gets exactly three slashes before it.
  while (target.starts_with('/')) target.erase(0, 1);
  target = util::replace_all(target, " ", "%20");

  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable executable link, the IconFile entry stays empty.
  const std::string icon = ec ? std::string() : utf8::to_valid(exe.native());

  const std::string text = "[InternetShortcut]\r\nURL=file:///" + target + "\r\nIconFile=" + icon +
                           "\r\nIconIndex=0\r\n";
  const fs::path shortcut = *desktop / fs::path(std::string(kWorkspaceShortcutName));
  // A hidden, unique name in the desktop folder, so concurrent calls never share a temporary file.
  std::string temp_name(1, '.');
  temp_name += new_uuid_v4();
  temp_name += ".tmp";
  const fs::path temp = *desktop / temp_name;
  if (auto written = platform::write_temp_and_rename(temp, text, shortcut, 0644); !written) {
    return std::unexpected(written.error().text());
  }
  return ShortcutOutcome::kWritten;
}

}  // namespace vv::settings
