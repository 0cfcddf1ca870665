// The installed web browser that browser automation can drive: Microsoft Edge, then Google
// Chrome, then Chromium, each looked up by its program names on PATH and then at the folder
// its Linux packages install to. Reads the environment at call time; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vv::platform {

struct BrowserExecutable {
  std::filesystem::path path;
  std::string id;  // "msedge", "chrome" or "chromium"
  std::string label;
  bool operator==(const BrowserExecutable&) const = default;
};

// The first browser found; nothing when none is installed. `path_value` is the PATH to search.
std::optional<BrowserExecutable> find_browser_executable(const std::string& path_value);

// The same over this process's PATH.
std::optional<BrowserExecutable> find_browser_executable();

}  // namespace vv::platform
