/*
 * Dials a TLS WebSocket and wraps the stream for reading, writing and closing. dial_websocket
 * parses the wss address, builds a verifying TLS context and looks up a loopback port in
 * connect_to. It then races open (connect, TLS handshake, WebSocket handshake) against a timer on
 * the given clock, and the awaitable || operator cancels whichever branch is still running. open
 * reports failure through a caller-owned string, and the timer branch sets a flag, so the caller
 * reads the outcome from those two once the race ends. Each operation copies the shared Impl
 * pointer, so the stream lives as long as any suspended coroutine that uses it.
 */
#include "net/websocket_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>

#include "platform/clock.hpp"

namespace vv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

struct WebSocketConnection::Impl {
  // The context is moved into the member first, and the stream is then built over an SSL stream on
  // a new TCP socket of `ex`.
  Impl(const asio::any_io_executor& ex, asio::ssl::context context)
      : ssl(std::move(context)), ws(ex, ssl) {}

  // Closes only the TCP socket under the TLS and WebSocket layers and discards any error, so
  // operations pending on the layers above end with an error.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  asio::ssl::context ssl;  // before the stream, which refers to it
  websocket::stream<asio::ssl::stream<tcp::socket>> ws;
  // Holds one incoming message; read clears it before each read.
  beast::flat_buffer buffer;
};

namespace {

// Defaults stand when the address omits them: port 443 and path "/".
struct Target {
  std::string host;
  std::uint16_t port = 443;
  std::string path = "/";
};

std::expected<Target, std::string> parse_wss_url(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (!url.starts_with(kScheme)) return std::unexpected("not a wss URL: " + std::string(url));
  url.remove_prefix(kScheme.size());
  Target t;
  const auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) {
    t.path = std::string(url.substr(slash));
    if (t.path.front() == '?') t.path.insert(0, "/");
  }
  // The last colon splits off the port; with no colon the default 443 stays.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto digits = authority.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Every remaining character must be a digit and the value must be 1 to 65535, so "h:", "h:0",
    // "h:80x" and "h:70000" all fail.
    if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return std::unexpected("bad port in URL: " + std::string(digits));
    }
    t.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::unexpected("no host in URL");
  t.host = std::string(authority);
  return t;
}

// A given CA file replaces the system store rather than adding to it; verify_peer makes the TLS
// handshake fail on a chain these roots do not sign.
std::expected<asio::ssl::context, std::string> client_context(const WebSocketDialOptions& o) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  beast::error_code ec;
  if (o.ca_file) {
    ctx.load_verify_file(o.ca_file->string(), ec);
  } else {
    ctx.set_default_verify_paths(ec);
  }
  if (ec) return std::unexpected("cannot load trusted certificates: " + ec.message());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Every step records its failure instead of throwing, so that a cut-off attempt ends quietly.
asio::awaitable<void> open(std::shared_ptr<WebSocketConnection::Impl> impl, Target target,
                           std::optional<std::uint16_t> local_port, tcp::resolver& resolver,
                           std::string& error) {
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(impl->ws);
  // A mapped port skips resolving, but the real host name is still used below for SNI, the
  // certificate check and the Host header.
  if (local_port) {
    co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *local_port),
        redirect_error(use_awaitable, ec));
  } else {
    // The resolver belongs to the caller so that the timeout branch can cancel a pending lookup,
    // which closing the socket would not end.
    auto found = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                 redirect_error(use_awaitable, ec));
    if (ec) {
      error = ec.message();
      co_return;
    }
    // Tries the resolved endpoints in turn until one connects.
    co_await asio::async_connect(socket, found, redirect_error(use_awaitable, ec));
  }
  if (ec) {
    error = ec.message();
    co_return;
  }
  // Both must be set before the handshake: SNI lets the server choose its certificate, and
  // SSL_set1_host adds the host name to the peer verification.
  SSL* ssl = impl->ws.next_layer().native_handle();
  if (!SSL_set_tlsext_host_name(ssl, target.host.c_str()) ||
      !SSL_set1_host(ssl, target.host.c_str())) {
    error = "cannot set the TLS host name";
    co_return;
  }
  co_await impl->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                 redirect_error(use_awaitable, ec));
  if (ec) {
    error = ec.message();
    co_return;
  }
  // The handshake carries the standard headers only.
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // The Host header drops the default port, giving "h" for 443 and "h:8443" otherwise.
  const std::string host =
      target.port == 443 ? target.host : target.host + ":" + std::to_string(target.port);
  co_await impl->ws.async_handshake(host, target.path, redirect_error(use_awaitable, ec));
  if (ec) error = ec.message();
}

}  // namespace

