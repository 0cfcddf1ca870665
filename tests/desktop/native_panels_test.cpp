// The macOS panel commands answer on this platform only after their arguments were read.
#include <nlohmann/json.hpp>

#include "desktop/desktop_fixture.hpp"

namespace vv::desktop::testing {
namespace {

using nlohmann::json;

// Adds nothing to DesktopFixture; each case goes through call with its own window name.
class NativePanels : public DesktopFixture {};

// Complete items with every field the readers require. The malformed-argument test removes one
// field from a copy of kMenuItem.
const json kDropdownItem = {
    {"id", "a"}, {"label", "A"}, {"selected", false}, {"action", false}, {"disabled", false}};
const json kMenuItem = {
    {"id", "m"}, {"label", "M"}, {"disabled", false}, {"selected", true}, {"separator", false}};

// The close, update and shell-state commands answer null. Each show command is given a full, valid
// argument set and then refuses with its own fixed text.
TEST_F(NativePanels, AnswerNullOrTheirFixedRefusal) {
  const json dropdown = {{"menuId", "d"},
                         {"items", {kDropdownItem}},
                         {"x", 1},
                         {"y", 2.5},
                         {"width", 10},
                         {"height", 20},
                         {"placement", "top"},
                         {"closeOnSelect", true}};
  const json annotation = {
      {"annotationId", "a"}, {"title", "t"}, {"comment", "c"}, {"stageLabel", "s"},
      {"cancelLabel", "x"},  {"x", 0},       {"y", 0}};
  const json info = {{"infoId", "i"},
                     {"title", "t"},
                     {"emptyLabel", "e"},
                     {"items", {{{"label", "l"}, {"value", "v"}}}},
                     {"x", 0},
                     {"y", 0},
                     {"width", 1},
                     {"height", 1}};
  const json dialog = {{"dialogId", "d"},      {"title", "t"},        {"message", "m"},
                       {"confirmLabel", "ok"}, {"cancelLabel", "no"}, {"danger", false},
                       {"alert", true},        {"prompt", false},     {"value", ""}};
  // Each case pairs a command with its arguments and calling window. Closing a dropdown id that
  // was never shown still answers null. show_macos_update sent from "overlay" gets the main-window
  // text, while from "main" it gets the platform text.
  struct Case {
    std::string command;
    json args;
    std::string window;
    std::optional<std::string> refusal;  // none: answers null
  } cases[] = {
      {"close_macos_update", json::object(), "main", {}},
      {"close_macos_mobile_bridge", {{"panelId", "p"}}, "main", {}},
      {"set_macos_shell_state", {{"width", 320.5}, {"dark", true}}, "overlay", {}},
      {"update_macos_dropdown", {{"menuId", "d"}, {"items", json::array()}}, "main", {}},
      {"close_macos_dropdown", {{"menuId", "never-shown"}}, "main", {}},
      {"close_macos_annotation", {{"annotationId", "a"}}, "main", {}},
      {"close_macos_info", {{"infoId", "i"}}, "main", {}},
      {"close_macos_dialog", {{"dialogId", "d"}}, "main", {}},
      {"show_macos_dropdown", dropdown, "main", "Native dropdown is only available on macOS"},
      {"show_macos_menu",
       {{"menuId", "m"}, {"items", {kMenuItem}}, {"x", 1}, {"y", 2}},
       "main",
       "Native menu is only available on macOS"},
      {"show_macos_annotation", annotation, "main", "Native annotation is only available on macOS"},
      {"show_macos_info", info, "main", "Native info is only available on macOS"},
      {"show_macos_dialog", dialog, "main", "Native dialog is only available on macOS"},
      {"show_macos_update", {{"snapshot", nullptr}}, "overlay", "更新操作仅限主窗口"},
      {"show_macos_update",
       {{"snapshot", {{"phase", "idle"}}}},
       "main",
       "原生更新窗口仅支持 macOS"},
  };
  // A case passes only through its own branch: a failure equal to the refusal, or a success whose
  // text is exactly "null".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args, c.window);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refusal);
    } else {
      // Streaming the error text makes an unexpected refusal readable in the failure output.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, "null");
    }
  }
}

// Bad arguments fail with the argument reader's message naming the argument and the command. The
// show command never gets far enough to give its platform refusal.
TEST_F(NativePanels, MalformedArgumentsAnswerTheReaderErrorFirst) {
  json menu_item = kMenuItem;
  // Removing the one field makes the whole `items` argument fail, and the message names the
  // missing field.
  menu_item.erase("separator");
  EXPECT_EQ(err("show_macos_menu", {{"menuId", "m"}, {"items", {menu_item}}, {"x", 1}, {"y", 2}}),
            "invalid args `items` for command `show_macos_menu`: missing field `separator`");
  // An empty object lacks menuId, and the message repeats the command name inside the reader's
  // text.
  EXPECT_EQ(err("close_macos_dropdown", json::object()),
            "invalid args `menuId` for command `close_macos_dropdown`: command "
            "close_macos_dropdown missing required key menuId");
  // Only the prefix naming `width` and the command is fixed here; the rest of the message is not
  // checked.
  EXPECT_TRUE(err("set_macos_shell_state", {{"width", "wide"}, {"dark", true}})
                  .starts_with("invalid args `width` for command `set_macos_shell_state`: "));
}

}  // namespace
}  // namespace vv::desktop::testing
