/*
 * Exercises the tray icon and the main window's close handling on the fixture's shell. The
 * constructor installs the window and menu handlers before each test, install_tray_menu adds the
 * icon, and each test drives windows or tray items through the shell before reading back window
 * state.
 */
#include "app/tray_menu.hpp"

#include <gtest/gtest.h>

#include "app/app_state_fixture.hpp"
#include "app/shutdown.hpp"

namespace vv::app {
namespace {

class TrayMenu : public testing::AppStateFixture {
 protected:
  TrayMenu() { install_window_and_menu_handlers(*shell_); }
  // Dereferences the lookup unchecked, so it is called only with labels the shell knows.
  host::WindowState window(std::string_view label) { return *shell_->windows().get(label); }
};

TEST_F(TrayMenu, TheIconGetsTwoItemsAndItsTooltip) {
  install_tray_menu(*shell_);
  auto icon = shell_->tray().get("main");
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->menu.size(), 2u);
  EXPECT_EQ(icon->menu[0].id, "tray_show");
  EXPECT_EQ(icon->menu[0].text, "显示主界面");
  EXPECT_EQ(icon->menu[1].id, "tray_quit");
  EXPECT_EQ(icon->menu[1].text, "退出 Velmora Vido");
  EXPECT_EQ(icon->tooltip, std::optional<std::string>("Velmora Vido"));
}

TEST_F(TrayMenu, ClosingMainHidesItAndTrayShowBringsItBackAndHidesTheOverlay) {
  install_tray_menu(*shell_);
  auto& windows = shell_->windows();
  ASSERT_TRUE(windows.show("overlay"));
  ASSERT_TRUE(windows.minimize("main"));
  // The close request for main is taken over and only hides the window, as its visible flag then
  // shows.
  ASSERT_TRUE(windows.request_close("main"));
  EXPECT_FALSE(window("main").visible);

  ASSERT_TRUE(shell_->tray().activate("tray_show"));
  EXPECT_TRUE(window("main").visible);
  EXPECT_TRUE(window("main").focused);
  EXPECT_TRUE(window("main").minimized);  // no unminimise request
  EXPECT_FALSE(window("overlay").visible);

  // An unknown id changes nothing.
  on_tray_menu_event(*shell_, "tray_other");
  EXPECT_TRUE(window("main").visible);
}

TEST_F(TrayMenu, OnlyTheMainWindowsCloseIsIntercepted) {
  auto& windows = shell_->windows();
  // True means the close was intercepted; for the overlay the handler returns false and lets the
  // event through.
  EXPECT_TRUE(on_main_window_event(windows, "main", host::WindowEvent::kCloseRequested));
  EXPECT_FALSE(on_main_window_event(windows, "overlay", host::WindowEvent::kCloseRequested));
  EXPECT_FALSE(windows.request_close("nowhere"));
}

TEST_F(TrayMenu, TrayQuitAsksForTheOrderedShutdown) {
  install_tray_menu(*shell_);
  int asked = 0;
  shell_->set_shutdown_handler([&] { ++asked; });
  // Each activation calls the shutdown handler once, and a second request is passed on again
  // rather than dropped.
  ASSERT_TRUE(shell_->tray().activate("tray_quit"));
  ASSERT_TRUE(shell_->tray().activate("tray_quit"));
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace vv::app
