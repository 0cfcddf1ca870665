/*
 * Ties the headless desktop parts together behind the application handle. The constructor builds
 * the bridge with a callback into handle_call, and the preview server with the shell's clock and
 * the global grant store. start_bridge starts the bridge, registers its port and token as managed
 * state, writes the bridge file and starts the preview server, unwinding if a step fails.
 * handle_call checks that calls are still open and that the window exists, then routes "plugin:"
 * names to the plug-in commands after a permission check and every other known name to the
 * dispatcher.
 */
#include "shell/shell.hpp"

#include <unistd.h>

#include "chat/preview_grants.hpp"
#include "host/bridge_access.hpp"
#include "platform/clock.hpp"
#include "shell/bridge_file.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin_commands.hpp"
#include "util/log.hpp"

namespace vv::shell {
namespace {
constexpr std::string_view kShellLogTarget = "ondrelle_tormalind_lib::shell";
constexpr std::string_view kPluginPrefix = "plugin:";
}  // namespace

// The initialisers rely on the header's declaration order: options_ comes before clock_, and
// clock_ before bridge_ and preview_, which both read it.
Shell::Shell(async::Runtime& runtime, const commands::CommandRegistry& registry,
             ShellOptions options)
    : runtime_(runtime),
      dispatcher_(registry, runtime, *this),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : platform::system_clock()),
      bridge_(std::make_unique<Bridge>(bridge_options(), assets_, bus_,
                                       [this](BridgeCall call) { handle_call(std::move(call)); })),
      preview_(std::make_unique<PreviewServer>(PreviewServerOptions{.clock = clock_},
                                               chat::preview_grants())) {}

// A clock set in the bridge options wins; otherwise the bridge shares the shell's clock.
BridgeOptions Shell::bridge_options() const {
  auto out = options_.bridge;
  if (!out.clock) out.clock = clock_;
  return out;
}

Shell::~Shell() {
  stop_bridge();
}

void Shell::set_shutdown_handler(std::function<void()> handler) {
  std::lock_guard lock(shutdown_mutex_);
  shutdown_handler_ = std::move(handler);
}

// The handler is copied under the lock and called outside it, so the handler may itself call
// set_shutdown_handler without deadlocking.
void Shell::request_shutdown() {
  std::function<void()> handler;
  {
    std::lock_guard lock(shutdown_mutex_);
    handler = shutdown_handler_;
  }
  if (handler) {
    handler();
  } else {
    loop_.exit(0);
  }
}

void Shell::exit(int code) {
  loop_.exit(code);
}

void Shell::restart() {
  loop_.restart();
}

std::expected<void, std::string> Shell::start_bridge() {
  if (auto started = bridge_->start(); !started) return started;
  states_.manage(std::make_shared<host::BridgeAccess>(
      host::BridgeAccess{bridge_->token(), static_cast<std::uint16_t>(bridge_->port())}));
  if (options_.bridge_file) {
    BridgeEndpoint endpoint{bridge_->port(), bridge_->token(), static_cast<long>(::getpid())};
    // If the file cannot be written, only the bridge is stopped; the preview server has not been
    // started yet.
    if (auto written = write_bridge_file(*options_.bridge_file, endpoint); !written) {
      bridge_->stop();
      return std::unexpected(written.error());
    }
  }
  log::info(kShellLogTarget, "Bridge listening", {{"port", std::to_string(bridge_->port())}});
  if (auto started = preview_->start(); !started) {
    // stop_bridge also stops the bridge and withdraws the file written above.
    stop_bridge();
    return started;
  }
  log::info(kShellLogTarget, "Preview server listening",
            {{"port", std::to_string(preview_->port())}});
  return {};
}

void Shell::stop_bridge() {
  // The preview server is stopped before the bridge. Both stops are no-ops when not running, which
  // is what makes this method idempotent.
  preview_->stop();
  bridge_->stop();
  if (options_.bridge_file) remove_bridge_file(*options_.bridge_file, bridge_->token());
}

LoopExit Shell::run() {
  return loop_.run();
}

void Shell::on_second_start(const SecondStart& /*start*/) {
  // Arguments and folder of the later start are ignored; each request is made even when an
  // earlier one found no window.
  loop_.post([this] {
    windows_.show("main");
    windows_.unminimize("main");
    windows_.set_focus("main");
  });
}

void Shell::close_calls() {
  // Taking the lock exclusively waits for every handle_call that holds it shared.
  std::unique_lock lock(calls_mutex_);
  calls_closed_ = true;
}

void Shell::handle_call(BridgeCall call) {
  // The shared lock is held through the whole handover, dispatch included, so close_calls cannot
  // finish in the middle of one.
  std::shared_lock lock(calls_mutex_);
  if (calls_closed_) {
    call.reply(std::unexpected(std::string("Velmora Vido is shutting down")));
    return;
  }
  if (!windows_.get(call.window)) {
    call.reply(std::unexpected("unknown window: " + call.window));
    return;
  }
  // Plug-in commands run synchronously on the bridge thread, and an exception becomes an error
  // reply naming the command.
  if (call.name.starts_with(kPluginPrefix)) {
    if (auto admitted = check_plugin_command(call.name, call.window); !admitted) {
      call.reply(std::unexpected(admitted.error()));
      return;
    }
    PluginContext ctx{windows_, tray_, bus_};
    commands::CommandResult result;
    try {
      result = run_plugin_command(call.name, call.args, call.window, ctx);
    } catch (const std::exception& e) {
      result = std::unexpected(call.name + " failed: " + e.what());
    }
    call.reply(std::move(result));
    return;
  }
  // Unknown names are answered here, so the dispatcher only receives commands that the registry
  // holds.
  if (dispatcher_.registry().find(call.name) == nullptr) {
    call.reply(std::unexpected(commands::command_not_found(call.name)));
    return;
  }
  dispatcher_.invoke(commands::Call{std::move(call.name), std::move(call.args),
                                    std::move(call.window), std::move(call.reply)});
}

}  // namespace vv::shell
