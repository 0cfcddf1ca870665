// A WeChat channel in the test process, listening as the gateway manager would run it: its
// inbound queue read by the test, its waits on a manual clock, and raw TCP peers to talk to
// its local server byte for byte.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "gateway/wechat/wechat_channel.hpp"
#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"
#include "store/store_test_support.hpp"
#include "support/wait.hpp"

namespace vv::gateway::wechat::testing {

using namespace std::chrono_literals;

// A loopback port nobody listens on right now.
inline std::uint16_t free_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A connected TCP peer of 127.0.0.1:port.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval limit{60, 0};  // beyond the server's 35 s long poll
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool connected() const { return connected_; }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything up to the server's close (or 60 s without a byte).
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close() { fd_.reset(); }
  // Shuts the sending side: the server has the whole request and may still answer.
  bool finish() { return ::shutdown(fd_.get(), SHUT_WR) == 0; }

 private:
  platform::UniqueFd fd_;
  bool connected_ = false;
};

// One request, its whole answer.
inline std::string round_trip(std::uint16_t port, std::string_view request) {
  Peer peer(port);
  EXPECT_TRUE(peer.connected());
  peer.write(request);
  return peer.read_all();
}

// A POST of `body` to `path` as a bridge sends it.
inline std::string post(std::uint16_t port, const std::string& path, const std::string& body,
                        const std::string& extra_headers = "") {
  return round_trip(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\n" + extra_headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The JSON body of an answer, null when it has none.
inline nlohmann::json answer_body(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return nullptr;
  return nlohmann::json::parse(answer.substr(at + 4), nullptr, false);
}

class WeChatListenBed : public ::testing::Test {
 protected:
  WeChatListenBed() {
    auto [tx, rx] = InboundQueue::make();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  ~WeChatListenBed() override {
    stop();
    runtime_.stop();
  }

  // Builds the channel from the settings, connects it and starts `listen`.
  void start(store::Settings settings, std::shared_ptr<net::HttpClient> http = nullptr) {
    if (!http) http = net::make_http_client();
    channel_ = std::make_shared<WeChatChannel>(settings, std::move(http), clock_);
    ASSERT_TRUE(async::block_on(runtime_, channel_->connect()));
    listened_ = std::make_shared<std::promise<Channel::Result>>();
    listen_result_ = listened_->get_future();
    async::spawn_detached(
        runtime_,
        [](std::shared_ptr<WeChatChannel> channel, InboundQueue::Sender tx,
           std::shared_ptr<std::promise<Channel::Result>> done) -> async::Task<void> {
          done->set_value(co_await channel->listen(std::move(tx)));
        }(channel_, tx_, listened_));
  }
  // Starts local mode on a free port and waits until the server listens.
  void start_local(std::string token = "") {
    store::Settings s;
    s.wechat_enabled = true;
    s.wechat_gateway_port = port_ = free_port();
    s.wechat_gateway_token = std::move(token);
    start(s);
    ASSERT_TRUE(logged("WeChat iLink Bot HTTP server listening on 127.0.0.1:" +
                       std::to_string(port_) + " (loopback only)"));
  }
  // Asks the channel to stop; true when `listen` returned success within the limit.
  bool stop(std::chrono::milliseconds limit = 5s) {
    if (!channel_ || !listen_result_.valid()) return true;
    channel_->request_stop();
    if (listen_result_.wait_for(limit) != std::future_status::ready) return false;
    return listen_result_.get().has_value();
  }
  // The next inbound record, or nothing within the limit.
  std::optional<InboundMessage> next(std::chrono::milliseconds limit = 10s) {
    auto got = async::block_on(runtime_, async::with_timeout(limit, rx_.recv()));
    if (!got) return std::nullopt;
    return *got;
  }
  bool logged(const std::string& line, std::chrono::milliseconds limit = 10s) {
    return logs_.recorder->wait_for(
        [&](const auto& entries) {
          for (const auto& e : entries)
            if (e.message == line) return true;
          return false;
        },
        limit);
  }
  std::size_t count_logged(const std::string& line) {
    std::size_t n = 0;
    for (const auto& e : logs_.recorder->at_least(log::Level::kTrace)) n += e.message == line;
    return n;
  }
  bool logged_starting(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    return logs_.recorder->wait_for(
        [&](const auto& entries) {
          for (const auto& e : entries)
            if (e.message.starts_with(prefix)) return true;
          return false;
        },
        limit);
  }

  store::testing::LogScope logs_;
  async::Runtime runtime_{async::RuntimeOptions{2, 8}};
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(utc_now());
  InboundQueue::Sender tx_;
  InboundQueue::Receiver rx_;
  std::shared_ptr<WeChatChannel> channel_;
  std::shared_ptr<std::promise<Channel::Result>> listened_;
  std::future<Channel::Result> listen_result_;
  std::uint16_t port_ = 0;
};

}  // namespace vv::gateway::wechat::testing
