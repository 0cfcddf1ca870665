// The local WebSocket bridge between the IDE editor and one language server.
//
// It listens on 127.0.0.1 at the session's port and serves one client: a connection must
// carry an accepted token (query "token" or header "X-Velmora-Token") and no Origin other than
// the program's own pages, because the server may run project code; refused connections are
// answered with an HTTP error and the bridge keeps waiting. Client text messages go to the
// server's standard input as base-protocol frames; server frames come back as text messages;
// server standard-error lines come back as "window/logMessage" notifications. The client's
// first initialize request is answered by the bridge with fixed capabilities and is also
// handed to the server, whose own answer to it is consumed. Runs as one task on the runtime;
// network code stays in bridge.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace vv::lsp {

inline constexpr std::string_view kLspBridgeTarget = "ondrelle_tormalind_lib::lsp::bridge";

struct BridgeInputs {
  std::string language_id;
  std::string project_dir;
  std::string display_name;
  std::string server_command;
  std::uint16_t port = 0;
  // A socket already listening on 127.0.0.1 at `port`, or none: the bridge binds the port.
  platform::UniqueFd listener;
  // Tokens a client may present (the session's own, and the program's bridge token).
  std::vector<std::string> tokens;
  // The port of the program's own pages, whose Origin is accepted; 0 when none.
  std::uint16_t page_port = 0;
  std::unique_ptr<platform::PipeWriter> server_stdin;
  std::unique_ptr<platform::PipeReader> server_stdout;
  std::unique_ptr<platform::PipeReader> server_stderr;
};

// The compact canned answer to the client's first initialize request.
std::string canned_initialize_response(const std::string& display_name);
// The notification that carries one standard-error line of the server.
std::string log_notification(const std::string& line);

// Serves the bridge to its end; the error text when it ended with one.
[[nodiscard]] async::Task<std::optional<std::string>> run_lsp_bridge(async::Runtime& runtime,
                                                                     BridgeInputs inputs);

}  // namespace vv::lsp
