#include "gateway/wechat/wechat_local_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <expected>
#include <system_error>

#include "gateway/wechat/ilink_client.hpp"
#include "gateway/wechat/wechat_delivery.hpp"
#include "platform/socket_owner.hpp"
#include "util/log.hpp"
#include "util/log_throttle.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::gateway::wechat {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kAcceptWait = 2s;
constexpr auto kReadLimit = 10s;
constexpr auto kLongPoll = 35s;
constexpr std::size_t kReadStep = 64 * 1024;

bool starts_with_lower(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && utf8::ascii_iequals(line.substr(0, prefix.size()), prefix);
}

std::optional<std::size_t> parse_length(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

nlohmann::json refusal(std::string_view message) {
  return nlohmann::json{{"errmsg", message}, {"ret", -1}};
}

struct Answer {
  Answer(int s, nlohmann::json b, std::vector<LocalOutbound> t = {})
      : status(s), body(std::move(b)), taken(std::move(t)) {}
  int status = 200;
  nlohmann::json body;
  // The queued messages the body carries: gone only once the answer was written.
  std::vector<LocalOutbound> taken;
};

// What every connection task shares with the server.
struct ServerShared {
  ListenContext context;
  std::string host_port;  // ":" + port
  std::atomic<std::size_t> connections{0};
  // Whoever can reach the port (another user, a page in the browser) decides how often these
  // happen: logged at a bounded rate.
  platform::PeerAdmission admission{kWechatTarget, "WeChat HTTP server"};
  mutable log::ThrottledWarning foreign_request{kWechatTarget,
                                                "WeChat HTTP: refused a request with "};
  log::ThrottledWarning too_many{kWechatTarget,
                                 "WeChat HTTP server: too many connections, closing "};
};

class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<ServerShared> s) : shared_(std::move(s)) {}
  ~ConnectionSlot() { shared_->connections.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ServerShared> shared_;
};

bool names_this_server(const ServerShared& s, std::string_view host) {
  return utf8::ascii_iequals(host, "127.0.0.1" + s.host_port) ||
         utf8::ascii_iequals(host, "localhost" + s.host_port);
}

// Reads one request; nothing when the peer closed before it was complete.
async::Task<std::expected<std::optional<std::string>, std::string>> read_request(
    tcp::socket& socket, platform::Clock& clock, std::size_t& head_end,
    std::size_t& content_length) {
  std::string buffer;
  std::size_t received = 0;
  std::optional<std::size_t> marker;
  for (;;) {
    if (marker && received - (*marker + 4) >= content_length) break;
    if (received >= kLocalRequestLimit) co_return std::unexpected("request larger than 8 MiB");
    if (buffer.size() == received) {
      buffer.resize(std::min(buffer.size() + kReadStep, kLocalRequestLimit));
    }
    std::size_t got = 0;
    boost::system::error_code error;
    bool done = co_await platform::with_time_limit(clock, kReadLimit, [&]() -> async::Task<void> {
      auto [ec, n] = co_await socket.async_read_some(
          asio::buffer(buffer.data() + received, buffer.size() - received),
          asio::as_tuple(asio::use_awaitable));
      error = ec;
      got = n;
    }());
    if (!done) co_return std::unexpected("read timeout");
    if (error == asio::error::eof || (!error && got == 0)) co_return std::nullopt;
    if (error) co_return std::unexpected(error.message());
    const std::size_t from = received < 3 ? 0 : received - 3;
    received += got;
    if (!marker) {
      auto at = std::string_view(buffer.data(), received).find("\r\n\r\n", from);
      if (at == std::string_view::npos) continue;
      marker = at;
      auto head = parse_local_request_head(std::string_view(buffer.data(), at + 4));
      content_length = head.content_length;
      if (content_length > kLocalRequestLimit - (at + 4)) {
        co_return std::unexpected("request larger than 8 MiB");
      }
    }
  }
  head_end = *marker + 4;
  buffer.resize(received);
  co_return std::optional<std::string>(std::move(buffer));
}

