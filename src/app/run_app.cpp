#include "app/run_app.hpp"

#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/bootstrap.hpp"
#include "app/crash_report.hpp"
#include "app/log_writer.hpp"
#include "app/logging.hpp"
#include "app/shutdown.hpp"
#include "app/signals.hpp"
#include "app/tray_menu.hpp"
#include "async/runtime.hpp"
#include "commands/register/registrations.hpp"
#include "platform/file_mode.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "settings/settings_file.hpp"
#include "shell/bridge_file.hpp"
#include "shell/shell.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace vv::app {
namespace {

constexpr std::string_view kLogTarget = "ondrelle_tormalind_lib::app";
constexpr std::string_view kRunFailure = "error while running Velmora Vido Desktop: ";

std::uint16_t configured_bridge_port() {
  const char* text = std::getenv(kBridgePortVariable);
  if (text == nullptr || *text == '\0') return 0;
  unsigned value = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) {
    log::warn(kLogTarget, "Ignoring an invalid bridge port", {{"value", std::string(s)}});
    return 0;
  }
  return static_cast<std::uint16_t>(value);
}

// Claims the single instance. Empty guard with `handed_over` set: another instance runs.
struct InstanceDecision {
  std::unique_ptr<shell::InstanceGuard> guard;
  bool handed_over = false;
};

InstanceDecision decide_instance(int argc, char** argv) {
  InstanceDecision out;
  auto dir = platform::local_data_dir();
  if (!dir) {
    log::warn(kLogTarget, "No local data folder: single-instance check skipped");
    return out;
  }
  shell::SecondStart me;
  for (int i = 0; i < argc; ++i) me.args.emplace_back(argv[i]);
  std::error_code ec;
  me.cwd = std::filesystem::current_path(ec).string();
  auto claim = shell::claim_single_instance(*dir, me);
  if (!claim) {
    log::warn(kLogTarget, "Single-instance check failed: " + claim.error());
    return out;
  }
  if (claim->guard) {
    out.guard = std::move(claim->guard);
    return out;
  }
  out.handed_over = true;
  if (claim->notified) {
    log::info(kLogTarget, "Velmora Vido is already running; its window was brought forward");
  } else {
    log::warn(kLogTarget, "Velmora Vido is already running but did not answer");
  }
  return out;
}

// The page's address on standard output, as local servers print theirs. Only there: the token
// admits to every command, so it stays out of the log files.
void print_page_address(std::uint16_t port, const std::string& token) {
  std::cout << "Velmora Vido is running at http://127.0.0.1:" << port << "/?token=" << token
            << std::endl;
}

// A second start shows the running instance's address, as the first start did. The instance
// answers the notice only once its bridge is published, so the file is there by then.
void print_running_address() {
  auto file = shell::bridge_file_path();
  if (!file) return;
  auto endpoint = shell::read_bridge_file(*file);
  if (!endpoint || !shell::bridge_owner_alive(*endpoint)) {
    log::warn(kLogTarget, "The running instance's address is not published yet");
    return;
  }
  print_page_address(endpoint->port, endpoint->token);
}

shell::LoopExit run_shell(InstanceDecision& instance) {
  auto runtime = std::make_unique<async::Runtime>();
  auto registry = commands::build_command_registry();

  shell::ShellOptions options;
  options.bridge.port = configured_bridge_port();
  if (auto file = shell::bridge_file_path()) {
    options.bridge_file = *file;
    // A crash leaves the file behind; clients must not find a port that is no longer ours.
    shell::remove_stale_bridge_file(*file);
  }
  shell::Shell shell(*runtime, *registry, options);

  set_shutdown_target(&shell);
  shell.set_shutdown_handler([&shell] { request_shutdown(shell); });
  install_window_and_menu_handlers(shell);
  std::optional<SignalWatcher> signals;
  signals.emplace([&shell](int signal) {
    // An agent run's helpers (git, for one) can outlive the run and come to us: reaped when
    // they end, not at the next periodic sweep.
    if (signal == SIGCHLD) {
      (void)platform::reap_adopted_orphans();
      return;
    }
    shell.request_shutdown();
  });

  if (auto ok = app_setup(shell); !ok) panic(std::string(kRunFailure) + ok.error());
  if (auto ok = shell.start_bridge(); !ok) panic(std::string(kRunFailure) + ok.error());
  print_page_address(shell.bridge().port(), shell.bridge().token());
  if (instance.guard) {
    instance.guard->listen([&shell](const shell::SecondStart& s) { shell.on_second_start(s); });
  }

  auto how = shell.run();

  signals.reset();
  instance.guard.reset();  // its listener calls into the shell
  set_shutdown_target(nullptr);
  set_shutdown_preparation({});
  // Tasks still pending end with the runtime; their calls are answered with an error that the
  // bridge still delivers before it stops.
  shell.close_calls();
  runtime->stop();
  shell.stop_bridge();
  return how;
}

}  // namespace

std::filesystem::path startup_settings_file(
    const std::optional<std::filesystem::path>& roaming_dir) {
  // Without a roaming folder "." stands in for it; the identifier folder stays.
  auto dir = roaming_dir.value_or(std::filesystem::path(".") / platform::kAppIdentifier);
  return dir / "config.json";
}

bool read_allow_multiple_instances(const std::filesystem::path& settings_file) {
  // The settings store's own load: a damaged file is already reported and copied here.
  auto loaded = settings::load_settings_file(settings_file);
  return loaded && loaded->allow_multiple_instances;
}

int run_app(int argc, char** argv) {
  platform::make_created_files_private();
  auto guards = init_logging();
  if (!guards) {
    std::cerr << kRunFailure << guards.error() << "\n";
    return 101;
  }
  install_crash_hook();

  const bool allow_multiple =
      read_allow_multiple_instances(startup_settings_file(platform::roaming_data_dir()));

  InstanceDecision instance;
  if (!allow_multiple) {
    instance = decide_instance(argc, argv);
    if (instance.handed_over) {
      print_running_address();
      return 0;
    }
  }

  const auto how = run_shell(instance);
  if (!how.restart) return how.code;

  log::info(kLogTarget, "Restarting Velmora Vido");
  flush_all_log_writers(std::chrono::milliseconds(500));
  ::execv("/proc/self/exe", argv);
  log::error(kLogTarget, std::string("Restart failed: ") + std::strerror(errno));
  return 1;
}

}  // namespace vv::app
