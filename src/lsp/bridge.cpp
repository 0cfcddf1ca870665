/*
 * Bridges an editor WebSocket to a language server using Boost.Asio and Beast coroutines.
 * run_lsp_bridge binds or adopts the listening socket, then accepts connections one at a time
 * until one passes the peer check, the HTTP upgrade and admitted; each refused connection gets a
 * plain HTTP reply and the loop goes on. With that one WebSocket open, a Relay holds the shared
 * state, and three loops run at once. client_loop frames client text onto the server's stdin.
 * server_output_loop reads stdout through FrameReader and sends the frames back. server_error_loop
 * turns stderr lines into log notifications. The first loop to finish ends the other two.
 */
#include "lsp/bridge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "async/mutex.hpp"
#include "platform/socket_owner.hpp"
#include "util/log.hpp"
#include "util/log_throttle.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::lsp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kTokenHeader = "X-Velmora-Token";

using Socket = websocket::stream<tcp::socket>;

// Whether the upgrade request may drive the server: an accepted token and, when an Origin is
// sent, one of the program's own pages.
bool admitted(const http::request<http::string_body>& req, const BridgeInputs& in) {
  // Two or more Origin headers are refused outright instead of picking one to check.
  if (req.count(http::field::origin) > 1) return false;
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    const std::string value(origin->value());
    const std::string port = std::to_string(in.page_port);
    if (in.page_port == 0 ||
        (value != "http://127.0.0.1:" + port && value != "http://localhost:" + port))
      return false;
  }
  // Tokens from both the header and the query are collected, and a match from either one admits
  // the request.
  std::vector<std::string> presented;
  if (auto h = req.find(kTokenHeader); h != req.end()) presented.emplace_back(h->value());
  if (auto target = boost::urls::parse_origin_form(req.target())) {
    auto params = target->params();
    // has_value is false for a bare "token" parameter with no '=', so that form presents nothing.
    if (auto it = params.find("token"); it != params.end() && (*it).has_value) {
      presented.push_back((*it).value);
    }
  }
  for (const auto& p : presented) {
    for (const auto& t : in.tokens) {
      // Empty configured tokens are skipped, so an empty presented token never matches. The
      // comparison takes the same time wherever the texts differ.
      if (!t.empty() && util::equal_constant_time(p, t)) return true;
    }
  }
  return false;
}

// Write errors are ignored; the socket is closed either way so the accept loop can move on.
async::Task<void> refuse(tcp::socket& socket, http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // A 400 reply gets the upgrade message, and every other status gets "refused".
  res.body() = status == http::status::bad_request ? "not a WebSocket upgrade" : "refused";
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(socket, res, redirect_error(use_awaitable, ec));
  socket.close(ec);
}

struct Relay {
  Socket& ws;
  BridgeInputs& in;
  std::string canned;
  // Both the client loop (for the canned answer) and the two server loops send on ws. A WebSocket
  // stream allows only one write at a time, so every send holds this lock for its whole write.
  async::AsyncMutex<int> send_lock{0};
  // Only the first text message is examined for initialize.
  bool first_text = true;
  // The id of the client's first initialize, whose answer from the server is not relayed.
  std::optional<nlohmann::json> initialize_id{};
};

async::Task<bool> send_text(Relay& r, std::string_view text) {
  auto guard = co_await r.send_lock.lock();
  boost::system::error_code ec;
  r.ws.text(true);
  co_await r.ws.async_write(asio::buffer(text.data(), text.size()),
                            redirect_error(use_awaitable, ec));
  // Returns false on a write error, and the calling loops then end the relay.
  co_return !ec;
}

async::Task<std::optional<std::string>> write_frame(Relay& r, const std::string& text) {
  // The length is the body's byte count; for the body "{}" the header is "Content-Length: 2"
  // followed by a blank line.
  const std::string header = "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  // write_all gives a value that tests true on failure, and that value ends client_loop with the
  // error text.
  if (co_await r.in.server_stdin->write_all(header)) co_return "LSP stdin write (header) failed";
  if (co_await r.in.server_stdin->write_all(text)) co_return "LSP stdin write (body) failed";
  co_return std::nullopt;
}

