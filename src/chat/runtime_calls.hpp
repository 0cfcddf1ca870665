// The guarded runtime calls of the chat send path: getting the shared app-server, resuming or
// starting the session's runtime thread and starting the turn, each waiting on three things at
// once (the call's own answer, the runtime's request limit, the turn's cancel flag).
//
// A guarded call holds no registry lock while it waits; the cancel flag is read without a lock
// every 10 ms of the runtime's clock. A call that loses the race is abandoned where it stands
// (the client removes its pending entry; a start ends the children it began). Awaited on the
// send path's own task.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "chat/turn_input.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/registry.hpp"
#include "codex_runtime/runtime_handle.hpp"

namespace vv::codex_runtime {
struct AppServerClient;
}

namespace vv::chat {

inline constexpr auto kCancelPollInterval = std::chrono::milliseconds(10);

// How a guarded call ended when it did not succeed.
struct GuardedFailure {
  enum class Kind { kRequest, kTimedOut, kCancelled };
  Kind kind = Kind::kRequest;
  // The runtime's own error (kRequest only).
  std::optional<codex_runtime::CodexServiceError> error;

  // A JSON-RPC error answer of the app-server (not a closed transport or a time-out).
  bool is_rpc_error() const;
  // "Codex startup RPC timed out", "Codex turn was cancelled", or the runtime's error.
  codex_runtime::CodexServiceError service_error() const;
};

template <class T>
using Guarded = std::expected<T, GuardedFailure>;

// The app-server client to use: the running one or a new one (the start's own error text on
// failure).
[[nodiscard]] async::Task<Guarded<std::shared_ptr<codex_runtime::AppServerClient>>>
ensure_app_server(codex_runtime::CodexRuntime runtime,
                  std::shared_ptr<codex_runtime::TurnState> token);

// "thread/resume" of the bound thread, "thread/start" of a new one, "turn/start": the JSON
// result of each.
[[nodiscard]] async::Task<Guarded<nlohmann::json>> resume_thread(
    codex_runtime::CodexRuntime runtime, std::shared_ptr<codex_runtime::AppServerClient> client,
    std::shared_ptr<codex_runtime::TurnState> token, std::string thread_id,
    const TurnRequest& request);
[[nodiscard]] async::Task<Guarded<nlohmann::json>> start_thread(
    codex_runtime::CodexRuntime runtime, std::shared_ptr<codex_runtime::AppServerClient> client,
    std::shared_ptr<codex_runtime::TurnState> token, const TurnRequest& request);
[[nodiscard]] async::Task<Guarded<nlohmann::json>> start_turn(
    codex_runtime::CodexRuntime runtime, std::shared_ptr<codex_runtime::AppServerClient> client,
    std::shared_ptr<codex_runtime::TurnState> token, std::string thread_id,
    const TurnRequest& request);

// The parameters of the three requests (written with their members in key order).
nlohmann::json resume_thread_params(const std::string& thread_id, const TurnRequest& request);
nlohmann::json start_thread_params(const TurnRequest& request);
nlohmann::json start_turn_params(const std::string& thread_id, const TurnRequest& request);

}  // namespace vv::chat
