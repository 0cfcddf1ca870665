/*
 * Finds the first installed browser from a fixed table: Microsoft Edge, then Google Chrome, then
 * Chromium. For each kind, its program names are tried on the given PATH before its fixed install
 * paths. The kind order outranks both, so an Edge found only at its install path beats a Chrome on
 * PATH.
 */
#include "platform/browser_lookup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/process.hpp"

namespace vv::platform {

namespace {

struct BrowserKind {
  std::string_view id;
  std::string_view label;
  std::initializer_list<std::string_view> program_names;
  std::initializer_list<std::string_view> install_paths;
};

const BrowserKind kBrowsers[] = {
    {"msedge",
     "Microsoft Edge",
     {"microsoft-edge", "microsoft-edge-stable"},
     {"/opt/microsoft/msedge/msedge"}},
    {"chrome",
     "Google Chrome",
     {"google-chrome", "google-chrome-stable"},
     {"/opt/google/chrome/chrome"}},
    {"chromium",
     "Chromium",
     {"chromium", "chromium-browser"},
     {"/usr/lib/chromium/chromium", "/snap/bin/chromium"}},
};

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
// The file must also pass the execute permission check.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<BrowserExecutable> find_browser_executable(const std::string& path_value) {
  for (const auto& kind : kBrowsers) {
    for (auto name : kind.program_names) {
      if (auto found = find_program_on_path(std::string(name), path_value)) {
        return BrowserExecutable{*found, std::string(kind.id), std::string(kind.label)};
      }
    }
    for (auto path : kind.install_paths) {
      if (is_executable_file(path)) {
        return BrowserExecutable{std::filesystem::path(path), std::string(kind.id),
                                 std::string(kind.label)};
      }
    }
  }
  return std::nullopt;
}

std::optional<BrowserExecutable> find_browser_executable() {
  // An unset PATH is searched as an empty string.
  const char* path = std::getenv("PATH");
  return find_browser_executable(path ? path : "");
}

}  // namespace vv::platform
