/*
 * Talks to the bridge over real loopback sockets: plain HTTP GETs through Boost.Beast, raw idle
 * TCP connections, and TestSocket, a WebSocket whose io_context runs only inside the read calls.
 * call and next_event share two queues, so a frame read while waiting for one kind is kept for the
 * other, and replies are matched by the id that call assigns.
 */
#include "shell/support/test_bridge_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace vv::shell_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

}  // namespace

HttpReply http_get(std::uint16_t port, const std::string& target,
                   const std::vector<Header>& headers) {
  asio::io_context ioc;
  tcp::socket stream(ioc);
  HttpReply out;
  beast::error_code ec;
  stream.connect(loopback(port), ec);
  // Any failure to connect, write or read leaves status 0, the "no answer" value.
  if (ec) return out;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  for (const auto& h : headers) req.insert(h.name, h.value);
  http::write(stream, req, ec);
  if (ec) return out;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Names are lower-cased so lookups ignore case; a header sent twice keeps only its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  stream.shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

platform::UniqueFd connect_idle(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A failed socket or connect gives an empty descriptor instead of an error.
  if (!fd) return fd;
  auto endpoint = loopback(port);
  if (::connect(fd.get(), endpoint.data(), endpoint.size()) != 0) return {};
  return fd;
}

bool wait_closed(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A time-out or interrupted poll loops back, and the deadline check above ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Data the peer sends is read and dropped; only end of stream or a read error counts as
    // closed.
    if (n <= 0) return true;
  }
}

// ioc is declared first so the socket built on it is destroyed before it.
struct TestSocket::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

TestSocket::TestSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestSocket::~TestSocket() {
  beast::error_code ec;
  // Closes only the TCP socket, with no WebSocket close frame, and ignores errors.
  beast::get_lowest_layer(impl_->ws).close(ec);
}

TestSocket::Opened TestSocket::open(std::uint16_t port, const std::string& target,
                                    const std::vector<Header>& headers,
                                    std::optional<std::string> host) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  beast::get_lowest_layer(impl->ws).connect(loopback(port), ec);
  if (ec) return {};
  // Adds each given header to the upgrade request, replacing any of the same name.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  // 256 << 20 is 268435456 bytes, the largest message next_text will accept.
  impl->ws.read_message_max(256u << 20);
  websocket::response_type res;
  impl->ws.handshake(res, host.value_or("127.0.0.1:" + std::to_string(port)), target, ec);
  // A refused upgrade returns the status taken from the bridge's answer.
  if (ec) return Opened{nullptr, static_cast<int>(res.result_int())};
  // 101 is the Switching Protocols status of an accepted upgrade.
  return Opened{std::unique_ptr<TestSocket>(new TestSocket(std::move(impl))), 101};
}

std::unique_ptr<TestSocket> TestSocket::open_with_token(std::uint16_t port,
                                                        const std::string& token,
                                                        const std::string& target) {
  auto opened = open(port, target, {{"X-Velmora-Token", token}});
  if (!opened.socket) {
    throw std::runtime_error("bridge refused the socket: " + std::to_string(opened.status));
  }
  return std::move(opened.socket);
}

void TestSocket::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void TestSocket::send_raw(const std::string& bytes) {
  asio::write(beast::get_lowest_layer(impl_->ws), asio::buffer(bytes));
}

std::string TestSocket::client_frame(unsigned char first_byte, const std::string& payload) {
  std::string out;
  out += static_cast<char>(first_byte);
  const std::uint64_t n = payload.size();
  // The high bit 0x80 marks the frame masked. Lengths under 126 fit in the second byte; up to
  // 65535 take marker 126 and two big-endian bytes, larger ones marker 127 and eight, e.g. a
  // 300-byte payload gives 0xFE, 0x01, 0x2C.
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(4, '\0');  // mask key: zero, so the payload goes as it is
  return out + payload;
}

int TestSocket::close_code() const {
  return static_cast<int>(impl_->ws.reason().code);
}

std::optional<std::string> TestSocket::next_text(std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool done = false;
  impl_->ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // restart is needed because a context that stopped after an earlier run_for would otherwise do
  // nothing.
  impl_->ioc.restart();
  impl_->ioc.run_for(limit);
  if (!done) {
    // Cancelling and running to completion makes the handler run now, before buffer, ec and done,
    // which it refers to, leave scope; the aborted read leaves the stream unusable.
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->ioc.restart();
    impl_->ioc.run();
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

std::optional<nlohmann::json> TestSocket::next(std::chrono::milliseconds limit) {
  auto text = next_text(limit);
  if (!text) return std::nullopt;
  // Throws if the frame is not valid JSON.
  return nlohmann::json::parse(*text);
}

void TestSocket::send_call(const nlohmann::json& id, const std::string& cmd,
                           const nlohmann::json& args, const std::string& window) {
  send_text(
      nlohmann::json{{"type", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}, {"window", window}}
          .dump());
}

nlohmann::json TestSocket::call(const std::string& cmd, const nlohmann::json& args,
                                const std::string& window, std::chrono::milliseconds limit) {
  // Ids start at 1000 and grow by one per call.
  const auto id = next_id_++;
  send_call(id, cmd, args, window);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // A reply may have arrived during an earlier wait; replies to other ids stay queued.
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if ((*it)["id"] == id) {
        auto reply = std::move(*it);
        replies_.erase(it);
        return reply;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no reply to " + cmd);
    auto frame = next(left);
    if (!frame) throw std::runtime_error("no reply to " + cmd);
    // Events go to events_ for next_event instead of being dropped.
    if ((*frame)["type"] == "event") {
      events_.push_back(std::move(*frame));
    } else {
      replies_.push_back(std::move(*frame));
    }
  }
}

std::optional<nlohmann::json> TestSocket::next_event(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Buffered events come first, so events read during call are not lost; replies read here stay
  // queued for call.
  while (events_.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    if (!frame) return std::nullopt;
    if ((*frame)["type"] == "event") {
      events_.push_back(std::move(*frame));
    } else {
      replies_.push_back(std::move(*frame));
    }
  }
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace vv::shell_test
