// The JSON-RPC client of the app-server child: one JSON object per line on its standard
// input and output, without a "jsonrpc" member.
//
// `AppServerTransport` is the output side of one connection, shared by the client, the reader
// task and every request in flight. A request takes the next id (decimal from 1), waits in
// `pending` under its key (the id as decimal text) and writes its line from a task of its own,
// so a line is never cut short even when the request is abandoned. The reader task sorts every
// line the child writes into answers (handed to the waiting request) and inbound messages
// (notifications, server requests and trouble reports) for the connection's dispatch task.
//
// Everything here runs on the asynchronous runtime; requests may be abandoned (cancelled) at
// any wait, and their pending entry is removed on every way out.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace vv::codex_runtime {

using ClientOutcome = std::expected<nlohmann::json, AppServerClientError>;

// The fixed limit of `app_server_call`.
inline constexpr async::Duration kAppServerCallLimit = std::chrono::seconds(30);

struct InboundMessage {
  enum class Kind { kNotification, kServerRequest, kMalformed, kReadFailure, kConnectionClosed };
  Kind kind = Kind::kConnectionClosed;
  std::string method;
  // The JSON-RPC id exactly as received (server requests).
  nlohmann::json id;
  // null when the line has no "params".
  nlohmann::json params;
  // The description of a malformed line or the text of a read failure.
  std::string text;
  bool operator==(const InboundMessage&) const = default;
};

class AppServerTransport {
 public:
  AppServerTransport(async::Runtime& runtime, platform::Clock& clock,
                     std::unique_ptr<platform::PipeWriter> stdin_pipe);

  async::Runtime& runtime() { return runtime_; }
  platform::Clock& clock() { return clock_; }

  // Held for the whole write of one message, so lines never interleave.
  async::AsyncMutex<std::unique_ptr<platform::PipeWriter>> stdin_pipe;

  // Requests waiting for an answer, by key; the mutex is held only for one map operation.
  std::mutex pending_mutex;
  std::map<std::string, async::Sender<ClientOutcome>> pending;

  std::atomic<std::uint64_t> next_id{1};

 private:
  async::Runtime& runtime_;
  platform::Clock& clock_;
};

struct ReaderHandles {
  std::shared_ptr<AppServerTransport> transport;
  async::Receiver<InboundMessage> inbound;
};

// Creates the transport around the child's standard input and starts the reader task on the
// child's standard output; returns at once.
ReaderHandles spawn_app_server_reader(async::Runtime& runtime, platform::Clock& clock,
                                      std::unique_ptr<platform::PipeReader> stdout_pipe,
                                      std::unique_ptr<platform::PipeWriter> stdin_pipe);

// Writes one message as a compact JSON line.
[[nodiscard]] async::Task<std::expected<void, AppServerClientError>> write_app_server_message(
    std::shared_ptr<AppServerTransport> transport, nlohmann::json message);

// Sends a request and waits for its answer, without a limit of its own.
[[nodiscard]] async::Task<ClientOutcome> app_server_request(
    std::shared_ptr<AppServerTransport> transport, std::string method, nlohmann::json params);

// `app_server_request` bounded by 30 seconds on the transport's clock (`Timeout` then).
[[nodiscard]] async::Task<ClientOutcome> app_server_call(
    std::shared_ptr<AppServerTransport> transport, std::string method, nlohmann::json params);

// Answers a server request with {"id": id, "result": result}.
[[nodiscard]] async::Task<std::expected<void, AppServerClientError>> respond_to_server_request(
    std::shared_ptr<AppServerTransport> transport, nlohmann::json id, nlohmann::json result);

// How the reader sorts one line (exposed for tests). A response gives nothing here.
struct ClassifiedLine {
  bool is_response = false;
  // For a response: the key of its id, and the outcome to deliver.
  std::string key;
  ClientOutcome outcome;
  InboundMessage inbound;
};
ClassifiedLine classify_app_server_line(std::string_view line);

// The key of a JSON-RPC id: a string's own text, any other value's compact JSON text.
std::string request_key(const nlohmann::json& id);

}  // namespace vv::codex_runtime
