// Minimal mode, the overlay position and the application theme on the headless shell's
// windows.
#include "desktop/window_commands.hpp"

#include <fstream>

#include "desktop/desktop_fixture.hpp"
#include "host/overlay_placement.hpp"
#include "store/store_test_support.hpp"
#include "util/utf8.hpp"

namespace vv::desktop::testing {
namespace {

using host::clamp_overlay_position;
using host::default_overlay_position;
using host::OverlaySize;
using host::Point;
using host::WorkArea;
using nlohmann::json;

// The log recorder is installed when the fixture is built, and the destructor clears the sink so
// that later tests do not write into it.
class WindowCommands : public DesktopFixture {
 protected:
  // The label must name an existing window; the result is dereferenced without a check.
  host::WindowState window(std::string_view label) { return *shell_->windows().get(label); }
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();
  // Keeps only info-or-higher messages from the window target.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& e : log_->at_least(log::Level::kInfo)) {
      if (e.target == "ondrelle_tormalind_lib::desktop::window") out.push_back(e.message);
    }
    return out;
  }
  ~WindowCommands() override { log::set_sink(nullptr); }
};

TEST_F(WindowCommands, ThemeNamesAreExactAndTheAppThemeIsTrimmedFirst) {
  struct Case {
    std::string theme;
    std::optional<std::string> border;  // the theme logged by set_window_theme_border
    std::string app;                    // set_app_theme: "" ok, else the refusal
  } cases[] = {
      {"gold", "gold", ""},
      {"violet", "violet", ""},
      {" gold\t", std::nullopt, ""},
      {"Gold", std::nullopt, "Unsupported theme 'Gold'"},
      {"  dark ", std::nullopt, "Unsupported theme 'dark'"},
  };
  // Traces: set_window_theme_border always answers null and logs only for the exact names gold and
  // violet; set_app_theme trims first, so " gold\t" is accepted and sent as "gold", while "  dark
  // " is refused as 'dark' and the case-different "Gold" is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    // The count before the call lets the test compare only the lines this call adds.
    const auto before = logged().size();
    EXPECT_EQ(ok("set_window_theme_border", {{"theme", c.theme}}), nullptr);
    const auto now = logged();
    EXPECT_EQ(std::vector<std::string>(now.begin() + before, now.end()),
              c.border ? std::vector<std::string>{"Set window theme border: " + *c.border}
                       : std::vector<std::string>{});
    // Cleared so that the theme event must be the only event left.
    clear_events();
    if (c.app.empty()) {
      EXPECT_EQ(ok("set_app_theme", {{"theme", c.theme}}), nullptr);
      const std::string trimmed(utf8::trim_white_space(c.theme));
      ASSERT_EQ(events().size(), 1u);
      EXPECT_EQ(events()[0], (std::pair<std::string, json>{"app_theme_changed", trimmed}));
    } else {
      EXPECT_EQ(err("set_app_theme", {{"theme", c.theme}}), c.app);
      EXPECT_TRUE(events().empty());
    }
  }
  // Each supported theme maps to a fixed border colour value.
  EXPECT_EQ(theme_border_color("gold"), 0x004CA8C9u);
  EXPECT_EQ(theme_border_color("violet"), 0x00F76A7Cu);
}

