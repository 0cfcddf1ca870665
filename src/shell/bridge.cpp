#include "shell/bridge.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <ostream>
#include <set>
#include <thread>

#include "shell/assets.hpp"
#include "shell/bridge_file.hpp"
#include "shell/event_bus.hpp"
#include "util/json/writer.hpp"
#include "util/log.hpp"

namespace vv::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::string_view kLogTarget = "ondrelle_tormalind_lib::shell::bridge";
constexpr std::string_view kTokenHeader = "X-Velmora-Token";
constexpr std::string_view kTokenCookie = "vv_token";
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxQueuedFrames = 10000;
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
constexpr std::size_t kMaxMessageBytes = 64u << 20;
constexpr auto kHeaderTimeout = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(1);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// The value of one cookie in a Cookie header, or empty.
std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    auto part = header.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return {};
}

// The value is already JSON text (in its writer's key order) and goes in as it is.
std::string reply_frame(const nlohmann::json& id, const commands::CommandResult& result) {
  std::string frame = "{\"type\":\"reply\",\"id\":";
  frame += json::dump(id);
  if (result) {
    frame += ",\"ok\":true,\"value\":";
    frame += result->text;
  } else {
    frame += ",\"ok\":false,\"error\":";
    json::append_quoted(frame, result.error());
  }
  frame += "}";
  return frame;
}

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  struct WsSession;

  Impl(BridgeOptions o, const AssetSet& a, EventBus& b, CallHandler h)
      : options(o), assets(a), bus(b), on_call(std::move(h)) {}

  BridgeOptions options;
  const AssetSet& assets;
  EventBus& bus;
  CallHandler on_call;
  const std::string token = new_bridge_token();

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer stop_timer{ioc};
  std::uint16_t port = 0;
  std::thread thread;
  std::optional<EventBus::ListenerId> listener;

  // Touched only on the bridge thread.
  std::set<std::shared_ptr<WsSession>> sessions;
  std::set<tcp::socket*> http_streams;
  std::size_t connections = 0;
  bool stopping = false;

  // One WebSocket peer: its socket and its queue of outgoing frames.
  struct WsSession : std::enable_shared_from_this<WsSession> {
    WsSession(Impl& b, tcp::socket&& stream, bool events)
        : bridge(b), ws(std::move(stream)), wants_events(events) {}

    Impl& bridge;
    websocket::stream<tcp::socket> ws;
    bool wants_events;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;
    bool closing = false;
    bool closed = false;

    void enqueue(std::shared_ptr<const std::string> frame) {
      if (closed) return;
      if (queue.size() >= kMaxQueuedFrames || queued_bytes + frame->size() > kMaxQueuedBytes) {
        // A peer that does not read would grow the queue without bound: drop it.
        log::warn(kLogTarget, "Bridge client too slow, closing its connection");
        abort();
        return;
      }
      queued_bytes += frame->size();
      queue.push_back(std::move(frame));
      if (!writing) {
        writing = true;
        asio::co_spawn(bridge.ioc, write_loop(shared_from_this()), asio::detached);
      }
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
      try {
        while (!self->queue.empty() && !self->closed) {
          auto frame = self->queue.front();
          self->ws.text(true);
          co_await self->ws.async_write(asio::buffer(*frame), use_awaitable);
          self->queued_bytes -= frame->size();
          self->queue.pop_front();
        }
      } catch (...) {
        self->abort();
      }
      self->writing = false;
      if (self->closing && !self->closed) co_await self->close_now();
    }

    // Closes once the queued frames are out.
    void close_gracefully() {
      if (closing || closed) return;
      closing = true;
      if (!writing)
        asio::co_spawn(bridge.ioc, close_now_detached(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> close_now_detached(std::shared_ptr<WsSession> self) {
      co_await self->close_now();
    }

    asio::awaitable<void> close_now() {
      try {
        co_await ws.async_close(websocket::close_code::going_away, use_awaitable);
      } catch (...) {
        abort();
      }
    }

    void abort() {
      closed = true;
      queue.clear();
      queued_bytes = 0;
      beast::error_code ec;
      beast::get_lowest_layer(ws).close(ec);
    }

    void handle_frame(const std::string& text) {
      // Arguments come from a page: read them with the program's JSON reader, whose nesting
      // limit keeps a hostile frame from exhausting the stack later.
      auto parsed = json::parse(text);
      nlohmann::json frame = parsed ? std::move(*parsed) : nlohmann::json();
      nlohmann::json id = nullptr;
      if (frame.is_object() && frame.contains("id")) id = frame["id"];
      if (!frame.is_object() || frame.value("type", "") != "call" || !frame.contains("cmd") ||
          !frame["cmd"].is_string()) {
        enqueue(std::make_shared<const std::string>(
            reply_frame(id, std::unexpected(std::string("malformed call frame")))));
        return;
      }
      BridgeCall call;
      call.name = frame["cmd"].get<std::string>();
      call.args = frame.contains("args") ? std::move(frame["args"]) : nlohmann::json::object();
      call.window = frame.contains("window") && frame["window"].is_string()
                        ? frame["window"].get<std::string>()
                        : std::string("main");
      std::weak_ptr<Impl> weak_bridge = bridge.shared_from_this();
      std::weak_ptr<WsSession> weak_self = shared_from_this();
      call.reply = [weak_bridge, weak_self, id](commands::CommandResult result) {
        auto text = std::make_shared<const std::string>(reply_frame(id, result));
        auto b = weak_bridge.lock();
        if (!b) return;
        asio::post(b->ioc, [weak_self, text] {
          if (auto s = weak_self.lock()) s->enqueue(text);
        });
      };
      try {
        bridge.on_call(std::move(call));
      } catch (const std::exception& e) {
        log::error(kLogTarget, std::string("Bridge call handler failed: ") + e.what());
      }
    }

    static asio::awaitable<void> run(std::shared_ptr<WsSession> self, Request request) {
      try {
        self->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        self->ws.read_message_max(kMaxMessageBytes);
        co_await self->ws.async_accept(request, use_awaitable);
        beast::flat_buffer buffer;
        while (!self->closed) {
          buffer.clear();
          co_await self->ws.async_read(buffer, use_awaitable);
          self->handle_frame(beast::buffers_to_string(buffer.data()));
        }
      } catch (...) {
        // The peer went away or the bridge is stopping.
      }
      self->closed = true;
      self->queue.clear();
      self->bridge.sessions.erase(self);
      self->bridge.maybe_finish_stop();
    }
  };

  struct Admission {
    bool ok = false;
    http::status status = http::status::forbidden;
    std::string reason;
    bool token_in_query = false;
  };

  bool names_bridge(std::string_view host) const {
    std::string suffix = ":";
    suffix += std::to_string(port);
    return iequals(host, "127.0.0.1" + suffix) || iequals(host, "localhost" + suffix);
  }

  // Decides whether a request may run anything at all.
  Admission admit(const Request& req, const boost::urls::url_view& target) const {
    auto refuse = [](http::status status, std::string reason) {
      return Admission{false, status, std::move(reason), false};
    };
    if (req.count(http::field::host) != 1 || !names_bridge(req[http::field::host])) {
      return refuse(http::status::forbidden, "wrong host");
    }
    if (req.count(http::field::origin) > 1)
      return refuse(http::status::forbidden, "foreign origin");
    if (auto origin = req.find(http::field::origin); origin != req.end()) {
      auto value = origin->value();
      if (!(value.starts_with("http://") && names_bridge(value.substr(7)))) {
        return refuse(http::status::forbidden, "foreign origin");
      }
    }
    bool presented = false;
    bool in_query = false;
    if (auto h = req.find(kTokenHeader); h != req.end()) {
      presented = equal_constant_time(h->value(), token);
    }
    if (!presented) {
      auto params = target.params();
      if (auto it = params.find("token"); it != params.end() && (*it).has_value) {
        presented = equal_constant_time((*it).value, token);
        in_query = presented;
      }
    }
    if (!presented) {
      auto [first, last] = req.equal_range(http::field::cookie);
      for (auto it = first; it != last; ++it) {
        if (equal_constant_time(cookie_value(it->value(), kTokenCookie), token)) presented = true;
      }
    }
    if (!presented) return refuse(http::status::unauthorized, "missing or wrong token");
    return Admission{true, http::status::ok, {}, in_query};
  }

  static Response text_response(const Request& req, http::status status, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  Response serve_asset(const Request& req, std::string_view path, bool set_cookie) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return text_response(req, http::status::method_not_allowed, "method not allowed");
    }
    auto asset = assets.resolve(path);
    if (!asset) return text_response(req, http::status::not_found, "not found");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    if (set_cookie) {
      res.set(http::field::set_cookie,
              std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      res.content_length(asset->body.size());
    } else {
      res.body() = std::move(asset->body);
      res.prepare_payload();
    }
    return res;
  }

  static asio::awaitable<void> http_session(Impl* b, tcp::socket socket) {
    tcp::socket stream(std::move(socket));
    // A peer that does not finish its request in time is dropped. The token tells a late
    // timer handler whether the socket still exists.
    asio::steady_timer deadline(b->ioc);
    auto alive = std::make_shared<bool>(true);
    bool registered = true;
    b->http_streams.insert(&stream);
    auto unregister = [&] {
      if (!registered) return;
      registered = false;
      b->http_streams.erase(&stream);
    };
    beast::flat_buffer buffer;
    try {
      while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        deadline.expires_after(kHeaderTimeout);
        deadline.async_wait([&stream, weak = std::weak_ptr<bool>(alive)](beast::error_code ec) {
          if (!ec && weak.lock()) stream.close(ec);
        });
        co_await http::async_read(stream, buffer, parser, use_awaitable);
        deadline.cancel();
        Request req = parser.release();

        auto target = boost::urls::parse_origin_form(req.target());
        if (!target) {
          auto res = text_response(req, http::status::bad_request, "bad request target");
          co_await http::async_write(stream, res, use_awaitable);
          break;
        }
        auto admission = b->admit(req, *target);
        if (!admission.ok) {
          auto res = text_response(req, admission.status, admission.reason);
          co_await http::async_write(stream, res, use_awaitable);
          break;
        }
        const std::string path = target->path();
        if (websocket::is_upgrade(req)) {
          if (path != "/ws") {
            auto res = text_response(req, http::status::not_found, "not found");
            co_await http::async_write(stream, res, use_awaitable);
            break;
          }
          bool events = true;
          auto params = target->params();
          if (auto it = params.find("events"); it != params.end() && (*it).value == "0") {
            events = false;
          }
          unregister();
          alive.reset();
          auto session = std::make_shared<WsSession>(*b, std::move(stream), events);
          b->sessions.insert(session);
          co_await WsSession::run(session, std::move(req));
          co_return;  // the session has released the connection count
        }
        auto res = b->serve_asset(req, path, admission.token_in_query);
        const bool keep = res.keep_alive();
        co_await http::async_write(stream, res, use_awaitable);
        if (!keep || b->stopping) break;
      }
    } catch (...) {
      // Peer closed, timed out or sent garbage.
    }
    unregister();
    beast::error_code ec;
    deadline.cancel();
    stream.shutdown(tcp::socket::shutdown_both, ec);
    stream.close(ec);
    b->maybe_finish_stop();
  }

  static asio::awaitable<void> counted_session(Impl* b, tcp::socket socket) {
    ++b->connections;
    co_await http_session(b, std::move(socket));
    --b->connections;
  }

  static asio::awaitable<void> accept_loop(Impl* b) {
    asio::steady_timer backoff(b->ioc);
    while (b->acceptor.is_open()) {
      auto [ec, socket] = co_await b->acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !b->acceptor.is_open()) co_return;
        // Out of descriptors or similar: wait a little instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      if (b->stopping || b->connections >= kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(b->ioc, counted_session(b, std::move(socket)), asio::detached);
    }
  }

  void broadcast(std::shared_ptr<const std::string> frame) {
    for (const auto& s : sessions) {
      if (s->wants_events) s->enqueue(frame);
    }
  }

  void begin_stop() {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    for (auto* s : http_streams) s->close(ec);
    for (const auto& s : sessions) s->close_gracefully();
    stop_timer.expires_after(kStopGrace);
    stop_timer.async_wait([this](beast::error_code wait_ec) {
      if (wait_ec) return;
      beast::error_code ignored;
      for (auto* s : http_streams) s->close(ignored);
      for (const auto& s : sessions) s->abort();
    });
    maybe_finish_stop();
  }

  void maybe_finish_stop() {
    if (stopping && sessions.empty() && http_streams.empty()) stop_timer.cancel();
  }
};

