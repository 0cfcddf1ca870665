/*
 * Parses the executable's arguments and sends each client mode to its handler. `call` collects a
 * command name, optional JSON argument text and a `--window` choice of main or overlay, then hands
 * them to the bridge client. `events` and `commands` go through `without_arguments`, which lets
 * only a lone help flag through. Help and version print to standard output. Every usage mistake
 * prints the problem and the usage to standard error and yields exit code 2. `run_client_command`
 * returns empty only when there is no argument at all, which tells the caller to start the
 * program.
 */
#include "app/cli.hpp"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/reference.hpp"
#include "commands/register/registrations.hpp"
#include "config/app_config.hpp"
#include "platform/folders.hpp"
#include "shell/bridge_client.hpp"

namespace vv::app {
namespace {

constexpr std::string_view kUsage =
    "usage: velmora-work              start Velmora Vido and print the page's address\n"
    "       velmora-work call <command> [<json-args>] [--window main|overlay]\n"
    "       velmora-work events\n"
    "       velmora-work commands     print the command reference (Markdown)\n"
    "       velmora-work --help | --version\n";

constexpr std::string_view kSubcommands = "call, events, commands, help";

// Returns the usage-mistake exit code, so that every caller can simply `return usage(...)`.
int usage(std::string_view problem) {
  std::cerr << problem << "\n" << kUsage;
  return 2;
}

// The environment the program reads, and where its files are for the current environment.
constexpr std::string_view kEnvironment =
    "\nenvironment:\n"
    "  RUST_LOG                      log level of the program's own outputs (error .. trace,\n"
    "                                or target=level directives)\n"
    "  NO_COLOR                      no colour on standard error\n"
    "  XDG_DATA_HOME, XDG_STATE_HOME, HOME, XDG_DESKTOP_DIR, TMPDIR\n"
    "                                where the data folders, workspace and shortcut go\n"
    "  ONDRELLE_CODEX_PATH           the agent runtime's executable (else CODEX_PATH, a codex\n"
    "                                beside the program, ./node_modules/@openai/codex-linux-x64/\n"
    "                                vendor/x86_64-unknown-linux-musl/bin/codex, codex on PATH)\n"
    "  ONDRELLE_TORMALIND_MCP_HOST   the maker's MCP host executable\n"
    "  VELMORA_BRIDGE_PORT           a fixed port for the loopback bridge\n"
    "  TORMALIND_DISABLE_STARTUP_HEARTBEAT=1   no coordinator heartbeat at start\n"
    "  TORMALIND_COLLAB_TRIAL_SPEC_JSON, TORMALIND_COLLAB_TRIAL_KEEP_ARTIFACTS\n"
    "  VELMORA_MARKET_URL, VELMORA_MARKET_BASIC_USER, VELMORA_MARKET_BASIC_PASSWORD\n"
    "  TORMALIND_MARKETING_URL, VELMORA_UPDATE_HEALTH_FILE, VELMORA_UPDATE_HEALTH_TOKEN\n"
    "  TORMALIND_VELMORA_CUT_URL, TORMALIND_VELMORA_CUT_ROOT, WECOM_CLI_CONFIG_DIR, COMPUTERNAME\n";

// A folder lookup that finds no home folder prints a placeholder in the help text instead of an
// empty path.
std::string shown(const std::optional<std::filesystem::path>& dir) {
  return dir ? dir->string() : std::string("(no home folder)");
}

int help() {
  std::cout << kUsage << kEnvironment << "\nfiles:\n"
            << "  settings, key, database, runtime home, skills   "
            << shown(platform::roaming_data_dir()) << "\n"
            << "  logs, bridge.json, instance lock                 "
            << shown(platform::local_data_dir()) << "\n";
  return 0;
}

bool is_help(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

int call(const std::vector<std::string>& args) {
  std::string window = "main";
  std::vector<std::string> positional;
  // A help flag anywhere among the call arguments wins, even after other words: `call foo --help`
  // prints the help and exits 0.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_help(args[i])) return help();
    if (args[i] == "--window") {
      if (i + 1 >= args.size()) return usage("--window needs a window label");
      window = args[++i];
      if (window != "main" && window != "overlay") return usage("unknown window: " + window);
    } else if (args[i].starts_with("--window=")) {
      // Nine characters is the length of "--window=", so "--window=overlay" gives "overlay". An
      // empty value after "=" fails the check below as an unknown window.
      window = args[i].substr(9);
      if (window != "main" && window != "overlay") return usage("unknown window: " + window);
    } else if (args[i].starts_with("-")) {
      // No command name or argument object starts with "-".
      return usage("unknown option: " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  // For example, `call list '{"a":1}'` leaves two positional words, the name and the argument
  // text. One word sends no argument text; a third word is rejected.
  if (positional.empty()) return usage("missing command name");
  if (positional.size() > 2) return usage("too many arguments");
  std::optional<std::string> json_args;
  if (positional.size() == 2) json_args = positional[1];
  return shell::run_call_client(positional[0], json_args, window, std::cout, std::cerr);
}

// A mode that takes no arguments: its own run, or the usage.
template <class Run>
int without_arguments(std::string_view mode, const std::vector<std::string>& rest, Run run) {
  // `events` runs the client, `events --help` prints the help, and `events x` or `events --help x`
  // is a usage mistake.
  if (rest.empty()) return run();
  if (rest.size() == 1 && is_help(rest[0])) return help();
  return usage(std::string(mode) + " takes no arguments");
}

}  // namespace

std::optional<int> run_client_command(int argc, char** argv) {
  // No mode word means a bare start, which is left to the caller.
  if (argc < 2) return std::nullopt;
  const std::string_view mode = argv[1];
  // Copies argv[2] to the end; this is empty when only the mode was given.
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (mode == "call") return call(rest);
  if (mode == "events") {
    return without_arguments(mode, rest,
                             [] { return shell::run_events_client(std::cout, std::cerr); });
  }
  if (mode == "commands") {
    return without_arguments(mode, rest, [] {
      std::cout << commands::command_reference_markdown(*commands::build_command_registry());
      return 0;
    });
  }
  // "help", "--help" and "-h" all lead to the same help text.
  if (mode == "help" || is_help(mode)) return help();
  if (mode == "--version") {
    std::cout << "velmora-work " << config::kVersion << "\n";
    return 0;
  }
  // The start takes no arguments: a mistyped word must not make a profile or reach a running
  // instance as if it were a start.
  if (mode.starts_with("-")) return usage("unknown option: " + std::string(mode));
  return usage("unknown command: " + std::string(mode) + " (one of " + std::string(kSubcommands) +
               ")");
}

}  // namespace vv::app