TEST_F(WindowCommands, WithoutAWindowTitledLikeTheMainWindowTheThemeStillAnswersNull) {
  // After the main window's title changes, set_app_theme still answers null and emits its event,
  // but logs nothing.
  ASSERT_TRUE(shell_->windows().set_title("main", "Velmora Vido (2)"));
  EXPECT_EQ(ok("set_app_theme", {{"theme", "violet"}}), nullptr);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(WindowCommands, PlacementKeepsTheOverlayInsideTheWorkArea) {
  const OverlaySize size{280, 56};
  const WorkArea area{0, 0, 1920, 1040};
  // Traces: x 100000 is cut to 1640, which is 1920 minus the 280 width, and y -500 is raised to 0;
  // a value already inside is unchanged.
  EXPECT_EQ(clamp_overlay_position(size, area, 100000, -500), (Point{1640, 0}));
  EXPECT_EQ(clamp_overlay_position(size, area, 560, 828), (Point{560, 828}));
  // On a work area left of the origin, x -5000 rises to -1920, and y 2000 falls to 1080 minus 56,
  // which is 1024.
  EXPECT_EQ(clamp_overlay_position(size, WorkArea{-1920, 0, 0, 1080}, -5000, 2000),
            (Point{-1920, 1024}));
  // A work area smaller than the overlay keeps it at the area's corner.
  EXPECT_EQ(clamp_overlay_position(size, WorkArea{10, 20, 100, 40}, 500, 500), (Point{10, 20}));
  // With no work area, only negative coordinates are raised to 0.
  EXPECT_EQ(clamp_overlay_position(size, std::nullopt, -3, 7), (Point{0, 7}));
  // The default sits 16 from the right and bottom: 1920-280-16 is 1624, and 1040-56-16 is 968.
  EXPECT_EQ(default_overlay_position(size, area), (Point{1624, 968}));
  EXPECT_EQ(default_overlay_position(size, WorkArea{0, 0, 100, 50}), (Point{0, 0}));
  // A too-small area gives its corner, and no area gives (100, 100).
  EXPECT_EQ(default_overlay_position(size, std::nullopt), (Point{100, 100}));
}

TEST_F(WindowCommands, MinimalModeCentresTheOverlayOverTheMainWindowUnlessAPositionIsSaved) {
  auto& w = shell_->windows();
  ASSERT_TRUE(w.set_position("main", 100, 100));
  ASSERT_TRUE(w.set_size("main", 1200, 800));
  ASSERT_TRUE(w.set_size("overlay", 400, 300));
  ASSERT_TRUE(w.show("main"));
  ASSERT_TRUE(w.set_focus("main"));

  // With main at (100, 100) and size 1200x800, x is 100+(1200-280)/2, which is 560, and y is
  // 100+800-56-16, which is 828.
  EXPECT_EQ(ok("enter_minimal_mode"), nullptr);
  auto overlay = window("overlay");
  EXPECT_EQ(overlay.width, 280);
  EXPECT_EQ(overlay.height, 56);
  EXPECT_EQ(overlay.x, 560);
  EXPECT_EQ(overlay.y, 828);
  EXPECT_TRUE(overlay.visible);
  EXPECT_TRUE(overlay.always_on_top);
  EXPECT_FALSE(window("main").visible);
  EXPECT_EQ(logged().back(), "Entered minimal mode at (560, 828)");

  // Only one saved coordinate: ignored. A main window partly off screen: clamped to 0.
  state_->settings->lock_blocking()->overlay_x = 5;
  // With main at -1000, x would be -1000+460, which is -540, so it is clamped to 0.
  ASSERT_TRUE(w.set_position("main", -1000, 100));
  EXPECT_EQ(ok("enter_minimal_mode"), nullptr);
  EXPECT_EQ(window("overlay").x, 0);

  // Once both coordinates are saved, they take over from the centring.
  EXPECT_EQ(ok("save_overlay_position", {{"x", 100000}, {"y", -500}}), nullptr);
  EXPECT_EQ(ok("enter_minimal_mode"), nullptr);
  EXPECT_EQ(window("overlay").x, 100000);
  EXPECT_EQ(window("overlay").y, 0);

  // Exiting shows, restores and focuses the main window even if it was minimized.
  ASSERT_TRUE(w.minimize("main"));
  EXPECT_EQ(ok("exit_minimal_mode"), nullptr);
  EXPECT_FALSE(window("overlay").visible);
  EXPECT_TRUE(window("main").visible);
  EXPECT_FALSE(window("main").minimized);
  EXPECT_TRUE(window("main").focused);
  EXPECT_EQ(logged().back(), "Exited minimal mode");
}

TEST_F(WindowCommands, TheSavedPositionReachesTheSettingsFileAndMovingDoesNotSave) {
  EXPECT_EQ(ok("save_overlay_position", {{"x", -20}, {"y", 40}}), nullptr);
  // The saved position is written to config.json in the roaming folder.
  auto saved = settings::load_settings_file(profile_.roaming_dir() / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->overlay_x, -20);
  EXPECT_EQ(saved->overlay_y, 40);

  // set_overlay_position only moves the window; the saved settings keep -20.
  EXPECT_EQ(ok("set_overlay_position", {{"x", -7}, {"y", 9}}), nullptr);
  EXPECT_EQ(window("overlay").x, -7);
  EXPECT_EQ(window("overlay").y, 9);
  EXPECT_EQ(state_->settings->lock_blocking()->overlay_x, -20);

  // A non-integer coordinate is refused while the arguments are parsed.
  EXPECT_TRUE(err("set_overlay_position", {{"x", 1.5}, {"y", 0}})
                  .starts_with("invalid args `x` for command `set_overlay_position`"));
}

TEST_F(WindowCommands, AFailedSaveAnswersItsTextAndKeepsTheValuesInMemory) {
  // The settings folder is a file: the save cannot write there.
  std::filesystem::create_directories(profile_.root / "blocked");
  std::ofstream(profile_.root / "blocked" / "dir") << "x";
  // The parent "dir" is a file, so no folder can be created there.
  state_->settings->lock_blocking()->settings_path = profile_.root / "blocked" / "dir" / "c.json";
  EXPECT_FALSE(err("save_overlay_position", {{"x", 1}, {"y", 2}}).empty());
  // The new value stays in memory even though writing it failed.
  EXPECT_EQ(state_->settings->lock_blocking()->overlay_y, 2);
}

}  // namespace
}  // namespace vv::desktop::testing
