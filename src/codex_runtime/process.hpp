// The shared app-server child: finding the runtime executable, checking its pinned version,
// starting it as "app-server --listen stdio://", the "initialize" exchange, and the client
// slot of `CodexRuntime` that holds the one running connection.
//
// Nothing starts the app-server at program start: the first caller that needs it starts it
// through `start_app_server`, later callers get the same client until its child exits or the
// safety stop (safety_stop.hpp) ends it. A start holds the slot lock from its first step to
// its last (with `provider_env` across the version check and "initialize"), so concurrent
// callers queue behind it. A start that is abandoned (its caller's time limit) releases both
// locks and ends every child it started, the "--version" child included.
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "codex_runtime/client.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {

inline constexpr std::string_view kPinnedCodexVersion = "0.156.1";
inline constexpr std::size_t kStderrTailLines = 200;

struct AppServerProcess {
  platform::ChildProcess child;
  std::uint32_t pid = 0;
  // Set once the safety stop confirmed the process tree ended.
  bool stopped = false;
  // Set once a watcher looks after a tree whose end could not be confirmed.
  bool watched = false;
};

using StderrTail = async::AsyncMutex<std::deque<std::string>>;

// One running app-server connection, shared by the slot, the dispatch task and callers.
struct AppServerClient {
  std::filesystem::path executable;
  nlohmann::json initialize_result;
  std::shared_ptr<AppServerTransport> transport;
  std::shared_ptr<StderrTail> stderr_tail;
  std::uint64_t generation = 0;
  async::AsyncMutex<async::Receiver<InboundMessage>> inbound;
  async::AsyncMutex<AppServerProcess> process;

  AppServerClient(std::filesystem::path exe, nlohmann::json init,
                  std::shared_ptr<AppServerTransport> t, std::shared_ptr<StderrTail> tail,
                  std::uint64_t gen, async::Receiver<InboundMessage> rx, AppServerProcess p)
      : executable(std::move(exe)),
        initialize_result(std::move(init)),
        transport(std::move(t)),
        stderr_tail(std::move(tail)),
        generation(gen),
        inbound(std::move(rx)),
        process(std::move(p)) {}
};

// The runtime executable: the override alone when given; else CODEX_PATH, the folders around
// the running program, the npm package under the working folder, and PATH, in that order.
[[nodiscard]] std::expected<std::filesystem::path, AppServerStartError> locate_codex_executable(
    const std::optional<std::filesystem::path>& override_path);

// Runs "<executable> --version" and checks it against the pinned version.
[[nodiscard]] async::Task<std::expected<void, AppServerStartError>> check_codex_version(
    const CodexRuntime& runtime, const std::filesystem::path& executable);

// Starts the standard-error drain: keeps the child's last 200 lines in `tail` as they came (a
// byte sequence that is not UTF-8 as U+FFFD) and logs each line that is not blank at the level
// it carries (`runtime_line_level`), cleaned by `redact_runtime_stderr_line`. It reads until
// the pipe ends or fails.
void spawn_app_server_pipe_task(async::Runtime& runtime,
                                std::unique_ptr<platform::PipeReader> stderr_pipe,
                                std::shared_ptr<StderrTail> tail, std::vector<std::string> secrets);

// A standard-error line as the log shows it: every value of `secrets` (the credentials handed
// to the child) and anything that looks like a credential "[REDACTED]", control sequences
// removed, cut to the redaction limit.
std::string redact_runtime_stderr_line(std::string line, const std::vector<std::string>& secrets);
// The level a cleaned runtime line was written at: its level word ("ERROR", "WARN", "INFO",
// "DEBUG", "TRACE"), first or after the time stamp; warning for a line without one (the
// runtime's children write their failures so).
log::Level runtime_line_level(std::string_view line);
// The credentials a runtime child is given in `env`: the values of its "*_API_KEY" variables
// long enough to be secrets, longest first so that a key holding another is replaced whole.
std::vector<std::string> runtime_credentials(const std::map<std::string, std::string>& env);

// Creates the home, locates and checks the executable, starts the child and runs the
// "initialize" exchange; the client it returns is in no slot and has no dispatch task (its
// inbound messages wait in `inbound`).
[[nodiscard]] async::Task<std::expected<std::shared_ptr<AppServerClient>, AppServerStartError>>
launch_app_server(const CodexRuntime& runtime, std::map<std::string, std::string> provider_env);

// Get-or-start: the running client of the slot, or a new one put into the slot with its
// dispatch task started.
[[nodiscard]] async::Task<std::expected<std::shared_ptr<AppServerClient>, CodexServiceError>>
start_app_server(CodexRuntime runtime);

}  // namespace vv::codex_runtime
