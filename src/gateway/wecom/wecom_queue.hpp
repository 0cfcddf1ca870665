// What travels to the WeCom connection loop: frames from senders (64 at most waiting, each
// with the notice that tells its sender it was written) and what the connection's reader
// read. One queue per live connection; the loop holds its only receiving end, so a frame
// still queued when the connection ends is dropped together with its notice, which tells the
// sender it was never written. Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "async/channel.hpp"
#include "async/semaphore.hpp"
#include "gateway/gateway_error.hpp"
#include "net/websocket_client.hpp"
#include "platform/clock.hpp"

namespace vv::gateway {

// Empty: written; else why not.
using WeComWritten = std::expected<void, GatewayError>;

struct WeComOutbound {
  nlohmann::json frame;
  async::Sender<WeComWritten> written;
  async::AsyncSemaphore::Permit room;
};

using WeComLoopEvent = std::variant<WeComOutbound, net::WebSocketRead>;

inline constexpr std::size_t kWeComOutboundCapacity = 64;

class WeComOutboundSender {
 public:
  WeComOutboundSender(async::Sender<WeComLoopEvent> tx, std::shared_ptr<async::AsyncSemaphore> room)
      : tx_(std::move(tx)), room_(std::move(room)) {}

  // Waits while 64 frames wait; false when the loop's end is gone (the frame is dropped).
  [[nodiscard]] async::Task<bool> send(nlohmann::json frame,
                                       async::Sender<WeComWritten> written) const {
    auto room = co_await room_->acquire();
    co_return tx_.send(
        WeComLoopEvent{WeComOutbound{std::move(frame), std::move(written), std::move(room)}});
  }

 private:
  async::Sender<WeComLoopEvent> tx_;
  std::shared_ptr<async::AsyncSemaphore> room_;
};

// The next value of `rx` (nothing inside: every sender is gone), or nothing once `limit` has
// passed on `clock`. A value taken just as the limit passes is returned, never dropped.
template <class T>
[[nodiscard]] async::Task<std::optional<std::optional<T>>> recv_within(platform::Clock& clock,
                                                                       async::Duration limit,
                                                                       async::Receiver<T>& rx) {
  std::optional<std::optional<T>> got;
  auto take = [](async::Receiver<T>& rx,
                 std::optional<std::optional<T>>& got) -> async::Task<void> {
    got.emplace(co_await rx.recv());
  };
  (void)co_await platform::with_time_limit(clock, limit, take(rx, got));
  co_return got;
}

}  // namespace vv::gateway
