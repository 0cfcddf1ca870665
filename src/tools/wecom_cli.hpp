// The probe of the WeCom command-line tool: which copy runs, its version and its own local
// authorisation (separate from the bot ID and secret of the WeCom IM channel), and the
// Chinese diagnostic lines for it.
//
// Candidates, tried in order: the shipped copy, "wecom-cli" on the helper PATH, and
// "npx -y @wecom/cli". Each run is one child with a time limit on the given clock (60 s for
// "--version", 20 s for each authorisation query); at the limit the child and everything it
// started are ended. The probe runs at most five children, one after the other, and never
// fails.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::tools {

struct WecomCliCandidate {
  std::string program;
  std::vector<std::string> args;
  std::string source;
};

enum class WecomCliAuthState { kAuthorized, kNotInitialized, kLegacyCredentials, kUnavailable };

struct WecomCliProbe {
  std::string source;
  std::optional<std::string> version;
  std::optional<std::string> detail;
  WecomCliAuthState state = WecomCliAuthState::kUnavailable;
};

struct CliRun {
  std::optional<int> exit_code;  // nothing when a signal ended it
  std::string out;               // trimmed, invalid UTF-8 replaced
  std::string err;
};

std::vector<WecomCliCandidate> wecom_cli_candidates();

// "Failed to start <source>: <system text>" or "Timed out while running <source>."
[[nodiscard]] async::Task<std::expected<CliRun, std::string>> run_cli_with_limit(
    async::Runtime& runtime, platform::Clock& clock, const WecomCliCandidate& candidate,
    std::vector<std::string> extra, std::chrono::seconds limit);

// $WECOM_CLI_CONFIG_DIR when set and not empty, else ~/.config/wecom (./.config/wecom
// without a home folder).
std::filesystem::path wecom_cli_config_dir();

[[nodiscard]] async::Task<WecomCliProbe> probe_wecom_cli(async::Runtime& runtime,
                                                         platform::Clock& clock);

std::vector<std::string> wecom_cli_diagnostics(const WecomCliProbe& probe);

}  // namespace vv::tools