Bridge::Bridge(BridgeOptions options, const AssetSet& assets, EventBus& bus, CallHandler on_call)
    : impl_(std::make_shared<Impl>(options, assets, bus, std::move(on_call))) {}

Bridge::~Bridge() {
  stop();
}

std::expected<void, std::string> Bridge::start() {
  auto& b = *impl_;
  if (b.thread.joinable()) return {};
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), b.options.port);
    b.acceptor.open(endpoint.protocol());
    b.acceptor.set_option(tcp::acceptor::reuse_address(true));
    b.acceptor.bind(endpoint);
    b.acceptor.listen();
    b.port = b.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    beast::error_code ec;
    b.acceptor.close(ec);
    return std::unexpected(std::string("cannot listen on 127.0.0.1: ") + e.what());
  }

  std::weak_ptr<Impl> weak = impl_;
  b.listener = b.bus.listen([weak](const BusEvent& event) {
    auto bridge = weak.lock();
    if (!bridge) return;
    auto frame = std::make_shared<const std::string>(event.frame);
    asio::post(bridge->ioc, [weak, frame] {
      if (auto self = weak.lock()) self->broadcast(frame);
    });
  });

  asio::co_spawn(b.ioc, Impl::accept_loop(&b), asio::detached);
  b.thread = std::thread([&b] {
    pthread_setname_np(pthread_self(), "vv-bridge");
    while (true) {
      try {
        b.ioc.run();
        return;
      } catch (const std::exception& e) {
        log::error(kLogTarget, std::string("Bridge handler failed: ") + e.what());
      }
    }
  });
  return {};
}

