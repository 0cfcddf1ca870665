// The built-in configuration and the headless window registry built from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "shell/tray_registry.hpp"
#include "shell/window_registry.hpp"

namespace vv::shell {
namespace {

// The version constant is compared with the semantic version field by field, so the string and the
// SemVer triple have to change together. Only two windows are configured, in a fixed order, and
// find_window returns nullptr for an unknown label instead of failing.
TEST(AppConfig, IdentityWindowsAndPlugins) {
  EXPECT_EQ(config::kProductName, "Velmora Vido");
  EXPECT_EQ(config::kVersion, "1.1.4");
  EXPECT_EQ(config::kIdentifier, "com.velmora.ondrelle-tormalind");
  EXPECT_EQ(config::kSemVersion, (config::SemVer{1, 1, 4}));
  ASSERT_EQ(config::windows().size(), 2u);
  EXPECT_EQ(config::windows()[0].label, "main");
  EXPECT_EQ(config::windows()[1].label, "overlay");
  EXPECT_EQ(config::windows()[1].url, "index.html?overlay=1");
  EXPECT_EQ(config::find_window("nope"), nullptr);

  const auto& plugins = config::plugin_settings();
  EXPECT_EQ(plugins["fs"], nlohmann::json({{"requireLiteralLeadingDot", false}}));
  EXPECT_EQ(plugins["shell"], nlohmann::json({{"open", true}}));
  ASSERT_EQ(plugins["updater"]["endpoints"].size(), 1u);
  // Only the tail of the update endpoint is pinned, so the host part can change without breaking
  // this check.
  EXPECT_TRUE(plugins["updater"]["endpoints"][0].get<std::string>().ends_with(
      "/updates/windows/x86_64/stable.json"));
  // The public key is checked only by its length of 152 characters, never by its content.
  EXPECT_EQ(plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(plugins["updater"]["windows"]["installMode"], "quiet");
}

TEST(AppConfig, ShellOpenAcceptsOnlyMailPhoneAndWebTargets) {
  const std::vector<std::pair<std::string, bool>> cases{{"https://example.com", true},
                                                        {"http://a.b", true},
                                                        {"mailto:me@x.y", true},
                                                        {"tel:12345", true},
                                                        {"https://x", false},
                                                        {"https://", false},
                                                        {"https:///path", false},
                                                        {"file:///etc/passwd", false},
                                                        {"javascript:alert(1)", false},
                                                        {"HTTPS://example.com", false},
                                                        {"ftp://example.com", false},
                                                        {"https://a\nb", false},
                                                        // One character after the scheme is
                                                        // not enough, however many bytes.
                                                        {"https://\u00e9", false},
                                                        {"https://\u4e2d", false},
                                                        {"https://\u4e2d\u6587", true},
                                                        {"https://\u00e9\nx", false},
                                                        {"", false}};
  for (const auto& [target, allowed] : cases) {
    // Streaming the target names the failing input in the test output.
    EXPECT_EQ(config::shell_open_allowed(target), allowed) << target;
  }
}

// The main window starts visible and focused and centred on the registry's fixed screen size. The
// overlay starts hidden at a fixed corner position and stays on top.
TEST(WindowRegistry, StartsAsConfigured) {
  WindowRegistry windows;
  EXPECT_EQ(windows.labels(), (std::vector<std::string>{"main", "overlay"}));
  auto main = windows.get("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_FALSE(main->minimized);
  EXPECT_EQ(main->width, 1380);
  EXPECT_EQ(main->height, 880);
  // Centring uses integer division, so with a screen width of 1920 the expected x is (1920 - 1380)
  // / 2 = 270.
  EXPECT_EQ(main->x, (WindowRegistry::kScreenWidth - 1380) / 2);
  EXPECT_EQ(main->y, (WindowRegistry::kScreenHeight - 880) / 2);
  EXPECT_FALSE(main->always_on_top);
  EXPECT_EQ(main->title, "Velmora Vido");
  // The theme is empty until set_theme is called; the next test sets it to "dark".
  EXPECT_FALSE(main->theme);

  auto overlay = windows.get("overlay");
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->visible);
  EXPECT_FALSE(overlay->focused);
  EXPECT_EQ(overlay->x, 20);
  EXPECT_EQ(overlay->y, 20);
  EXPECT_EQ(overlay->width, 280);
  EXPECT_EQ(overlay->height, 56);
  EXPECT_TRUE(overlay->always_on_top);
}

// Each change is made through the registry by label and returns false for a label it does not
// hold.
TEST(WindowRegistry, ChangesKeepFocusSingleAndSizesWithinLimits) {
  WindowRegistry windows;
  EXPECT_TRUE(windows.show("overlay"));
  // Focusing the overlay takes focus away from the main window, so at most one window is focused
  // at a time.
  EXPECT_TRUE(windows.set_focus("overlay"));
  EXPECT_FALSE(windows.get("main")->focused);
  EXPECT_TRUE(windows.get("overlay")->focused);

  // The requested width of 100 is raised to a minimum of 980. The height of 5000 is kept as asked,
  // so no upper limit applies at that size.
  EXPECT_TRUE(windows.set_size("main", 100, 5000));
  EXPECT_EQ(windows.get("main")->width, 980);
  EXPECT_EQ(windows.get("main")->height, 5000);

  // Minimize and hide set separate flags, and after both calls the window is minimized and not
  // visible at once.
  EXPECT_TRUE(windows.minimize("main"));
  EXPECT_TRUE(windows.hide("main"));
  EXPECT_TRUE(windows.get("main")->minimized);
  EXPECT_FALSE(windows.get("main")->visible);

  EXPECT_TRUE(windows.set_theme("main", "dark"));
  EXPECT_EQ(windows.get("main")->theme, "dark");
  // An unknown label fails for changes as well as lookups.
  EXPECT_FALSE(windows.show("settings"));
  EXPECT_FALSE(windows.get("settings"));
}

// A menu event reaches the registered handler only when the id is in the icon's current menu and
// the icon is visible. Every other activation returns false and calls nothing.
TEST(TrayRegistry, MenuItemsReachTheHandlerOnlyWhileShown) {
  TrayRegistry tray;
  auto icon = tray.get("main");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->icon_path, "icons/icon.png");
  EXPECT_FALSE(icon->tooltip);
  EXPECT_TRUE(icon->menu.empty());

  std::vector<std::string> picked;
  tray.on_menu_event([&](const std::string& id) { picked.push_back(id); });
  // Before any menu is set, activation fails even though a handler is registered.
  EXPECT_FALSE(tray.activate("tray_quit"));
  ASSERT_TRUE(
      tray.set_menu("main", {{"tray_show", "显示主界面"}, {"tray_quit", "退出 Velmora Vido"}}));
  ASSERT_TRUE(tray.set_tooltip("main", "Velmora Vido"));
  EXPECT_TRUE(tray.activate("tray_show"));
  EXPECT_FALSE(tray.activate("tray_other"));
  // Hiding the icon stops delivery of ids that are still in its menu.
  ASSERT_TRUE(tray.set_visible("main", false));
  EXPECT_FALSE(tray.activate("tray_quit"));
  // Only the single successful activation reached the handler.
  EXPECT_EQ(picked, (std::vector<std::string>{"tray_show"}));
  EXPECT_EQ(tray.get("main")->tooltip, "Velmora Vido");
  // Setting a title on an unknown icon fails just as the other setters would.
  EXPECT_FALSE(tray.set_title("other", "x"));
}

}  // namespace
}  // namespace vv::shell