async::Task<Answer> get_updates(const ServerShared& s, const nlohmann::json& body) {
  const auto& c = s.context;
  std::string request_cursor;
  if (auto it = body.is_object() ? body.find("get_updates_buf") : body.end();
      body.is_object() && it != body.end() && it->is_string()) {
    request_cursor = it->get<std::string>();
  }
  if (body.is_object()) {
    (void)co_await deliver_wechat_batch(body, *c.shared, *c.clock, *c.http, c.queue,
                                        DeliveryMode::kLocal);
  }
  // Registered before the look, so a message queued in between still wakes this poll.
  const auto seen = c.shared->queue_signal.generation();
  bool empty = co_await [&]() -> async::Task<bool> {
    auto queue = co_await c.shared->outbound_queue.lock();
    co_return queue->empty();
  }();
  if (empty && !c.shutdown_requested->load()) {
    (void)co_await platform::with_time_limit(*c.clock, kLongPoll,
                                             c.shared->queue_signal.wait(seen));
  }
  if (c.shutdown_requested->load()) {
    co_return Answer{200, nlohmann::json{{"get_updates_buf", request_cursor},
                                         {"longpolling_timeout_ms", 5000},
                                         {"msgs", nlohmann::json::array()},
                                         {"ret", 0}}};
  }
  nlohmann::json msgs = nlohmann::json::array();
  std::vector<LocalOutbound> taken;
  {
    auto queue = co_await c.shared->outbound_queue.lock();
    for (auto& entry : *queue) {
      if (entry.delivery) entry.delivery->state = LocalDelivery::State::kTaken;
      msgs.push_back(entry.message);
      taken.push_back(std::move(entry));
    }
    queue->clear();
  }
  std::string cursor = std::to_string(now_millis());
  {
    auto held = co_await c.shared->server_cursor.lock();
    *held = cursor;
  }
  co_return Answer{200,
                   nlohmann::json{{"get_updates_buf", cursor},
                                  {"longpolling_timeout_ms", 35000},
                                  {"msgs", std::move(msgs)},
                                  {"ret", 0}},
                   std::move(taken)};
}

async::Task<Answer> route(const ServerShared& s, const LocalRequestHead& head,
                          const nlohmann::json& body) {
  const auto& c = s.context;
  // A web page in the user's browser reaches loopback too; it always sends an Origin, and a
  // rebound name shows in the Host.
  if (head.has_origin || head.host_lines != 1 || !names_this_server(s, head.host)) {
    s.foreign_request.occurred(head.has_origin ? "an Origin header" : "a foreign Host");
    co_return Answer{403, refusal("forbidden")};
  }
  if (!c.gateway_token.empty()) {
    // The trimmed view must look into a string that outlives it.
    const std::string bearer = "Bearer " + c.gateway_token;
    const std::string_view expected = utf8::trim_white_space(bearer);
    if (!head.authorization || !util::equal_constant_time(*head.authorization, expected)) {
      co_return Answer{401, refusal("unauthorized")};
    }
  }
  if (head.method != "POST") co_return Answer{405, refusal("method not allowed")};
  const std::string segment = last_path_segment(head.path);
  if (segment == "getupdates") co_return co_await get_updates(s, body);
  if (segment == "sendmessage" || segment == "sendtyping") co_return Answer{200, {{"ret", 0}}};
  if (segment == "getuploadurl") {
    co_return Answer{200, {{"ret", 0}, {"thumb_upload_param", ""}, {"upload_param", ""}}};
  }
  if (segment == "getconfig") {
    std::string user;
    if (auto it = body.is_object() ? body.find("ilink_user_id") : body.end();
        body.is_object() && it != body.end() && it->is_string()) {
      user = it->get<std::string>();
    }
    log::info(kWechatTarget, "WeChat getconfig for user " + user);
    co_return Answer{200, {{"ret", 0}, {"typing_ticket", ""}}};
  }
  log::warn(kWechatTarget, "WeChat HTTP: unknown endpoint: " + segment);
  co_return Answer{200, refusal("unknown endpoint: " + segment)};
}

// Whether the connection broke while its request waited. A peer that only shut its sending
// side (a half-closed poll) still reads the answer: only what the peer does with the answer
// tells it apart from one that closed the socket, so an end of its stream is no departure.
bool connection_broken(tcp::socket& socket) {
  char byte;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

enum class HandOver { kPending, kTaken, kRefused };

// How far the written answer has come: acknowledged by the peer's socket, refused (a peer
// that had closed its socket answers data with a reset), or still on its way.
HandOver hand_over_state(tcp::socket& socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return HandOver::kRefused;
  }
  if (info.tcpi_state == TCP_CLOSE) return HandOver::kRefused;
  int unacknowledged = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0) return HandOver::kRefused;
  return unacknowledged == 0 ? HandOver::kTaken : HandOver::kPending;
}

// Whether the peer's socket took the written answer. On loopback the acknowledgement or the
// reset follows the write at once; a peer that acknowledges nothing for long counts as having
// taken it (it is alive, only slow to read).
async::Task<bool> answer_taken(tcp::socket& socket) {
  constexpr auto kStep = 2ms;
  constexpr int kSteps = 2500;
  for (int i = 0; i < kSteps; ++i) {
    switch (hand_over_state(socket)) {
      case HandOver::kTaken:
        co_return true;
      case HandOver::kRefused:
        co_return false;
      case HandOver::kPending:
        break;
    }
    co_await async::sleep_for(kStep);
  }
  co_return true;
}

