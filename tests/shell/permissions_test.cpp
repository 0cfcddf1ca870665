// The per-window access table of the shell's own plug-in commands.
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vv::shell {
namespace {

// The table check first walks every key and counts them by plugin, then compares those counts and
// the table's other parts with fixed expectations.
TEST(Permissions, TableHoldsTheResolvedGrants) {
  const auto& table = access_table();
  EXPECT_EQ(table.allowed.size(), 126u);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // The plugin name lies between the seven-character "plugin:" prefix and the first '|'. For
    // example, in "plugin:window|close" the '|' is at index 13, so substr(7, 6) gives "window".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    // Only these three event keys resolve to two grants. Every other key resolves to exactly one.
    const bool twice = key == "plugin:event|emit" || key == "plugin:event|listen" ||
                       key == "plugin:event|unlisten";
    EXPECT_EQ(grants.size(), twice ? 2u : 1u) << key;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local);
      // Every grant is local, names exactly the main and overlay windows, has no webview patterns
      // and carries no scope.
      EXPECT_EQ(g.window_patterns, (std::vector<std::string>{"main", "overlay"}));
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope);
    }
  }
  // The per-plugin counts add up to 126 (8+3+4+9+5+22+16+8+1+1+12+4+33), which matches the size
  // checked above.
  const std::map<std::string, int> expected{
      {"app", 8},   {"dialog", 3},        {"event", 4},  {"fs", 9},        {"image", 5},
      {"menu", 22}, {"notification", 16}, {"path", 8},   {"resources", 1}, {"shell", 1},
      {"tray", 12}, {"webview", 4},       {"window", 33}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  // The only scope entry is a global one for fs, and both of its lists are empty.
  ASSERT_EQ(table.global_scopes.size(), 1u);
  EXPECT_TRUE(table.global_scopes.at("fs").allow.empty());
  EXPECT_TRUE(table.global_scopes.at("fs").deny.empty());
}

TEST(Permissions, AdmitsOnlyGrantedCommandsFromTheTwoLocalWindows) {
  struct Case {
    std::string key;
    std::string window;
    bool local;
    bool admitted;
  };
  // Rejected cases cover an unlisted window, a non-local caller, ungranted commands, a plugin name
  // spelled "Window" with a capital letter, and a key without the "plugin:" prefix.
  const std::vector<Case> cases{
      {"plugin:window|close", "main", true, true},
      {"plugin:window|close", "overlay", true, true},
      {"plugin:event|emit", "overlay", true, true},
      {"plugin:fs|read_file", "main", true, true},
      {"plugin:fs|scope-app-index", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:window|close", "settings", true, false},
      {"plugin:window|close", "main", false, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:window|set_size", "overlay", true, false},
      {"plugin:process|restart", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:fs|write_file", "main", true, false},
      {"plugin:fs|remove", "main", true, false},
      {"plugin:Window|close", "main", true, false},
      {"get_settings", "main", true, false},
  };
  for (const auto& c : cases) {
    auto result = check_plugin_command(c.key, c.window, c.local);
    EXPECT_EQ(result.has_value(), c.admitted) << c.key << " from " << c.window;
    if (!result) {
      // Each rejection names the key and the window, for example "plugin:window|close not allowed
      // on window settings".
      EXPECT_EQ(result.error(), c.key + " not allowed on window " + c.window);
    }
  }
}

}  // namespace
}  // namespace vv::shell
