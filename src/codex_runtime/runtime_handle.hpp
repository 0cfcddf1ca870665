// `CodexRuntime`: the agent runtime handle every runtime operation receives.
//
// Copies share everything but the configuration values (paths, limits, clock): the client slot and
// the registries are reference-counted, each behind its own `AsyncMutex`. Code outside the runtime
// folder reaches the registries only through turn_registry.hpp, where their lock order is written.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/mutex.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/exec_limits.hpp"
#include "codex_runtime/provider_watch.hpp"
#include "codex_runtime/registry.hpp"
#include "platform/clock.hpp"
#include "store/main_connection.hpp"

namespace vv::codex_runtime {

struct AppServerClient;
class RuntimeDb;

// What writing the configuration home left behind: the open runtime database, or the error
// that stopped it (kept until a later write succeeds). Behind a blocking mutex held for a
// copy or an assignment only.
struct ConfigHomeState {
  std::mutex mutex;
  std::shared_ptr<RuntimeDb> db;
  std::optional<CodexServiceError> error;
};

template <class T>
using SharedLocked = std::shared_ptr<async::AsyncMutex<T>>;

struct CodexRuntime {
  std::filesystem::path codex_home;
  // From ONDRELLE_CODEX_PATH when the handle was built.
  std::optional<std::filesystem::path> codex_path;
  async::Duration request_timeout = std::chrono::seconds(30);
  // How long an interactive turn may wait for its model provider with nothing heard.
  async::Duration provider_silence_limit = kProviderSilenceLimit;
  // The waits of headless runs (the run limit, the stop and joins after it).
  ExecLimits exec_limits;

  SharedLocked<std::shared_ptr<AppServerClient>> app_server;
  // The app-server child's variables (`ensure_codex_provider_config`); headless runs bring
  // their own (`ExecRequest::env`).
  SharedLocked<std::map<std::string, std::string>> provider_env;
  SharedLocked<std::map<std::string, ActiveTurn>> active_turns;
  SharedLocked<std::map<std::string, PendingApproval>> pending_approvals;
  SharedLocked<std::map<std::string, ApprovalPolicy>> approval_policies;
  SharedLocked<ThreadProgress> thread_progress;
  SharedLocked<std::map<std::string, SessionTurn>> session_turns;
  SharedLocked<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> background_cancels;
  SharedLocked<std::map<std::string, SessionCapture>> turn_captures;
  SharedLocked<std::shared_ptr<store::MainConnection>> usage_db;
  SharedLocked<std::map<std::pair<std::uint64_t, std::string>, std::string>> thread_sessions;
  // The runtime's process ids of each turn's commands, as "item/started" named them; read
  // when the turn is stopped (turn_processes.hpp).
  SharedLocked<std::map<TurnKey, std::vector<std::string>>> turn_commands;
  std::shared_ptr<ConfigHomeState> config_home_state;

  // The program's runtime and clock, which outlive every handle.
  async::Runtime* runtime = nullptr;
  platform::Clock* clock = nullptr;

  // A handle with empty registries; `codex_path` is read from ONDRELLE_CODEX_PATH.
  static CodexRuntime create(async::Runtime& runtime, platform::Clock& clock,
                             std::filesystem::path codex_home);
};

}  // namespace vv::codex_runtime
