/*
 * Builds the display text of every runtime error kind. The texts nest: a start error made by
 * `initialize` keeps its client error's text as its detail, and a service error that wraps another
 * error asks that error for its text. Each service factory stores the variant member that matches
 * its kind, and `text` reads it back with `std::get`.
 */
#include "codex_runtime/codex_runtime_error.hpp"

namespace vv::codex_runtime {

std::string AppServerClientError::text() const {
  switch (kind_) {
    case Kind::kTransportClosed:
      return "app-server transport closed";
    case Kind::kTransport:
      return "app-server transport error: " + text_;
    case Kind::kRpc:
      // The error object is dumped compactly, with non-ASCII kept, and invalid UTF-8 replaced
      // instead of thrown. For example {"code":-32600,"message":"bad"} gives app-server RPC error:
      // {"code":-32600,"message":"bad"}.
      return "app-server RPC error: " +
             rpc_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Kind::kEncode:
      return "failed to encode app-server request: " + text_;
    case Kind::kTimeout:
      return "app-server RPC timed out";
  }
  // Reached only for a kind value outside the enumerators, which gets an empty text.
  return {};
}

// The found version goes into the detail and the expected one into its own field, so the text
// reads "expected A, found B".
AppServerStartError AppServerStartError::version_mismatch(std::string expected,
                                                          std::string actual) {
  AppServerStartError e(Kind::kVersionMismatch, std::move(actual));
  e.expected_ = std::move(expected);
  return e;
}

// Only the client error's display text is kept, so its kind cannot be read back from the start
// error.
AppServerStartError AppServerStartError::initialize(AppServerClientError error) {
  return {Kind::kInitialize, error.text()};
}

std::string AppServerStartError::text() const {
  switch (kind_) {
    case Kind::kExecutableNotFound:
      return "Codex executable was not found; set ONDRELLE_CODEX_PATH to its path";
    case Kind::kStart:
      return "failed to start Codex app-server: " + detail_;
    case Kind::kVersionCheck:
      return "failed to inspect Codex version: " + detail_;
    case Kind::kVersionMismatch:
      return "Codex version mismatch: expected " + expected_ + ", found " + detail_;
    case Kind::kMissingPipe:
      return "Codex app-server did not expose " + detail_;
    case Kind::kInitialize:
      return "Codex app-server initialization failed: " + detail_;
    case Kind::kPrepareHome:
      return "failed to prepare CODEX_HOME: " + detail_;
    case Kind::kStop:
      return "failed to stop Codex app-server: " + detail_;
  }
  return {};
}

std::string SessionMapError::text() const {
  switch (kind_) {
    case Kind::kLockPoisoned:
      return "Codex session map lock was poisoned";
    case Kind::kDatabase:
      return "Codex session map database error: " + detail_;
  }
  return {};
}

std::string CodexServiceError::text() const {
  switch (kind_) {
    case Kind::kProcess:
      // The `process` factory always stores an `AppServerStartError` with this kind, so this
      // `std::get` matches.
      return std::get<AppServerStartError>(inner_).text();
    case Kind::kSessionMap:
      return std::get<SessionMapError>(inner_).text();
    case Kind::kExec:
      return std::get<std::string>(inner_);
    case Kind::kAppServer:
      return "Codex app-server request failed: " + std::get<AppServerClientError>(inner_).text();
    case Kind::kMissingResponseId:
      return "Codex app-server response did not include " + std::get<std::string>(inner_);
    case Kind::kPrepareConfig:
      return "failed to prepare Codex provider config: " + std::get<std::string>(inner_);
    case Kind::kApprovalNotFound:
      return "Codex approval request was not found or expired";
    case Kind::kTurnAlreadyActive:
      return "session already has an active Codex turn";
    case Kind::kCancelled:
      return "Codex turn was cancelled";
    case Kind::kUpdatePending:
      return "waiting for updater installation";
    case Kind::kStartupTimeout:
      return "Codex startup RPC timed out";
    case Kind::kFailed:
      return std::get<std::string>(inner_);
  }
  return {};
}

}  // namespace vv::codex_runtime