// The local copy of impl_ keeps the stream alive while this coroutine is suspended.
asio::awaitable<WebSocketRead> WebSocketConnection::read() {
  auto impl = impl_;
  impl->buffer.clear();
  beast::error_code ec;
  co_await impl->ws.async_read(impl->buffer, redirect_error(use_awaitable, ec));
  if (!ec) {
    co_return WebSocketRead{
        impl->ws.got_text() ? WebSocketRead::Kind::kText : WebSocketRead::Kind::kBinary,
        beast::buffers_to_string(impl->buffer.data())};
  }
  // The peer sent a close frame.
  if (ec == websocket::error::closed) co_return WebSocketRead{WebSocketRead::Kind::kClosed, {}};
  // These three codes mean the stream ended without a close frame: a plain end of file, the HTTP
  // layer's end of stream, or TLS ending without close_notify.
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated) {
    co_return WebSocketRead{WebSocketRead::Kind::kEnded, {}};
  }
  co_return WebSocketRead{WebSocketRead::Kind::kError, ec.message()};
}

// `text` is a by-value parameter that lives in the coroutine frame, so the buffer stays valid
// until the write completes; text(true) makes the frame a text frame.
asio::awaitable<std::expected<void, std::string>> WebSocketConnection::write_text(
    std::string text) {
  auto impl = impl_;
  impl->ws.text(true);
  beast::error_code ec;
  co_await impl->ws.async_write(asio::buffer(text), redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> WebSocketConnection::close(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  // The close handshake's own error is ignored: the socket is dropped afterwards in every case.
  auto send_close = [](std::shared_ptr<Impl> impl) -> asio::awaitable<void> {
    beast::error_code ec;
    co_await impl->ws.async_close(websocket::close_reason{}, redirect_error(use_awaitable, ec));
  };
  // A peer that never answers must not hold the caller: dropping the socket ends the close.
  auto cut_off = [](std::shared_ptr<Impl> impl,
                    std::chrono::milliseconds limit) -> asio::awaitable<void> {
    // Uses a steady timer on the executor, so this limit runs in real time and not on
    // platform::Clock.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    beast::error_code ec;
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
    // Runs only when the timer expired; when the close finished first, the wait is cancelled and
    // ends with an error.
    if (!ec) impl->drop();
  };
  co_await (send_close(impl) || cut_off(impl, limit));
  impl->drop();
}

void WebSocketConnection::drop() {
  impl_->drop();
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, std::string>> dial_websocket(
    std::string url, const WebSocketDialOptions& options, platform::Clock& clock,
    std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::expected<std::shared_ptr<WebSocketConnection>, std::string>;
  // The cheap checks, the address and the certificates, fail before any I/O starts.
  auto target = parse_wss_url(url);
  if (!target) co_return std::unexpected(target.error());
  auto context = client_context(options);
  if (!context) co_return std::unexpected(context.error());
  std::optional<std::uint16_t> local_port;
  if (auto it = options.connect_to.find(target->host + ":" + std::to_string(target->port));
      it != options.connect_to.end()) {
    local_port = it->second;
  }

  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WebSocketConnection::Impl>(ex, std::move(*context));
  tcp::resolver resolver(ex);
  std::string error;
  bool timed_out = false;
  // At the limit the socket is closed, which ends whatever step is outstanding.
  auto cut_off = [](platform::Clock& clock, std::chrono::seconds limit,
                    std::shared_ptr<WebSocketConnection::Impl> impl, tcp::resolver& resolver,
                    bool& timed_out) -> asio::awaitable<void> {
    // Sleeping on the injected clock lets a test end the attempt by advancing a manual clock.
    co_await clock.sleep_for(limit);
    timed_out = true;
    resolver.cancel();
    impl->drop();
  };
  co_await (open(impl, *target, local_port, resolver, error) ||
            cut_off(clock, limit, impl, resolver, timed_out));
  // Checked before `error`: at the limit, the step in flight fails on the closed socket, but the
  // caller gets the timeout text, e.g. "timed out after 10 s".
  if (timed_out) {
    impl->drop();
    co_return std::unexpected("timed out after " + std::to_string(limit.count()) + " s");
  }
  // The socket is dropped so that a failed attempt leaves no half-open connection.
  if (!error.empty()) {
    impl->drop();
    co_return std::unexpected(error);
  }
  co_return Result(std::make_shared<WebSocketConnection>(std::move(impl)));
}

}  // namespace vv::net