void Bridge::stop() {
  auto& b = *impl_;
  if (!b.thread.joinable()) return;
  if (b.listener) {
    b.bus.unlisten(*b.listener);
    b.listener.reset();
  }
  asio::post(b.ioc, [&b] { b.begin_stop(); });
  b.thread.join();
}

std::uint16_t Bridge::port() const {
  return impl_->port;
}

const std::string& Bridge::token() const {
  return impl_->token;
}

// --- the command-line client -------------------------------------------------------

namespace {

// One WebSocket to the running instance; every operation runs to its end on the calling
// thread.
class ClientConnection {
 public:
  std::expected<void, std::string> open(bool events) {
    auto file = bridge_file_path();
    if (!file) return std::unexpected(file.error());
    auto endpoint = read_bridge_file(*file);
    if (!endpoint) return std::unexpected(endpoint.error());
    const std::string token = endpoint->token;
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(kTokenHeader, token); }));
    ws_.read_message_max(256u << 20);
    auto connected = run([&]() -> asio::awaitable<void> {
      co_await ws_.next_layer().async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), endpoint->port), use_awaitable);
      co_await ws_.async_handshake("127.0.0.1:" + std::to_string(endpoint->port),
                                   events ? "/ws" : "/ws?events=0", use_awaitable);
    }());
    if (!connected) {
      return std::unexpected("cannot reach velmora-work on port " + std::to_string(endpoint->port) +
                             ": " + connected.error());
    }
    return {};
  }

  std::expected<void, std::string> send(const std::string& text) {
    return run([&]() -> asio::awaitable<void> {
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(text), use_awaitable);
    }());
  }

  // The next frame, keys in the order they came; empty once the connection is gone.
  std::optional<nlohmann::ordered_json> next() {
    beast::flat_buffer buffer;
    auto read =
        run([&]() -> asio::awaitable<void> { co_await ws_.async_read(buffer, use_awaitable); }());
    if (!read) return std::nullopt;
    return nlohmann::ordered_json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

 private:
  // Runs one operation to its end. The lambdas handed in are called in the same full
  // expression, so what they capture outlives the operation.
  [[nodiscard]] std::expected<void, std::string> run(asio::awaitable<void> op) {
    std::exception_ptr failure;
    asio::co_spawn(ioc_, std::move(op), [&](std::exception_ptr e) { failure = e; });
    ioc_.restart();
    ioc_.run();
    if (!failure) return {};
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  asio::io_context ioc_{1};
  websocket::stream<tcp::socket> ws_{ioc_};
};

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string error_text(const nlohmann::ordered_json& error) {
  return error.is_string() ? error.get<std::string>() : compact(error);
}

}  // namespace

