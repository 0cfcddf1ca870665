// Admission: accepting, the unadmitted budget and deadlines, the Host, Origin and token checks,
// plain HTTP answers and the upgrade to a WebSocket.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "shell/assets.hpp"
#include "shell/bridge_impl.hpp"
#include "util/text.hpp"

namespace vv::shell {

bool Bridge::Impl::names_bridge(std::string_view host) const {
  std::string suffix = ":";
  suffix += std::to_string(port);
  return beast::iequals(host, "127.0.0.1" + suffix) || beast::iequals(host, "localhost" + suffix);
}

// Decides whether a request may run anything at all. The token comes in a header (clients)
// or in the query (the page, its assets and its socket); never in a cookie, which a browser
// would also hand to every other server on this host.
Bridge::Impl::Admission Bridge::Impl::admit(const BridgeRequest& req,
                                            const boost::urls::url_view& target) const {
  auto refuse = [](http::status status, std::string reason) {
    return Admission{false, status, std::move(reason)};
  };
  if (req.count(http::field::host) != 1 || !names_bridge(req[http::field::host])) {
    return refuse(http::status::forbidden, "wrong host");
  }
  if (req.count(http::field::origin) > 1) return refuse(http::status::forbidden, "foreign origin");
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    auto value = origin->value();
    if (!(value.starts_with("http://") && names_bridge(value.substr(7)))) {
      return refuse(http::status::forbidden, "foreign origin");
    }
  }
  bool presented = false;
  if (auto h = req.find(kBridgeTokenHeader); h != req.end()) {
    presented = util::equal_constant_time(h->value(), token);
  }
  if (!presented) {
    auto params = target.params();
    if (auto it = params.find("token"); it != params.end() && (*it).has_value) {
      presented = util::equal_constant_time((*it).value, token);
    }
  }
  if (!presented) return refuse(http::status::unauthorized, "missing or wrong token");
  return Admission{true, http::status::ok, {}};
}

BridgeResponse Bridge::Impl::text_response(const BridgeRequest& req, http::status status,
                                           std::string body) {
  BridgeResponse res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

BridgeResponse Bridge::Impl::serve_asset(const BridgeRequest& req, std::string_view path) const {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return text_response(req, http::status::method_not_allowed, "method not allowed");
  }
  auto asset = assets.resolve(path);
  if (!asset) return text_response(req, http::status::not_found, "not found");
  BridgeResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset->content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // The page's address holds the token: it is never handed on to another site.
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    res.content_length(asset->body.size());
  } else {
    res.body() = std::move(asset->body);
    res.prepare_payload();
  }
  return res;
}

// One connection from accept to its end. Until its first request is admitted it counts
// against the small budget of unadmitted connections and must finish that request before
// the admission deadline; later requests of a kept-alive connection get the header timeout.
asio::awaitable<void> Bridge::Impl::http_session(Impl* b, tcp::socket socket) {
  tcp::socket stream(std::move(socket));
  bool registered = true;
  bool counted_unadmitted = true;
  const auto number = b->next_connection++;
  b->unadmitted.emplace(number, &stream);
  bool counted_admitted = false;
  b->http_streams.insert(&stream);
  auto unregister = [&] {
    if (!registered) return;
    registered = false;
    b->http_streams.erase(&stream);
  };
  auto leave_unadmitted = [&] {
    if (!counted_unadmitted) return;
    counted_unadmitted = false;
    b->unadmitted.erase(number);
  };
  Deadline deadline(b->ioc, *b->clock);
  beast::flat_buffer buffer;
  try {
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024);
      deadline.arm(counted_unadmitted ? async::Duration(kAdmissionDeadline)
                                      : async::Duration(kHeaderTimeout),
                   [&stream] {
                     beast::error_code ec;
                     stream.close(ec);
                   });
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      deadline.cancel();
      BridgeRequest req = parser.release();

      auto target = boost::urls::parse_origin_form(req.target());
      if (!target) {
        auto res = text_response(req, http::status::bad_request, "bad request target");
        co_await http::async_write(stream, res, asio::use_awaitable);
        break;
      }
      auto admission = b->admit(req, *target);
      if (!admission.ok) {
        auto res = text_response(req, admission.status, admission.reason);
        co_await http::async_write(stream, res, asio::use_awaitable);
        break;
      }
      if (counted_unadmitted) {
        leave_unadmitted();
        if (b->admitted >= kMaxBridgeConnections) {
          auto res = text_response(req, http::status::service_unavailable, "too many connections");
          co_await http::async_write(stream, res, asio::use_awaitable);
          break;
        }
        ++b->admitted;
        counted_admitted = true;
      }
      const std::string path = target->path();
      if (websocket::is_upgrade(req)) {
        if (path != "/ws") {
          auto res = text_response(req, http::status::not_found, "not found");
          co_await http::async_write(stream, res, asio::use_awaitable);
          break;
        }
        bool events = true;
        auto params = target->params();
        if (auto it = params.find("events"); it != params.end() && (*it).value == "0") {
          events = false;
        }
        unregister();
        b->place_session(std::move(stream), std::move(req), events);
        b->maybe_finish_stop(*b->lanes.front());
        co_return;
      }
      auto res = b->serve_asset(req, path);
      const bool keep = res.keep_alive();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!keep || b->stopping) break;
    }
  } catch (...) {
    // Peer closed, timed out or sent garbage.
  }
  deadline.cancel();
  leave_unadmitted();
  if (counted_admitted) --b->admitted;
  unregister();
  beast::error_code ec;
  stream.shutdown(tcp::socket::shutdown_both, ec);
  stream.close(ec);
  b->maybe_finish_stop(*b->lanes.front());
}

// A loopback peer whose socket belongs to another user is refused before it can send
// anything; a peer that cannot be looked up goes on to the token check.
asio::awaitable<void> Bridge::Impl::accept_loop(Impl* b) {
  auto on_peer = [b](tcp::socket socket) {
    if (b->stopping) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    // When the budget is spent the oldest waiting connection makes room: a client that
    // sends its request at once gets in however many idle sockets come and go.
    if (b->unadmitted.size() >= kMaxUnadmitted) {
      auto oldest = b->unadmitted.begin();
      beast::error_code ignored;
      oldest->second->close(ignored);
      b->unadmitted.erase(oldest);
    }
    asio::co_spawn(b->ioc, http_session(b, std::move(socket)), asio::detached);
  };
  co_await accept_peers(b->acceptor, b->admission, on_peer);
}

}  // namespace vv::shell
