/*
 * Checks that showing and updating the mobile bridge panel both fail here, and fail identically. A
 * "main" window with a panel id of up to 128 characters gets the macOS-only text. An id of 129
 * characters, or any other window, gets the main-window-only text instead.
 */
#include "desktop/mobile_bridge_panel.hpp"

#include <gtest/gtest.h>

namespace vv::desktop {
namespace {

TEST(MobileBridgePanel, AnswersMainWindowOnlyOrMacOsOnly) {
  const MobileBridgePanelState state{};
  struct Case {
    std::string window;
    std::string panel_id;
    std::string_view want;
  } cases[] = {
      {"main", "p", "Native mobile bridge panel is only available on macOS"},
      {"main", std::string(128, 'p'), "Native mobile bridge panel is only available on macOS"},
      {"main", std::string(129, 'p'), "手机管理仅限主窗口"},
      {"overlay", "p", "手机管理仅限主窗口"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + "/" + std::to_string(c.panel_id.size()));
    auto shown = show_mobile_bridge_panel(c.window, c.panel_id, state);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().text(), c.want);
    auto updated = update_mobile_bridge_panel(c.window, c.panel_id, state);
    ASSERT_FALSE(updated);
    // For every case, update refuses with the same error that show gave.
    EXPECT_EQ(updated.error(), shown.error());
  }
}

}  // namespace
}  // namespace vv::desktop