async::Task<std::optional<std::string>> client_loop(Relay& r) {
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await r.ws.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec == websocket::error::closed) {
      log::info(kLspBridgeTarget, "LSP bridge: WS client closed");
      co_return std::nullopt;
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return std::nullopt;
    if (ec) {
      log::warn(kLspBridgeTarget, "LSP bridge: WS recv error: " + ec.message());
      co_return std::nullopt;
    }
    // Binary messages are ignored, and only text reaches the server.
    if (!r.ws.got_text()) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    if (r.first_text) {
      r.first_text = false;
      log::info(kLspBridgeTarget,
                "LSP bridge: got first WS message (len=" + std::to_string(text.size()) + ")");
      // This is a plain substring test, so any first message containing the quoted word
      // "initialize" is treated as the request.
      if (text.find("\"initialize\"") != std::string::npos) {
        log::info(kLspBridgeTarget,
                  "LSP bridge: intercepting initialize, replying with canned capabilities");
        // The canned answer goes to the client before the request itself is forwarded to the
        // server below.
        if (!co_await send_text(r, r.canned)) co_return "WS send error after init";
        // The server is initialized too, or it would refuse everything after.
        auto request = nlohmann::json::parse(text, nullptr, false);
        // If the text does not parse or has no id, nothing is recorded, and no server answer is
        // held back later.
        if (request.is_object() && request.contains("id")) r.initialize_id = request["id"];
      }
    }
    // Every text message is forwarded, including an intercepted initialize.
    if (auto failed = co_await write_frame(r, text)) co_return failed;
  }
}

// One base-protocol frame of the server's output: header lines, the empty line, the body.
struct Frame {
  std::string header;
  std::string body;
};

class FrameReader {
 public:
  explicit FrameReader(platform::PipeReader& pipe) : pipe_(pipe) {}

  // The next frame; nothing at the end of the output (`error` set when a read failed).
  async::Task<std::optional<Frame>> next() {
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Frame f;
        f.header = pending_.substr(0, end + 4);
        // For the header "Content-Length: 12" followed by a blank line, end is 18, the header
        // block is 22 bytes, and the frame needs 34 buffered bytes.
        const auto length = content_length(f.header);
        if (!length) {
          // A header block without a usable length is dropped.
          pending_.erase(0, end + 4);
          continue;
        }
        // If the output ends partway through a body, that frame is lost and the reader reports the
        // end.
        if (!co_await fill(end + 4 + *length)) co_return std::nullopt;
        f.body = pending_.substr(end + 4, *length);
        pending_.erase(0, end + 4 + *length);
        co_return f;
      }
      // Until a full header has arrived, this asks for one more byte than is buffered, which reads
      // one more chunk of up to kReadBuffer bytes.
      if (!co_await fill(pending_.size() + 1)) co_return std::nullopt;
    }
  }
  std::error_code error;

 private:
  static std::optional<std::size_t> content_length(std::string_view header) {
    static constexpr std::string_view kName = "content-length:";
    // The name is matched case-insensitively, and the offset found in the lowered copy is then
    // used in the original text.
    std::string lower = utf8::ascii_lower(header);
    auto at = lower.find(kName);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(header).substr(at + kName.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t n = 0;
    // Only spaces are skipped before the number. from_chars then needs a digit, so a missing,
    // negative or overflowing value gives no length.
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
    return n;
  }
  async::Task<bool> fill(std::size_t want) {
    char buffer[kReadBuffer];
    while (pending_.size() < want) {
      auto n = co_await pipe_.read_some(std::span<char>(buffer, sizeof buffer));
      if (!n) {
        error = n.error();
        co_return false;
      }
      // A zero-byte read means the output has ended; error stays empty, so the caller logs EOF
      // instead of a read error.
      if (*n == 0) co_return false;
      pending_.append(buffer, *n);
    }
    co_return true;
  }
  platform::PipeReader& pipe_;
  std::string pending_;
};

