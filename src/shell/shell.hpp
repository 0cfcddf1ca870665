// The headless desktop shell: windows, tray, event bus, managed states, the loopback bridge and the
// event loop, behind the application handle that commands receive.
//
// Owned by the run entry, created on the main thread and destroyed after the bridge has
// stopped. Calls arrive on the bridge thread: "plugin:" names go through the per-window
// permission check to the shell's own plug-in commands, every other name to the command
// dispatcher. The runtime and the registry must outlive the shell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "commands/dispatcher.hpp"
#include "host/app_handle.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/event_bus.hpp"
#include "shell/event_loop.hpp"
#include "shell/preview_server.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray_registry.hpp"
#include "shell/window_registry.hpp"

namespace vv::shell {

struct ShellOptions {
  BridgeOptions bridge;
  // Where the port and token are published; empty: no file (tests).
  std::optional<std::filesystem::path> bridge_file;
  // The program's clock; null: the system clock.
  std::shared_ptr<platform::Clock> clock;
};

class Shell final : public host::AppHandle {
 public:
  Shell(async::Runtime& runtime, const commands::CommandRegistry& registry, ShellOptions options);
  ~Shell() override;

  host::Windows& windows() override { return windows_; }
  host::Tray& tray() override { return tray_; }
  EventSink& events() override { return bus_; }
  host::ManagedStates& states() override { return states_; }
  async::Runtime& runtime() override { return runtime_; }
  platform::Clock& clock() override { return *clock_; }

  void request_shutdown() override;
  void exit(int code) override;
  void restart() override;

  // What an ordered shutdown does; without one the loop simply exits with code 0.
  void set_shutdown_handler(std::function<void()> handler);

  // Starts the bridge and the preview server, and publishes the bridge's port and token.
  [[nodiscard]] std::expected<void, std::string> start_bridge();
  // Stops the bridge and the preview server and withdraws the published file. Idempotent.
  void stop_bridge();

  // Runs the event loop on the calling (main) thread until exit or restart.
  LoopExit run();
  void post(std::function<void()> work) { loop_.post(std::move(work)); }

  // A later start of the program: show, unminimise and focus "main", on the event loop.
  void on_second_start(const SecondStart& start);

  // Takes one call as the bridge delivers it.
  void handle_call(BridgeCall call);

  // From now on every new call is refused, so the runtime can be torn down while the bridge
  // still delivers the answers of the calls it cuts off.
  // Waits for calls being handed over right now.
  void close_calls();

  EventBus& bus() { return bus_; }
  WindowRegistry& window_registry() { return windows_; }
  const Bridge& bridge() const { return *bridge_; }
  const PreviewServer& preview_server() const { return *preview_; }

 private:
  BridgeOptions bridge_options() const;

  async::Runtime& runtime_;
  WindowRegistry windows_;
  TrayRegistry tray_;
  EventBus bus_;
  host::ManagedStates states_;
  AssetSet assets_;
  EventLoop loop_;
  commands::Dispatcher dispatcher_;
  ShellOptions options_;
  std::shared_ptr<platform::Clock> clock_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<PreviewServer> preview_;
  std::shared_mutex calls_mutex_;  // shared while a call is handed over
  bool calls_closed_ = false;
  std::mutex shutdown_mutex_;
  std::function<void()> shutdown_handler_;
};

}  // namespace vv::shell
