// The WeCom channel: a smart robot reached through one long-lived WebSocket (the long
// connection) to the WeCom service.
//
// `listen` owns the connection: it dials, subscribes with the robot's id and secret, hands
// message callbacks to the inbound queue, writes the frames senders queue, hands answers to
// the requests waiting for them, sends a heartbeat after 30 quiet seconds (and drops a
// connection whose heartbeat went unanswered until the next one is due), and reconnects with
// a back-off of 1 s doubling to 30 s after any connection failure, a dial that takes longer
// than 10 s included. `send` turns one outgoing message into frames: the text as markdown (the
// answer to the callback that started the conversation, or a proactive message), then an
// attachment uploaded in 512 KiB chunks and sent as a media message.
//
// Senders and the loop meet in two cells, each behind a plain mutex held for one copy, insert
// or remove: the outbound slot (the sending end of the live connection's queue, 64 frames,
// empty while no connection lives) and the map of requests waiting for their answer by
// request id. A text counts as sent once the loop wrote its frame; a frame still queued when
// the connection ends fails its sender. Every wait on time (the per-second wake-up, the
// 90-second request limit, the dial limit, the back-off) goes through the program's clock.
//
// The robot secret goes out in the subscribe frame only: no log line, error or event carries
// it. Thread-safe as the `Channel` interface asks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "gateway/channel.hpp"
#include "gateway/wecom/wecom_protocol.hpp"
#include "net/websocket_client.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::gateway {

class WeComOutboundSender;

struct WeComOptions {
  std::string endpoint = std::string(kWeComEndpoint);
  // The dialer's test seam (a local port for the endpoint's host, a test CA); empty in the
  // program.
  net::WebSocketDialOptions dial;
};

class WeComChannel final : public Channel {
 public:
  // `clock` outlives the channel.
  WeComChannel(std::string bot_id, std::string bot_secret, platform::Clock& clock,
               WeComOptions options = {});
  ~WeComChannel() override;

  std::string name() const override { return "wecom"; }
  [[nodiscard]] async::Task<Result> connect() override;
  [[nodiscard]] async::Task<Result> disconnect() override;
  [[nodiscard]] async::Task<Result> send(const OutboundMessage& message) override;
  [[nodiscard]] async::Task<Result> listen(InboundQueue::Sender queue) override;
  ChannelStatus status() const override;
  [[nodiscard]] async::Task<bool> health_check() override { co_return true; }
  void request_stop() override { shutdown_requested_ = true; }

  // Requests still waiting for their answer.
  std::size_t pending_requests() const;

 private:
  // Empty: written; else why not.
  using Written = std::expected<void, GatewayError>;
  enum class QueueFailure { kNotReady, kClosed };
  // Queues a frame on the live connection and answers the receiving end of its write notice.
  [[nodiscard]] async::Task<std::expected<async::Receiver<Written>, QueueFailure>> queue_frame(
      nlohmann::json frame);
  // Waits at most the request limit for the frame's write notice.
  [[nodiscard]] async::Task<std::optional<GatewayError>> await_written(
      async::Receiver<Written>& written, const std::string& req_id);
  [[nodiscard]] async::Task<std::expected<nlohmann::json, GatewayError>> request(
      const std::string& req_id, nlohmann::json frame);
  [[nodiscard]] async::Task<Result> send_media(const MediaAttachment& media,
                                               const std::string& recipient);
  void forget_request(const std::string& req_id);
  void set_slot(std::shared_ptr<WeComOutboundSender> sender);
  std::shared_ptr<WeComOutboundSender> slot() const;

  // One live connection; kReturn ends `listen` with the result, kReconnect waits and dials
  // again.
  enum class End { kReconnect, kReturn };
  [[nodiscard]] async::Task<std::pair<End, Result>> run_connection(
      std::shared_ptr<net::WebSocketConnection> conn, InboundQueue::Sender& inbound);

  const std::string bot_id_;
  const std::string bot_secret_;
  platform::Clock& clock_;
  const WeComOptions options_;

  mutable std::mutex status_mutex_;
  ChannelStatus status_;
  std::atomic<bool> shutdown_requested_{false};

  mutable std::mutex slot_mutex_;
  std::shared_ptr<WeComOutboundSender> outbound_slot_;

  mutable std::mutex pending_mutex_;
  std::map<std::string, async::Sender<nlohmann::json>> pending_responses_;
};

}  // namespace vv::gateway