bool answers_initialize(Relay& r, const std::string& body) {
  if (!r.initialize_id) return false;
  auto message = nlohmann::json::parse(body, nullptr, false);
  // Only a response can match, meaning a message with an id and no method.
  if (!message.is_object() || message.contains("method") || !message.contains("id")) return false;
  if (message["id"] != *r.initialize_id) return false;
  // The id is cleared, so at most one server message is ever dropped, and later responses that
  // reuse the id are relayed.
  r.initialize_id.reset();
  return true;
}

async::Task<std::optional<std::string>> server_output_loop(Relay& r) {
  FrameReader reader(*r.in.server_stdout);
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame) {
      if (reader.error) {
        log::warn(kLspBridgeTarget, "LSP stdout read error: " + reader.error.message());
      } else {
        log::info(kLspBridgeTarget, "LSP stdout: EOF");
      }
      log::info(kLspBridgeTarget, "LSP bridge: stdout channel closed");
      co_return std::nullopt;
    }
    // The body is made valid UTF-8 because a WebSocket text message must be valid UTF-8.
    const std::string body = utf8::to_valid(frame->body);
    if (answers_initialize(r, body)) continue;
    // A body that starts with '{' is sent alone; any other body is sent with its header text in
    // front.
    const std::string item = body.starts_with('{') ? body : utf8::to_valid(frame->header) + body;
    if (!co_await send_text(r, item)) co_return "WS send error";
  }
}

async::Task<std::optional<std::string>> server_error_loop(Relay& r) {
  if (r.in.server_stderr) {
    platform::LineReader lines(std::move(r.in.server_stderr));
    for (;;) {
      auto line = co_await lines.next();
      // Reading stops at the end of the stream or on a read error.
      if (line.kind != platform::LineReader::Line::kLine) break;
      std::string_view text = line.text;
      // Trailing whitespace is trimmed, including a carriage return, and blank lines are skipped;
      // a failed send is ignored here.
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
      if (text.empty()) continue;
      (void)co_await send_text(r, log_notification(utf8::to_valid(text)));
    }
  }
  // A server that closes its error stream may still be serving: only the client or the
  // server's output ends the relay.
  asio::steady_timer never(co_await asio::this_coro::executor);
  // This wait ends only when the || operator cancels it after another loop has finished.
  never.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await never.async_wait(redirect_error(use_awaitable, ec));
  co_return std::nullopt;
}

}  // namespace

std::string canned_initialize_response(const std::string& display_name) {
  std::string server_name;
  for (char c : display_name) {
    // Double quotes are dropped from the display name.
    if (c != '"') server_name += c;
  }
  server_name += " LSP Bridge";
  // These capabilities are sent to the client in place of the server's own. textDocumentSync 2
  // asks the client for incremental document changes.
  nlohmann::json capabilities = {
      {"codeActionProvider", true},
      {"completionProvider", {{"triggerCharacters", {".", ":", "/", "#", "\"", "'", "("}}}},
      {"definitionProvider", true},
      {"diagnosticProvider", {{"interFileDependencies", false}, {"workspaceDiagnostics", false}}},
      {"documentFormattingProvider", true},
      {"documentHighlightProvider", true},
      {"documentSymbolProvider", true},
      {"foldingRangeProvider", true},
      {"hoverProvider", true},
      {"inlayHintProvider", true},
      {"referencesProvider", true},
      {"renameProvider", {{"prepareProvider", true}}},
      {"selectionRangeProvider", true},
      {"signatureHelpProvider", {{"triggerCharacters", {"(", ","}}}},
      {"textDocumentSync", 2},
      {"workspaceSymbolProvider", true},
  };
  nlohmann::json response = {
      {"id", 0},
      {"jsonrpc", "2.0"},
      {"result",
       {{"capabilities", capabilities},
        {"serverInfo", {{"name", server_name}, {"version", "0.1.0"}}}}},
  };
  // dump with no indent produces the compact one-line text.
  return response.dump();
}

