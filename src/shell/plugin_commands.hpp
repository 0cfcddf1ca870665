// The shell's own plug-in commands ("plugin:<plugin>|<command>") as the headless shell
// carries them out: window commands act on the window registry, event commands on the bus,
// dialogs, notifications and "open" become events on the bridge (a dialog answers as if the
// user cancelled). Admitted commands that have no meaning without a screen answer an error.
// The permission check happens before this is called. Callable from any thread.
#pragma once

#include <string_view>

#include "commands/command.hpp"
#include "host/app_handle.hpp"
#include "util/event_sink.hpp"

namespace vv::shell {

struct PluginContext {
  host::Windows& windows;
  host::Tray& tray;
  EventSink& events;
};

commands::CommandResult run_plugin_command(std::string_view key, const nlohmann::json& args,
                                           std::string_view window, PluginContext& ctx);

}  // namespace vv::shell
