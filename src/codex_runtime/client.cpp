/*
 * A JSON-lines request client for an app-server child over its stdin and stdout pipes.
 * `spawn_app_server_reader` creates a shared transport and starts a detached reader task. The
 * reader classifies each stdout line: notifications, server requests and malformed lines go to the
 * inbound channel, while responses go to the waiter registered in `pending` under the response
 * id's key. `app_server_request` registers its waiter, writes the line from a detached task and
 * awaits the answer; `app_server_call` adds a time limit on top. When stdout ends or fails, every
 * pending waiter receives `transport_closed`.
 */
#include "codex_runtime/client.hpp"

#include <boost/system/system_error.hpp>

#include "codex_runtime/payload.hpp"
#include "util/json/decoder.hpp"
#include "util/utf8.hpp"

namespace vv::codex_runtime {

AppServerTransport::AppServerTransport(async::Runtime& runtime, platform::Clock& clock,
                                       std::unique_ptr<platform::PipeWriter> stdin_pipe_in)
    : stdin_pipe(std::move(stdin_pipe_in)), runtime_(runtime), clock_(clock) {}

// Requests register under `std::to_string` of their numeric id. A response therefore reaches its
// waiter only when this text of its id matches that string.
std::string request_key(const nlohmann::json& id) {
  return json_value_text(id);
}

// The rules are: no id means a notification, which needs a string method and no result or error.
// An id with a method is a server request, which must not have a result or error. An id without a
// method is a response, which must have a result or an error. For example, {"id":3,"result":{}}
// becomes a response keyed by the text of 3.
ClassifiedLine classify_app_server_line(std::string_view line) {
  ClassifiedLine out;
  auto malformed = [&](std::string text) {
    out.inbound.kind = InboundMessage::Kind::kMalformed;
    out.inbound.text = std::move(text);
    return out;
  };
  auto parsed = vv::json::parse(line);
  if (!parsed) return malformed("invalid app-server JSON: " + parsed.error().to_string());
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return malformed("invalid app-server message shape");
  const bool has_id = value.contains("id");
  const auto method = value.find("method");
  const bool has_method = method != value.end() && method->is_string();
  const bool has_result = value.contains("result");
  const bool has_error = value.contains("error");
  const bool answered = has_result || has_error;
  auto params = [&] {
    // A message without params gets null as its params.
    return value.contains("params") ? value.at("params") : nlohmann::json(nullptr);
  };
  if (!has_id) {
    if (!has_method || answered) return malformed("invalid app-server message shape");
    out.inbound.kind = InboundMessage::Kind::kNotification;
    out.inbound.method = method->get<std::string>();
    out.inbound.params = params();
    return out;
  }
  if (has_method) {
    if (answered) return malformed("invalid app-server message shape");
    out.inbound.kind = InboundMessage::Kind::kServerRequest;
    out.inbound.method = method->get<std::string>();
    out.inbound.id = value.at("id");
    out.inbound.params = params();
    return out;
  }
  if (!answered) return malformed("invalid app-server message shape");
  out.is_response = true;
  out.key = request_key(value.at("id"));
  // When both an error and a result are present, the error wins.
  if (has_error) {
    out.outcome = std::unexpected(AppServerClientError::rpc(value.at("error")));
  } else {
    out.outcome = value.at("result");
  }
  return out;
}

namespace {

// The map is swapped out under the lock and the senders are signalled after it is released, so no
// send happens while the lock is held.
void fail_pending(AppServerTransport& transport) {
  std::map<std::string, async::Sender<ClientOutcome>> drained;
  {
    std::lock_guard lock(transport.pending_mutex);
    drained.swap(transport.pending);
  }
  for (auto& [key, tx] : drained)
    tx.send(std::unexpected(AppServerClientError::transport_closed()));
}

// A read error or a line that is not valid UTF-8 sends one read-failure message and stops reading.
[[nodiscard]] async::Task<void> reader_task(std::shared_ptr<AppServerTransport> transport,
                                            std::unique_ptr<platform::PipeReader> stdout_pipe,
                                            async::Sender<InboundMessage> inbound) {
  platform::LineReader reader(std::move(stdout_pipe));
  for (;;) {
    auto line = co_await reader.next();
    if (line.kind == platform::LineReader::Line::kEnd) break;
    std::string failure;
    if (line.kind == platform::LineReader::Line::kError) {
      failure = line.error.message();
    } else if (!utf8::is_valid(line.text)) {
      failure = "stream did not contain valid UTF-8";
    }
    if (!failure.empty()) {
      InboundMessage m;
      m.kind = InboundMessage::Kind::kReadFailure;
      m.text = std::move(failure);
      inbound.send(std::move(m));
      break;
    }
    auto sorted = classify_app_server_line(line.text);
    if (!sorted.is_response) {
      inbound.send(std::move(sorted.inbound));
      continue;
    }
    std::optional<async::Sender<ClientOutcome>> waiter;
    {
      std::lock_guard lock(transport->pending_mutex);
      auto it = transport->pending.find(sorted.key);
      if (it != transport->pending.end()) {
        waiter = std::move(it->second);
        transport->pending.erase(it);
      }
    }
    // A response whose key has no waiter, because the request was abandoned or the id is unknown,
    // is dropped.
    if (waiter) waiter->send(std::move(sorted.outcome));
  }
  // After reading stops, every waiter fails first, and then a default-constructed message is sent
  // as the last inbound item.
  fail_pending(*transport);
  inbound.send(InboundMessage{});
}

// Removes the request's pending entry on every way out, the abandoned ones included.
struct PendingGuard {
  std::shared_ptr<AppServerTransport> transport;
  std::string key;
  // Runs when `app_server_request`'s frame is destroyed, including on timeout. Erasing a key the
  // reader already removed does nothing.
  ~PendingGuard() {
    std::lock_guard lock(transport->pending_mutex);
    transport->pending.erase(key);
  }
};

AppServerClientError write_error(const std::error_code& ec) {
  // A broken pipe or reset means the child went away; other write errors carry their own message.
  if (ec == std::errc::broken_pipe || ec == std::errc::connection_reset) {
    return AppServerClientError::transport_closed();
  }
  return AppServerClientError::transport(ec.message());
}

}  // namespace

ReaderHandles spawn_app_server_reader(async::Runtime& runtime, platform::Clock& clock,
                                      std::unique_ptr<platform::PipeReader> stdout_pipe,
                                      std::unique_ptr<platform::PipeWriter> stdin_pipe) {
  auto transport = std::make_shared<AppServerTransport>(runtime, clock, std::move(stdin_pipe));
  auto [tx, rx] = async::make_channel<InboundMessage>();
  async::spawn_detached(runtime, reader_task(transport, std::move(stdout_pipe), std::move(tx)));
  return ReaderHandles{std::move(transport), std::move(rx)};
}

async::Task<std::expected<void, AppServerClientError>> write_app_server_message(
    std::shared_ptr<AppServerTransport> transport, nlohmann::json message) {
  std::string buffer;
  buffer.reserve(128);
  try {
    // The strict handler throws on strings that are not valid UTF-8; that exception becomes an
    // encode error, so no such line is ever written.
    buffer = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(AppServerClientError::encode(e.what()));
  }
  buffer.push_back('\n');
  // The pipe is held under an async lock so concurrent writers never interleave partial lines. An
  // empty writer means the pipe is closed.
  auto guard = co_await transport->stdin_pipe.lock();
  if (!*guard) co_return std::unexpected(AppServerClientError::transport_closed());
  if (auto ec = co_await (*guard)->write_all(buffer)) co_return std::unexpected(write_error(ec));
  co_return std::expected<void, AppServerClientError>{};
}

async::Task<ClientOutcome> app_server_request(std::shared_ptr<AppServerTransport> transport,
                                              std::string method, nlohmann::json params) {
  // Ids come from an atomic counter, so each request on a transport gets a distinct key.
  const std::uint64_t id = transport->next_id.fetch_add(1);
  const std::string key = std::to_string(id);
  auto [answer_tx, answer_rx] = async::make_channel<ClientOutcome>();
  {
    std::lock_guard lock(transport->pending_mutex);
    // The waiter is registered before the write, so a reply that arrives before the write returns
    // still finds it.
    transport->pending.insert_or_assign(key, std::move(answer_tx));
  }
  PendingGuard guard{transport, key};
  nlohmann::json request = {
      {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};

  // The write runs in a task of its own, so an abandoned request still writes its whole line.
  using WriteOutcome = std::expected<void, AppServerClientError>;
  auto [written_tx, written_rx] = async::make_channel<WriteOutcome>();
  async::spawn_detached(
      transport->runtime(),
      [](std::shared_ptr<AppServerTransport> t, nlohmann::json r,
         async::Sender<WriteOutcome> done) -> async::Task<void> {
        done.send(co_await write_app_server_message(std::move(t), std::move(r)));
      }(transport, std::move(request), written_tx),
      [written_tx](const std::string& message) {
        written_tx.send(std::unexpected(AppServerClientError::transport(message)));
      });
  // The local sender is dropped so the receive returns empty if the task ends without sending,
  // which is handled just below.
  written_tx.reset();
  auto written = co_await written_rx.recv();
  if (!written) co_return std::unexpected(AppServerClientError::transport("write task ended"));
  if (!*written) co_return std::unexpected(written->error());

  auto answer = co_await answer_rx.recv();
  // An answer channel that closes without delivering an answer reads as the transport being
  // closed.
  if (!answer) co_return std::unexpected(AppServerClientError::transport_closed());
  co_return std::move(*answer);
}

async::Task<ClientOutcome> app_server_call(std::shared_ptr<AppServerTransport> transport,
                                           std::string method, nlohmann::json params) {
  auto& clock = transport->clock();
  // On timeout the inner request is abandoned: its guard removes the pending entry, while the
  // detached write still finishes its line.
  auto outcome = co_await platform::with_time_limit(
      clock, kAppServerCallLimit,
      app_server_request(std::move(transport), std::move(method), std::move(params)));
  if (!outcome) co_return std::unexpected(AppServerClientError::timeout());
  co_return std::move(*outcome);
}

async::Task<std::expected<void, AppServerClientError>> respond_to_server_request(
    std::shared_ptr<AppServerTransport> transport, nlohmann::json id, nlohmann::json result) {
  // The server's own id is echoed back unchanged, in whatever JSON type it arrived.
  nlohmann::json response = {{"id", std::move(id)}, {"result", std::move(result)}};
  co_return co_await write_app_server_message(std::move(transport), std::move(response));
}

}  // namespace vv::codex_runtime
