#include "app/cli.hpp"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_client.hpp"

namespace vv::app {
namespace {

constexpr std::string_view kUsage =
    "usage: velmora-work call <command> [<json-args>] [--window main|overlay]\n"
    "       velmora-work events\n";

int usage(std::string_view problem) {
  std::cerr << problem << "\n" << kUsage;
  return 2;
}

int call(const std::vector<std::string>& args) {
  std::string window = "main";
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--window") {
      if (i + 1 >= args.size()) return usage("--window needs a window label");
      window = args[++i];
      if (window != "main" && window != "overlay") return usage("unknown window: " + window);
    } else if (args[i].starts_with("--window=")) {
      window = args[i].substr(9);
      if (window != "main" && window != "overlay") return usage("unknown window: " + window);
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

}  // namespace

std::optional<int> run_client_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view mode = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (mode == "call") return call(rest);
  if (mode == "events") {
    if (!rest.empty()) return usage("events takes no arguments");
    return shell::run_events_client(std::cout, std::cerr);
  }
  return std::nullopt;
}

}  // namespace vv::app
