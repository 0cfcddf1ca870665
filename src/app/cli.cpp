#include "app/cli.hpp"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/reference.hpp"
#include "commands/register/registrations.hpp"
#include "config/app_config.hpp"
#include "shell/bridge_client.hpp"

namespace vv::app {
namespace {

constexpr std::string_view kUsage =
    "usage: velmora-work              start Velmora Vido and print the page's address\n"
    "       velmora-work call <command> [<json-args>] [--window main|overlay]\n"
    "       velmora-work events\n"
    "       velmora-work commands     print the command reference (Markdown)\n"
    "       velmora-work --help | --version\n";

int usage(std::string_view problem) {
  std::cerr << problem << "\n" << kUsage;
  return 2;
}

int help() {
  std::cout << kUsage;
  return 0;
}

bool is_help(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

int call(const std::vector<std::string>& args) {
  std::string window = "main";
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_help(args[i])) return help();
    if (args[i] == "--window") {
      if (i + 1 >= args.size()) return usage("--window needs a window label");
      window = args[++i];
      if (window != "main" && window != "overlay") return usage("unknown window: " + window);
    } else if (args[i].starts_with("--window=")) {
      window = args[i].substr(9);
      if (window != "main" && window != "overlay") return usage("unknown window: " + window);
    } else if (args[i].starts_with("-")) {
      // No command name or argument object starts with "-".
      return usage("unknown option: " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.empty()) return usage("missing command name");
  if (positional.size() > 2) return usage("too many arguments");
  std::optional<std::string> json_args;
  if (positional.size() == 2) json_args = positional[1];
  return shell::run_call_client(positional[0], json_args, window, std::cout, std::cerr);
}

// A mode that takes no arguments: its own run, or the usage.
template <class Run>
int without_arguments(std::string_view mode, const std::vector<std::string>& rest, Run run) {
  if (rest.empty()) return run();
  if (rest.size() == 1 && is_help(rest[0])) return help();
  return usage(std::string(mode) + " takes no arguments");
}

}  // namespace

std::optional<int> run_client_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view mode = argv[1];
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
  if (mode == "help" || is_help(mode)) return help();
  if (mode == "--version") {
    std::cout << "velmora-work " << config::kVersion << "\n";
    return 0;
  }
  // The start takes no options. Other words start the program, which ignores them (a second
  // start hands them to the first instance, which ignores them too).
  if (mode.starts_with("-")) return usage("unknown option: " + std::string(mode));
  return std::nullopt;
}

}  // namespace vv::app
