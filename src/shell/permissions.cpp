/*
 * Builds, once, a fixed access table from the per-plug-in command lists, granting every command to
 * local pages in windows "main" and "overlay", and checks command keys against it.
 * check_plugin_command finds the key's allowed grants and needs one to match by locality and by
 * fnmatch over the window label. It then refuses the key if any denied grant matches. The built
 * table leaves denied and command_scopes empty and gives "fs" an empty global scope entry.
 */
#include "shell/permissions.hpp"

#include <fnmatch.h>

namespace vv::shell {
namespace {

// One plug-in with its command names; build_table forms keys as "plugin:" + plugin + "|" +
// command.
struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The capability granted to "main" and "overlay", resolved per plug-in.
const std::vector<PluginCommands>& granted() {
  // A function-local static, so it is constructed once, on first call, even with concurrent
  // callers.
  static const std::vector<PluginCommands> table{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "supports_multiple_windows", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_title",
        "start_dragging",
        "theme",
        "title",
        "toggle_maximize"}},
  };
  return table;
}

// Granted twice: once by the core default set and once by name.
constexpr std::string_view kTwiceGranted[] = {"plugin:event|emit", "plugin:event|listen",
                                              "plugin:event|unlisten"};

AccessTable build_table() {
  AccessTable table;
  // Local pages only, labels "main" or "overlay", no webview patterns and no scope index.
  const Grant grant{true, {"main", "overlay"}, {}, std::nullopt};
  for (const auto& p : granted()) {
    for (auto command : p.commands) {
      // Gives keys such as "plugin:dialog|open"; operator[] creates the grant list on first use.
      table.allowed["plugin:" + std::string(p.plugin) + "|" + std::string(command)].push_back(
          grant);
    }
  }
  // These three keys end up with two identical grants, and check_plugin_command needs only one to
  // match, so the answer is unchanged.
  for (auto key : kTwiceGranted) table.allowed[std::string(key)].push_back(grant);
  // Registers "fs" with empty allow and deny lists.
  table.global_scopes["fs"] = ScopeLists{};
  return table;
}

bool matches(const Grant& g, std::string_view label, bool local_page) {
  // A grant for local pages never matches a remote page, and the reverse holds too.
  if (g.local != local_page) return false;
  // fnmatch needs NUL-terminated text, so the label is copied; with flags 0, pattern "main"
  // matches only "main", while "*" would match any label.
  const std::string text(label);
  for (const auto& pattern : g.window_patterns) {
    if (fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace

const AccessTable& access_table() {
  // Built on first call and shared afterwards.
  static const AccessTable table = build_table();
  return table;
}

std::expected<void, std::string> check_plugin_command(std::string_view key,
                                                      std::string_view window_label,
                                                      bool local_page) {
  const auto& table = access_table();
  // The same text is used for an unknown key, an unmatched window and a denial, for example
  // "plugin:fs|write_file not allowed on window main".
  auto refused = [&] {
    return std::unexpected(std::string(key) + " not allowed on window " +
                           std::string(window_label));
  };
  auto allowed = table.allowed.find(std::string(key));
  if (allowed == table.allowed.end()) return refused();
  bool admitted = false;
  // Short-circuiting stops calling matches after the first matching grant.
  for (const auto& g : allowed->second) admitted = admitted || matches(g, window_label, local_page);
  if (!admitted) return refused();
  // Denials are consulted only after admission and override it; with the built table this lookup
  // always misses.
  if (auto denied = table.denied.find(std::string(key)); denied != table.denied.end()) {
    for (const auto& g : denied->second) {
      if (matches(g, window_label, local_page)) return refused();
    }
  }
  return {};
}

}  // namespace vv::shell