int run_call_client(const std::string& command, const std::optional<std::string>& json_args,
                    const std::string& window, std::ostream& out, std::ostream& err) {
  nlohmann::json args = nlohmann::json::object();
  if (json_args) {
    auto parsed = json::parse(*json_args);
    if (!parsed) {
      err << "arguments are not valid JSON: " << *json_args << "\n";
      return 1;
    }
    args = std::move(*parsed);
    if (!args.is_object()) {
      err << "arguments must be a JSON object\n";
      return 1;
    }
  }
  ClientConnection connection;
  if (auto opened = connection.open(false); !opened) {
    err << opened.error() << "\n";
    return 1;
  }
  auto sent = connection.send(json::dump(
      {{"type", "call"}, {"id", 1}, {"cmd", command}, {"args", args}, {"window", window}}));
  if (!sent) {
    err << "connection to velmora-work failed: " << sent.error() << "\n";
    return 1;
  }
  while (auto frame = connection.next()) {
    if (!frame->is_object() || frame->value("type", "") != "reply" || (*frame)["id"] != 1) {
      continue;
    }
    if (frame->value("ok", false)) {
      out << compact((*frame)["value"]) << "\n";
      return 0;
    }
    err << error_text((*frame)["error"]) << "\n";
    return 1;
  }
  err << "velmora-work closed the connection before it answered\n";
  return 1;
}

int run_events_client(std::ostream& out, std::ostream& err) {
  ClientConnection connection;
  if (auto opened = connection.open(true); !opened) {
    err << opened.error() << "\n";
    return 1;
  }
  while (auto frame = connection.next()) {
    if (!frame->is_object() || frame->value("type", "") != "event") continue;
    out << frame->value("event", std::string()) << "\t" << compact((*frame)["payload"])
        << std::endl;
  }
  return 0;
}

}  // namespace vv::shell