// Settles the messages an answer carried: written, or back at the head of the queue for the
// next poll.
async::Task<void> settle_taken(const ServerShared& s, std::vector<LocalOutbound> taken,
                               bool written) {
  if (taken.empty()) co_return;
  auto& shared = *s.context.shared;
  {
    auto queue = co_await shared.outbound_queue.lock();
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      if (it->delivery) {
        it->delivery->state =
            written ? LocalDelivery::State::kWritten : LocalDelivery::State::kQueued;
      }
      if (!written) queue->push_front(std::move(*it));
    }
    if (!written) (void)trim_local_outbound(*queue);
  }
  if (!written) shared.queue_signal.notify_all();
  shared.delivery_signal.notify_all();
}

async::Task<void> keep_for_next_poll(const ServerShared& s, std::vector<LocalOutbound> taken) {
  log::info(kWechatTarget, "WeChat HTTP: the client of a getupdates left; " +
                               std::to_string(taken.size()) + " message(s) kept for the next poll");
  co_await settle_taken(s, std::move(taken), false);
}

async::Task<std::expected<void, std::string>> handle_wechat_local_request(
    std::shared_ptr<ServerShared> s, tcp::socket& socket) {
  std::size_t head_end = 0, content_length = 0;
  auto request = co_await read_request(socket, *s->context.clock, head_end, content_length);
  if (!request) co_return std::unexpected(request.error());
  if (!*request) co_return std::expected<void, std::string>{};
  const std::string& bytes = **request;
  const auto head = parse_local_request_head(std::string_view(bytes).substr(0, head_end));
  nlohmann::json body = nlohmann::json::parse(
      std::string_view(bytes).substr(head_end, content_length), nullptr, false);
  if (body.is_discarded()) body = nlohmann::json::object();
  auto answer = co_await route(*s, head, body);
  // A poll whose client went away meanwhile must not swallow the messages it took.
  if (!answer.taken.empty() && connection_broken(socket)) {
    co_await keep_for_next_poll(*s, std::move(answer.taken));
    co_return std::expected<void, std::string>{};
  }
  const std::string out = local_response_bytes(answer.status, answer.body);
  auto [ec, written] =
      co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (!answer.taken.empty() && (ec || !co_await answer_taken(socket))) {
    co_await keep_for_next_poll(*s, std::move(answer.taken));
    co_return std::expected<void, std::string>{};
  }
  co_await settle_taken(*s, std::move(answer.taken), true);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

async::Task<void> serve_wechat_connection(std::shared_ptr<ServerShared> s, tcp::socket socket,
                                          std::string peer) {
  ConnectionSlot slot(s);
  auto served = co_await handle_wechat_local_request(s, socket);
  if (!served) {
    log::warn(kWechatTarget, "WeChat HTTP: connection error from " + peer + ": " + served.error());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

LocalRequestHead parse_local_request_head(std::string_view header_block) {
  LocalRequestHead out;
  if (!utf8::is_valid(header_block)) return out;
  bool first = true;
  bool length_found = false;
  std::size_t start = 0;
  while (start < header_block.size()) {
    auto end = header_block.find('\n', start);
    if (end == std::string_view::npos) end = header_block.size();
    const std::string_view line = header_block.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      auto words = utf8::split_white_space(line);
      if (!words.empty()) out.method = std::string(words[0]);
      if (words.size() > 1) out.path = std::string(words[1]);
      continue;
    }
    if (!length_found && starts_with_lower(line, "content-length:")) {
      if (auto n = parse_length(line.substr(line.find(':') + 1))) {
        out.content_length = *n;
        length_found = true;
      }
    } else if (!out.authorization && starts_with_lower(line, "authorization:")) {
      out.authorization = std::string(utf8::trim_white_space(line.substr(14)));
    } else if (starts_with_lower(line, "host:")) {
      if (out.host_lines++ == 0) out.host = std::string(utf8::trim_white_space(line.substr(5)));
    } else if (starts_with_lower(line, "origin:")) {
      out.has_origin = true;
    }
  }
  return out;
}

std::string last_path_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string local_response_bytes(int status, const nlohmann::json& body) {
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
      "\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

std::expected<platform::UniqueFd, GatewayError> bind_wechat_local_listener(std::uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto failed = [&](int error) {
    return fail("WeChat HTTP server: failed to bind " + address + ": " +
                std::system_category().message(error));
  };
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return failed(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed(errno);
  return fd;
}

namespace {

// The accept loop's wait, shared by the loop, the accept in flight and the queue signal's
// watcher, all on the server's strand. The accept stays in flight across the waits, and the
// wait is a plain sleep on the clock that the other two cut short: a time-out cancels nothing
// (cancelling an accept and a signal wait at every time-out woke several runtime threads).
struct AcceptWait {
  asio::cancellation_signal cut;        // ends the loop's sleep
  asio::cancellation_signal end_watch;  // ends the watcher with the loop
  bool in_flight = false;
  bool done = false;
  boost::system::error_code error;
  std::optional<tcp::socket> socket;
};

// Cuts the loop's sleep at every wake of the queue signal after `seen`: a stop request sets
// the flag and then wakes it, so a wake this misses came after the flag the loop looks at next.
async::Task<void> cut_on_queue_signal(std::shared_ptr<AcceptWait> wait,
                                      std::shared_ptr<WeChatSharedState> shared,
                                      std::uint64_t seen) {
  for (;;) {
    co_await shared->queue_signal.wait(seen);
    wait->cut.emit(asio::cancellation_type::terminal);
    seen = shared->queue_signal.generation();
  }
}

}  // namespace

async::Task<Channel::Result> run_wechat_local_server(ListenContext context) {
  auto s = std::make_shared<ServerShared>();
  s->context = std::move(context);
  s->host_port = ":" + std::to_string(s->context.gateway_port);
  const std::string address = "127.0.0.1" + s->host_port;
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  platform::UniqueFd bound = std::move(s->context.listener);
  if (!bound) {
    auto fresh = bind_wechat_local_listener(s->context.gateway_port);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    bound = std::move(*fresh);
  }
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), bound.get(), ec);
  if (ec) co_return fail("WeChat HTTP server: " + ec.message());
  (void)bound.release();
  log::info(kWechatTarget,
            "WeChat iLink Bot HTTP server listening on " + address + " (loopback only)");
  auto& runtime = *async::Runtime::current();
  const auto& c = s->context;
  auto wait = std::make_shared<AcceptWait>();
  // A stop request wakes the queue signal, so the stop need not wait for the accept limit.
  asio::co_spawn(executor, cut_on_queue_signal(wait, c.shared, c.shared->queue_signal.generation()),
                 asio::bind_cancellation_slot(wait->end_watch.slot(), asio::detached));
  for (;;) {
    if (c.shutdown_requested->load()) break;
    if (!wait->in_flight && !wait->done) {
      wait->in_flight = true;
      acceptor.async_accept(
          asio::bind_executor(executor, [wait](boost::system::error_code e, tcp::socket socket) {
            wait->in_flight = false;
            wait->done = true;
            wait->error = e;
            if (!e) wait->socket.emplace(std::move(socket));
            wait->cut.emit(asio::cancellation_type::terminal);
          }));
    }
    // The flag was looked at after every cut made so far, all on this strand: a stop that
    // comes now cuts this sleep.
    if (!wait->done) {
      (void)co_await asio::co_spawn(
          executor, c.clock->sleep_for(kAcceptWait),
          asio::bind_cancellation_slot(wait->cut.slot(), asio::as_tuple(asio::use_awaitable)));
      // A later cut must find no handler of this finished sleep.
      wait->cut.slot().clear();
    }
    if (!wait->done) continue;  // the time limit, or a wake of the queue signal
    wait->done = false;
    const boost::system::error_code accept_error = std::exchange(wait->error, {});
    std::optional<tcp::socket> accepted = std::exchange(wait->socket, std::nullopt);
    if (accept_error && accept_error != asio::error::operation_aborted) {
      log::warn(kWechatTarget, "WeChat HTTP server: accept error: " + accept_error.message());
      co_await async::sleep_for(100ms);  // out of descriptors: no spinning
      continue;
    }
    if (!accepted) continue;
    tcp::socket socket = std::move(*accepted);
    boost::system::error_code ignored;
    if (!s->admission.admit(socket.native_handle())) {
      socket.close(ignored);
      continue;
    }
    const std::string peer = peer_text(socket);
    if (s->connections.fetch_add(1) >= kLocalConnectionLimit) {
      s->connections.fetch_sub(1);
      s->too_many.occurred(peer);
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    async::spawn_detached(runtime, serve_wechat_connection(s, std::move(socket), peer));
  }
  log::info(kWechatTarget, "WeChat HTTP server: shutdown, stopping listener");
  wait->end_watch.emit(asio::cancellation_type::terminal);
  acceptor.close(ec);
  co_return Channel::Result{};
}

}  // namespace vv::gateway::wechat
