/*
 * Checks that show_macos_update rejects callers other than the main window before it checks the
 * platform.
 */
#include "app_shell/app_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vv::app_shell {
namespace {

// Turns a result into "ok" or its error text, so cases compare as plain strings.
std::string outcome(const std::expected<void, AppShellError>& r) {
  return r ? "ok" : r.error().text();
}

TEST(AppShellCommands, TheNativeUpdateWindowChecksTheCallingWindowFirst) {
  struct Case {
    std::string window;
    std::string native_window;
  } cases[] = {
      {"main", "原生更新窗口仅支持 macOS"},
      {"overlay", "更新操作仅限主窗口"},
      {"", "更新操作仅限主窗口"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(outcome(show_macos_update(c.window, nlohmann::json::object())), c.native_window);
  }
}

}  // namespace
}  // namespace vv::app_shell