std::string log_notification(const std::string& line) {
  // Type 4 is the protocol's Log message type. The line goes through the JSON encoder, so quotes
  // and control characters in it are escaped.
  return R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":4,"message":)" +
         nlohmann::json(line).dump() + "}}";
}

async::Task<std::optional<std::string>> run_lsp_bridge(async::Runtime& /*runtime*/,
                                                       BridgeInputs in) {
  using namespace asio::experimental::awaitable_operators;
  std::string canned = canned_initialize_response(in.display_name);
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), in.port);
  boost::system::error_code ec;
  if (in.listener) {
    // release hands the descriptor to the acceptor, which closes it from then on.
    acceptor.assign(tcp::v4(), in.listener.release(), ec);
  } else {
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
  }
  if (ec) {
    co_return "LSP bridge: bind port " + std::to_string(in.port) + " failed: " + ec.message();
  }
  log::info(kLspBridgeTarget, "LSP bridge listening on ws://127.0.0.1:" + std::to_string(in.port) +
                                  " for language=" + in.language_id + " project=" + in.project_dir);

  // Whoever can reach the port decides how often these happen: logged at a bounded rate.
  platform::PeerAdmission admission(kLspBridgeTarget, "LSP bridge");
  log::ThrottledWarning handshake_failed(kLspBridgeTarget, "LSP bridge: WS handshake failed: ");
  log::ThrottledWarning without_token(kLspBridgeTarget,
                                      "LSP bridge: refused a client without the bridge token");
  std::optional<Socket> ws;
  // Connections are accepted until one completes the WebSocket handshake; a failed connection only
  // ends its own attempt, but an accept error ends the bridge.
  while (!ws) {
    tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
    if (ec) co_return "LSP bridge: accept failed: " + ec.message();
    // Connections rejected by admission are closed with no reply.
    if (!admission.admit(socket.native_handle())) {
      socket.close(ec);
      continue;
    }
    // Requests and answers: a message's last segment must not wait for a delayed ACK.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    log::info(kLspBridgeTarget,
              "LSP bridge: client connected from " +
                  (peer_ec ? std::string("?")
                           : peer.address().to_string() + ":" + std::to_string(peer.port())) +
                  " (lang=" + in.language_id + ")");
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // Reads the request that should be the upgrade; a read error drops only this connection.
    co_await http::async_read(socket, buffer, req, redirect_error(use_awaitable, ec));
    if (ec) {
      handshake_failed.occurred(ec.message());
      continue;
    }
    if (!websocket::is_upgrade(req)) {
      co_await refuse(socket, http::status::bad_request, req.version());
      continue;
    }
    if (!admitted(req, in)) {
      without_token.occurred();
      co_await refuse(socket, http::status::forbidden, req.version());
      continue;
    }
    // The socket moves into the WebSocket stream. If the handshake fails, candidate is destroyed
    // at the end of the iteration and its connection closes.
    Socket candidate(std::move(socket));
    co_await candidate.async_accept(req, redirect_error(use_awaitable, ec));
    if (ec) {
      handshake_failed.occurred(ec.message());
      continue;
    }
    ws.emplace(std::move(candidate));
    ws->auto_fragment(false);  // a message is one frame in one write
  }

  Relay relay{*ws, in, std::move(canned)};
  // With the || operator, the first loop to finish cancels the other two, and the result is a
  // variant that holds the finisher's value.
  auto ended =
      co_await (client_loop(relay) || server_output_loop(relay) || server_error_loop(relay));
  // All three alternatives are optional strings, so visit just copies whichever one finished. The
  // acceptor closes when the task ends, so no second client is served.
  std::optional<std::string> error = std::visit([](auto& v) { return v; }, ended);
  log::info(kLspBridgeTarget, "LSP bridge for " + in.language_id + " shut down");
  co_return error;
}

}  // namespace vv::lsp
