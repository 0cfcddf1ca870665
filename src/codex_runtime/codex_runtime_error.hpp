// The failures of the agent runtime, nested in one another, each with its display text.
//
// `CodexServiceError` is what runtime operations hand to their callers; it may wrap an
// `AppServerStartError` (starting or stopping the app-server child), an
// `AppServerClientError` (the JSON-RPC client) or a `SessionMapError` (the binding store).
// The display texts are English and reach the front end unchanged. Plain values; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace vv::codex_runtime {

class [[nodiscard]] AppServerClientError {
 public:
  enum class Kind { kTransportClosed, kTransport, kRpc, kEncode, kTimeout };

  static AppServerClientError transport_closed() { return {Kind::kTransportClosed, {}, {}}; }
  static AppServerClientError transport(std::string text) {
    return {Kind::kTransport, std::move(text), {}};
  }
  static AppServerClientError rpc(nlohmann::json error) {
    return {Kind::kRpc, {}, std::move(error)};
  }
  static AppServerClientError encode(std::string text) {
    return {Kind::kEncode, std::move(text), {}};
  }
  static AppServerClientError timeout() { return {Kind::kTimeout, {}, {}}; }

  Kind kind() const { return kind_; }
  const nlohmann::json& rpc_error() const { return rpc_; }
  std::string text() const;
  bool operator==(const AppServerClientError&) const = default;

 private:
  AppServerClientError(Kind kind, std::string text, nlohmann::json rpc)
      : kind_(kind), text_(std::move(text)), rpc_(std::move(rpc)) {}
  Kind kind_;
  std::string text_;
  nlohmann::json rpc_;
};

class [[nodiscard]] AppServerStartError {
 public:
  enum class Kind {
    kExecutableNotFound,
    kStart,
    kVersionCheck,
    kVersionMismatch,
    kMissingPipe,
    kInitialize,
    kPrepareHome,
    kStop,
  };

  static AppServerStartError executable_not_found() { return {Kind::kExecutableNotFound, {}}; }
  static AppServerStartError start(std::string os_error) {
    return {Kind::kStart, std::move(os_error)};
  }
  static AppServerStartError version_check(std::string os_error) {
    return {Kind::kVersionCheck, std::move(os_error)};
  }
  static AppServerStartError version_mismatch(std::string expected, std::string actual);
  static AppServerStartError missing_pipe(std::string name) {
    return {Kind::kMissingPipe, std::move(name)};
  }
  static AppServerStartError initialize(AppServerClientError error);
  static AppServerStartError prepare_home(std::string os_error) {
    return {Kind::kPrepareHome, std::move(os_error)};
  }
  static AppServerStartError stop(std::string error) { return {Kind::kStop, std::move(error)}; }

  Kind kind() const { return kind_; }
  std::string text() const;
  bool operator==(const AppServerStartError&) const = default;

 private:
  AppServerStartError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  // The operating-system text, the pipe name, or the inner error's display text.
  std::string detail_;
  std::string expected_;
};

class [[nodiscard]] SessionMapError {
 public:
  enum class Kind { kLockPoisoned, kDatabase };
  static SessionMapError lock_poisoned() { return {Kind::kLockPoisoned, {}}; }
  static SessionMapError database(std::string sqlite_text) {
    return {Kind::kDatabase, std::move(sqlite_text)};
  }
  Kind kind() const { return kind_; }
  std::string text() const;
  bool operator==(const SessionMapError&) const = default;

 private:
  SessionMapError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

class [[nodiscard]] CodexServiceError {
 public:
  enum class Kind {
    kProcess,
    kSessionMap,
    kExec,
    kAppServer,
    kMissingResponseId,
    kPrepareConfig,
    kApprovalNotFound,
    kTurnAlreadyActive,
    kCancelled,
    kUpdatePending,
    kStartupTimeout,
    kFailed,
  };

  static CodexServiceError process(AppServerStartError e) { return {Kind::kProcess, std::move(e)}; }
  static CodexServiceError session_map(SessionMapError e) {
    return {Kind::kSessionMap, std::move(e)};
  }
  // The headless-run error is carried by its display text.
  static CodexServiceError exec(std::string exec_error_text) {
    return {Kind::kExec, std::move(exec_error_text)};
  }
  static CodexServiceError app_server(AppServerClientError e) {
    return {Kind::kAppServer, std::move(e)};
  }
  static CodexServiceError missing_response_id(std::string member) {
    return {Kind::kMissingResponseId, std::move(member)};
  }
  static CodexServiceError prepare_config(std::string error) {
    return {Kind::kPrepareConfig, std::move(error)};
  }
  static CodexServiceError approval_not_found() { return {Kind::kApprovalNotFound, {}}; }
  static CodexServiceError turn_already_active() { return {Kind::kTurnAlreadyActive, {}}; }
  static CodexServiceError cancelled() { return {Kind::kCancelled, {}}; }
  static CodexServiceError update_pending() { return {Kind::kUpdatePending, {}}; }
  static CodexServiceError startup_timeout() { return {Kind::kStartupTimeout, {}}; }
  // A failure around a run (settings, workspace, database, budget), carried by its display
  // text; callers tell it from the runtime's own kinds only.
  static CodexServiceError failed(std::string text) { return {Kind::kFailed, std::move(text)}; }

  Kind kind() const { return kind_; }
  const AppServerStartError* start_error() const {
    return std::get_if<AppServerStartError>(&inner_);
  }
  const AppServerClientError* client_error() const {
    return std::get_if<AppServerClientError>(&inner_);
  }
  std::string text() const;
  bool operator==(const CodexServiceError&) const = default;

 private:
  using Inner = std::variant<std::monostate, std::string, AppServerStartError, AppServerClientError,
                             SessionMapError>;
  CodexServiceError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  Inner inner_;
};

}  // namespace vv::codex_runtime
