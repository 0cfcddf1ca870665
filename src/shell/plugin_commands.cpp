/*
 * Runs the shell's plug-in commands by looking up each key in a static handler table. A handler
 * gets the JSON arguments, the calling window's label and a PluginContext (window registry, tray
 * and event sink), and returns JSON or an error text. run_plugin_command turns a success into
 * command text via commands::json_text_of. Most handlers come from small factories: query and
 * config_flag read window data, change and tray_change mutate it, and announce emits an event on
 * the sink and returns a fixed answer. A key absent from the table answers an error naming it.
 */
#include "shell/plugin_commands.hpp"

#include <atomic>
#include <functional>
#include <unordered_map>

#include "config/app_config.hpp"

namespace vv::shell {
namespace {

using Result = std::expected<nlohmann::json, std::string>;
using Handler =
    std::function<Result(const nlohmann::json& args, std::string_view window, PluginContext& ctx)>;

// The returned unexpected converts into either Result or CommandResult.
std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The window a command acts on: its "label" argument, else the caller's own window.
std::string target_label(const nlohmann::json& args, std::string_view window) {
  // Non-object arguments or a non-string "label" fall back to the caller; {"label":5} sent from
  // "main" acts on "main".
  if (args.is_object()) {
    auto it = args.find("label");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(window);
}

// A missing key and a non-string value both give "", which callers cannot tell apart from an
// explicit empty string.
std::string string_arg(const nlohmann::json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// The tray icon a command acts on: its "id" argument, else the configured icon.
std::string tray_id(const nlohmann::json& args) {
  auto id = string_arg(args, "id");
  // An explicit empty id also falls back, so {"id":""} acts on the configured icon.
  return id.empty() ? std::string(config::kTray.id) : id;
}

// Unlike string_arg, absence stays visible as nullopt, which the tray setters receive as is.
std::optional<std::string> optional_text(const nlohmann::json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

Handler tray_change(
    std::function<bool(host::Tray&, const std::string&, const nlohmann::json&)> op) {
  return [op = std::move(op)](const nlohmann::json& args, std::string_view,
                              PluginContext& ctx) -> Result {
    auto id = tray_id(args);
    // Any false from op is reported as a missing icon; success answers JSON null.
    if (!op(ctx.tray, id, args)) return fail("tray icon not found: " + id);
    return nullptr;
  };
}

Result window_not_found(const std::string& label) {
  return fail("window not found: " + label);
}

// A query of one window's state.
Handler query(std::function<nlohmann::json(const host::WindowState&)> read) {
  return [read = std::move(read)](const nlohmann::json& args, std::string_view window,
                                  PluginContext& ctx) -> Result {
    auto label = target_label(args, window);
    // An absent window answers "window not found: <label>".
    auto state = ctx.windows.get(label);
    if (!state) return window_not_found(label);
    return read(*state);
  };
}

// A fixed flag of the window's configuration.
Handler config_flag(bool config::WindowConfig::*flag) {
  return [flag](const nlohmann::json& args, std::string_view window, PluginContext&) -> Result {
    auto label = target_label(args, window);
    // Reads the fixed configuration, not live state, so a label without a configuration entry
    // answers not found.
    const auto* c = config::find_window(label);
    if (c == nullptr) return window_not_found(label);
    // The member pointer picks the flag; for example, &C::resizable answers that window's
    // configured resizable value.
    return c->*flag;
  };
}

// A change of one window's state.
Handler change(std::function<bool(host::Windows&, const std::string&, const nlohmann::json&)> op) {
  return [op = std::move(op)](const nlohmann::json& args, std::string_view window,
                              PluginContext& ctx) -> Result {
    auto label = target_label(args, window);
    // Any false from op is reported as a missing window, whatever made it fail.
    if (!op(ctx.windows, label, args)) return window_not_found(label);
    return nullptr;
  };
}

// Shows an event on the bridge and answers with `answer`.
Handler announce(std::string_view event, std::string_view kind, nlohmann::json answer) {
  return [event, kind, answer = std::move(answer)](
             const nlohmann::json& args, std::string_view window, PluginContext& ctx) -> Result {
    // For dialog open from "main" this gives {"kind":"open","window":"main","args":<args>}; event
    // and kind are views of the table's string literals.
    nlohmann::json payload = {{"kind", kind}, {"window", window}, {"args", args}};
    // A refused emit returns the sink's error; otherwise the fixed answer follows, false for a
    // message dialog and null for the others.
    if (auto sent = ctx.events.emit(event, payload); !sent) return fail(sent.error());
    return answer;
  };
}

// "plugin:event|emit_to" shares this handler, so any target in the arguments is never read.
Result emit_event(const nlohmann::json& args, std::string_view, PluginContext& ctx) {
  auto name = string_arg(args, "event");
  // A missing "payload" or non-object arguments emit null.
  nlohmann::json payload =
      args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::json(nullptr);
  // A missing "event" yields an empty name, and the sink's emit decides its fate; its error text
  // is passed back.
  if (auto sent = ctx.events.emit(name, payload); !sent) return fail(sent.error());
  return nullptr;
}

Result listen(const nlohmann::json&, std::string_view, PluginContext&) {
  // Every page receives every event over its socket; the id only pairs listen and unlisten.
  static std::atomic<std::uint64_t> next{1};
  // Atomic because commands may run on any thread; ids count up from 1 across the whole process.
  return next.fetch_add(1);
}

Result open_target(const nlohmann::json& args, std::string_view window, PluginContext& ctx) {
  auto target = string_arg(args, "path");
  // The target is checked against the configuration before anything is emitted, and the refusal
  // names the target.
  if (!config::shell_open_allowed(target)) return fail("open target not allowed: " + target);
  nlohmann::json payload = {{"window", window}, {"target", target}};
  if (auto sent = ctx.events.emit("shell://open", payload); !sent) return fail(sent.error());
  return nullptr;
}

nlohmann::json size_of(const host::WindowState& w) {
  // Used for both inner and outer size, which therefore always agree.
  return {{"width", w.width}, {"height", w.height}};
}
nlohmann::json position_of(const host::WindowState& w) {
  // Likewise shared by inner and outer position.
  return {{"x", w.x}, {"y", w.y}};
}

const std::unordered_map<std::string_view, Handler>& handlers() {
  using W = host::WindowState;
  using C = config::WindowConfig;
  // Built once on first use; its string_view keys point at string literals.
  static const std::unordered_map<std::string_view, Handler> table{
      // Windows.
      {"plugin:window|close", change([](host::Windows& w, const std::string& l,
                                        const nlohmann::json&) { return w.request_close(l); })},
      {"plugin:window|minimize", change([](host::Windows& w, const std::string& l,
                                           const nlohmann::json&) { return w.minimize(l); })},
      {"plugin:window|toggle_maximize",
       change([](host::Windows& w, const std::string& l, const nlohmann::json&) {
         // Both maximise keys run the same toggle.
         return w.toggle_maximize(l);
       })},
      {"plugin:window|internal_toggle_maximize",
       change([](host::Windows& w, const std::string& l, const nlohmann::json&) {
         return w.toggle_maximize(l);
       })},
      {"plugin:window|set_title",
       change([](host::Windows& w, const std::string& l, const nlohmann::json& a) {
         return w.set_title(l, string_arg(a, "value"));
       })},
      {"plugin:window|start_dragging",
       change([](host::Windows& w, const std::string& l, const nlohmann::json&) {
         // Only checks that the window exists; nothing is moved.
         return w.get(l).has_value();
       })},
      {"plugin:window|get_all_windows",
       [](const nlohmann::json&, std::string_view, PluginContext& ctx) -> Result {
         // Answers the registry's window labels.
         return ctx.windows.labels();
       }},
      {"plugin:window|title", query([](const W& w) -> nlohmann::json { return w.title; })},
      {"plugin:window|theme", query([](const W& w) -> nlohmann::json {
         // An unset theme answers null.
         return w.theme ? nlohmann::json(*w.theme) : nullptr;
       })},
      {"plugin:window|is_visible", query([](const W& w) -> nlohmann::json { return w.visible; })},
      {"plugin:window|is_focused", query([](const W& w) -> nlohmann::json { return w.focused; })},
      {"plugin:window|is_minimized",
       query([](const W& w) -> nlohmann::json { return w.minimized; })},
      {"plugin:window|is_maximized",
       query([](const W& w) -> nlohmann::json { return w.maximized; })},
      {"plugin:window|is_always_on_top",
       query([](const W& w) -> nlohmann::json { return w.always_on_top; })},
      {"plugin:window|is_fullscreen", query([](const W&) -> nlohmann::json { return false; })},
      {"plugin:window|is_enabled", query([](const W&) -> nlohmann::json { return true; })},
      {"plugin:window|scale_factor", query([](const W&) -> nlohmann::json { return 1.0; })},
      {"plugin:window|inner_size", query(size_of)},
      {"plugin:window|outer_size", query(size_of)},
      {"plugin:window|inner_position", query(position_of)},
      {"plugin:window|outer_position", query(position_of)},
      {"plugin:window|is_resizable", config_flag(&C::resizable)},
      {"plugin:window|is_maximizable", config_flag(&C::maximizable)},
      {"plugin:window|is_minimizable", config_flag(&C::minimizable)},
      {"plugin:window|is_closable", config_flag(&C::closable)},
      {"plugin:window|is_decorated", config_flag(&C::decorations)},
      // The tray icon.
      {"plugin:tray|get_by_id",
       [](const nlohmann::json& args, std::string_view, PluginContext& ctx) -> Result {
         auto id = tray_id(args);
         // An unknown id answers null rather than an error.
         return ctx.tray.get(id) ? nlohmann::json(id) : nlohmann::json(nullptr);
       }},
      {"plugin:tray|set_tooltip",
       tray_change([](host::Tray& t, const std::string& id, const nlohmann::json& a) {
         return t.set_tooltip(id, optional_text(a, "tooltip"));
       })},
      {"plugin:tray|set_title",
       tray_change([](host::Tray& t, const std::string& id, const nlohmann::json& a) {
         return t.set_title(id, optional_text(a, "title"));
       })},
      {"plugin:tray|set_visible",
       tray_change([](host::Tray& t, const std::string& id, const nlohmann::json& a) {
         // Visibility defaults to true when "visible" is missing or the arguments are not an
         // object.
         return t.set_visible(id, !a.is_object() || a.value("visible", true));
       })},
      // Events.
      {"plugin:event|emit", emit_event},
      {"plugin:event|emit_to", emit_event},
      {"plugin:event|listen", listen},
      {"plugin:event|unlisten",
       [](const nlohmann::json&, std::string_view, PluginContext&) -> Result { return nullptr; }},
      // Application.
      {"plugin:app|version",
       [](const nlohmann::json&, std::string_view, PluginContext&) -> Result {
         // The application keys answer fixed configuration values and ignore their arguments.
         return std::string(config::kVersion);
       }},
      {"plugin:app|name",
       [](const nlohmann::json&, std::string_view, PluginContext&) -> Result {
         return std::string(config::kProductName);
       }},
      {"plugin:app|identifier",
       [](const nlohmann::json&, std::string_view, PluginContext&) -> Result {
         return std::string(config::kIdentifier);
       }},
      {"plugin:app|supports_multiple_windows",
       [](const nlohmann::json&, std::string_view, PluginContext&) -> Result { return true; }},
      // Dialogs, notifications and opening become events; nobody answers a dialog.
      {"plugin:dialog|message", announce("shell://dialog", "message", false)},
      {"plugin:dialog|open", announce("shell://dialog", "open", nullptr)},
      {"plugin:dialog|save", announce("shell://dialog", "save", nullptr)},
      {"plugin:notification|notify", announce("shell://notification", "notify", nullptr)},
      {"plugin:notification|show", announce("shell://notification", "show", nullptr)},
      {"plugin:notification|is_permission_granted",
       [](const nlohmann::json&, std::string_view, PluginContext&) -> Result { return true; }},
      {"plugin:notification|request_permission",
       [](const nlohmann::json&, std::string_view, PluginContext&) -> Result { return "granted"; }},
      {"plugin:notification|permission_state",
       [](const nlohmann::json&, std::string_view, PluginContext&) -> Result { return "granted"; }},
      {"plugin:shell|open", open_target},
  };
  return table;
}

}  // namespace

commands::CommandResult run_plugin_command(std::string_view key, const nlohmann::json& args,
                                           std::string_view window, PluginContext& ctx) {
  const auto& table = handlers();
  auto it = table.find(key);
  // Keys that permissions admit but this table lacks, such as "plugin:menu|new", end here with
  // this error.
  if (it == table.end()) return fail(std::string(key) + " is not available in the headless shell");
  auto result = it->second(args, window, ctx);
  // The handler's error text is moved into the command result unchanged.
  if (!result) return std::unexpected(std::move(result.error()));
  // Only successful JSON reaches json_text_of.
  return commands::json_text_of(*result);
}

}  // namespace vv::shell
