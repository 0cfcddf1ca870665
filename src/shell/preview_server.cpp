#include "shell/preview_server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <thread>

#include "chat/preview_grants.hpp"
#include "chat/preview_scheme.hpp"
#include "platform/clock.hpp"
#include "shell/loopback_server.hpp"
#include "util/log.hpp"

namespace vv::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::string_view kPreviewLogTarget = "ondrelle_tormalind_lib::shell::preview";
// A browser opens a handful of connections per origin; more than this are refused.
constexpr std::size_t kMaxPreviewConnections = 64;
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// For HEAD the handler's content_length is announced and no body is sent; otherwise the body is
// moved in and prepare_payload derives Content-Length from it.
http::response<http::string_body> to_http(chat::PreviewResponse answer, unsigned version, bool head,
                                          bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  // Inserted, not set: the headers go out in the handler's order.
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(answer.content_length);
  } else {
    res.body() = std::move(answer.body);
    res.prepare_payload();
  }
  return res;
}

}  // namespace

struct PreviewServer::Impl {
  Impl(PreviewServerOptions o, chat::PreviewGrantStore& g)
      : options(std::move(o)),
        clock(options.clock ? options.clock : platform::system_clock()),
        grants(g) {}

  PreviewServerOptions options;
  std::shared_ptr<platform::Clock> clock;
  chat::PreviewGrantStore& grants;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  platform::PeerAdmission admission{kPreviewLogTarget, "Preview server"};
  std::uint16_t port = 0;
  std::thread thread;
  // Touched only on the server's thread.
  std::set<tcp::socket*> connections;

  std::string host() const { return std::string(chat::kPreviewHost) + ":" + std::to_string(port); }

  // Exactly one Host header is accepted, compared case-insensitively. Two Host headers, or a right
  // host with another port, both get the 403 below.
  bool names_preview(const http::request<http::string_body>& req) const {
    return req.count(http::field::host) == 1 && beast::iequals(req[http::field::host], host());
  }

  // No std::exception from the handler leaves this method: it is logged and becomes a plain 500,
  // so one failed request does not end the session.
  chat::PreviewResponse answer(const http::request<http::string_body>& req) const {
    if (!names_preview(req)) {
      return chat::preview_response(403, "Invalid preview host", "text/plain", false);
    }
    chat::PreviewRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    if (auto range = req.find(http::field::range); range != req.end()) {
      request.range = std::string(range->value());
    }
    try {
      return chat::handle_preview_request(grants, request);
    } catch (const std::exception& e) {
      log::error(kPreviewLogTarget, std::string("Preview request failed: ") + e.what());
      return chat::preview_response(500, "Cannot read preview resource", "text/plain", false);
    }
  }

  // The local stream's address goes into connections so begin_stop can close it, and it is erased
  // before the frame ends.
  static asio::awaitable<void> session(Impl* s, tcp::socket socket) {
    tcp::socket stream(std::move(socket));
    s->connections.insert(&stream);
    Deadline deadline(s->ioc, *s->clock);
    beast::flat_buffer buffer;
    try {
      while (true) {
        // A parser serves only one message, so each request on a kept-alive connection gets a
        // fresh one. A body over 64 KiB fails the read and ends the session.
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        // The deadline covers only the read. When it expires the socket is closed, so the pending
        // async_read throws and the session ends.
        deadline.arm(kRequestTimeout, [&stream] {
          beast::error_code ec;
          stream.close(ec);
        });
        co_await http::async_read(stream, buffer, parser, use_awaitable);
        deadline.cancel();
        auto req = parser.release();
        const bool head = req.method() == http::verb::head;
        auto res = to_http(s->answer(req), req.version(), head, req.keep_alive());
        const bool keep = res.keep_alive();
        co_await http::async_write(stream, res, use_awaitable);
        // A connection also ends once the acceptor is closed, so kept-alive sessions wind down
        // after a stop.
        if (!keep || !s->acceptor.is_open()) break;
      }
    } catch (...) {
      // Peer closed, timed out, sent garbage, or the server is stopping.
    }
    // Every exit path reaches this cleanup, because the catch above swallows all errors.
    deadline.cancel();
    s->connections.erase(&stream);
    beast::error_code ec;
    stream.shutdown(tcp::socket::shutdown_both, ec);
    stream.close(ec);
  }

  static asio::awaitable<void> accept_loop(Impl* s) {
    auto on_peer = [s](tcp::socket socket) {
      // With 64 sessions registered, the next peer is closed straight away without any answer.
      if (s->connections.size() >= kMaxPreviewConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
      asio::co_spawn(s->ioc, session(s, std::move(socket)), asio::detached);
    };
    co_await accept_peers(s->acceptor, s->admission, on_peer);
  }

  // Runs on the server thread. Closing the acceptor ends accepting, and closing each socket makes
  // its pending read or write fail, so every session finishes.
  void begin_stop() {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto* c : connections) c->close(ec);
  }
};

PreviewServer::PreviewServer(PreviewServerOptions options, chat::PreviewGrantStore& grants)
    : impl_(std::make_shared<Impl>(std::move(options), grants)) {}

// Joining the thread here keeps the Impl alive for as long as the coroutines use it.
PreviewServer::~PreviewServer() {
  stop();
}

std::expected<void, std::string> PreviewServer::start() {
  auto& s = *impl_;
  // A second start while running is a no-op that succeeds.
  if (s.thread.joinable()) return {};
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), s.options.port);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    // With port 0 the system picks one, and the real port is read back here; host() and origin()
    // depend on it.
    s.port = s.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    // On failure the acceptor is closed and no thread is started, so stop stays a no-op.
    beast::error_code ec;
    s.acceptor.close(ec);
    return std::unexpected(std::string("cannot listen on 127.0.0.1: ") + e.what());
  }
  asio::co_spawn(s.ioc, Impl::accept_loop(&s), asio::detached);
  s.thread = start_server_thread(s.ioc, "vv-preview", kPreviewLogTarget, "Preview server failed: ");
  // Published only after listening, so new grants carry the real port.
  s.grants.set_origin(origin());
  return {};
}

void PreviewServer::stop() {
  auto& s = *impl_;
  if (!s.thread.joinable()) return;
  // begin_stop is posted rather than called here, because connections must only be touched on the
  // server thread.
  asio::post(s.ioc, [&s] { s.begin_stop(); });
  s.thread.join();
}

std::uint16_t PreviewServer::port() const {
  return impl_->port;
}

std::string PreviewServer::origin() const {
  return "http://" + impl_->host();
}

}  // namespace vv::shell
