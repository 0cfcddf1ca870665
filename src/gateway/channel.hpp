// The IM channel interface and the records that cross it.
//
// One `Channel` object per platform, owned jointly by the gateway manager's registry entry and
// the tasks working on it. Inside the registry each channel sits behind its own reader-writer
// lock: `connect` and `disconnect` run with it held exclusively and may change the channel's
// fields (above all its status); every other operation runs with it held shared, often at the
// same time as another (a `send` while `listen` runs), so what those touch must be thread-safe.
// The status changes only in `connect` and `disconnect`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "gateway/gateway_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::gateway {

struct MediaAttachment {
  std::string mime_type;
  std::optional<std::string> url;
  std::optional<std::string> data;  // the bytes; outgoing media always carries them
  std::optional<std::string> file_name;
};

struct InboundMessage {
  std::string message_id;
  std::string channel;
  std::string sender_id;
  std::string text;
  std::string reply_target;
  std::optional<std::string> sender_name;
  std::optional<std::string> conversation_id;
  std::optional<std::string> group_name;
  std::optional<MediaAttachment> media;
  std::optional<nlohmann::json> routing_state;
  std::uint64_t timestamp_ms = 0;
  bool is_group = false;
  // Set by the inbound consumer once it stored `text` as the session's user message, so the
  // run does not store it a second time when later messages came in meanwhile.
  std::optional<std::string> stored_message_id = std::nullopt;
  // Set while the message waits in the database's IM queue; the row goes once its run's turn
  // has started.
  std::optional<std::int64_t> queued_row = std::nullopt;
};

struct OutboundMessage {
  std::string channel;
  std::string recipient;
  std::string content;
  std::optional<std::string> reply_to;
  std::optional<MediaAttachment> media;
  std::optional<nlohmann::json> routing_state;
};

struct ChannelStatus {
  enum class Kind { kDisconnected, kConnecting, kConnected, kError };
  Kind kind = Kind::kDisconnected;
  std::string message;  // kError only

  static ChannelStatus error(std::string message) { return {Kind::kError, std::move(message)}; }
  bool operator==(const ChannelStatus&) const = default;
};

// "Disconnected", "Connecting", "Connected", or {"Error": message}.
nlohmann::json status_value(const ChannelStatus& status);
// As log lines write it: the variant name, or Error("message") with the message escaped.
std::string status_log_form(const ChannelStatus& status);
// "disconnected", "connecting", "connected" or "error".
std::string_view status_word(const ChannelStatus& status);

// One registered channel as the front end sees it; "connected_at" is always null.
struct ChannelInfo {
  std::string name;
  nlohmann::json status;
  std::optional<std::string> connected_at;
};
VV_JSON_RECORD(ChannelInfo);

struct ChannelList {
  std::vector<ChannelInfo> channels;
};
VV_JSON_RECORD(ChannelList);

// The trimmed conversation id when not blank, else the reply target as received when its
// trimmed form is not blank, else the sender id.
std::string conversation_key(const InboundMessage& message);

// The bounded queue from every channel's `listen` to the one inbound consumer. A full queue
// makes `send` wait; once the receiver is gone `send` answers false at once.
class InboundQueue {
  struct Slot {
    InboundMessage message;
    async::AsyncSemaphore::Permit room;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    // False when the queue is closed (the message is dropped).
    [[nodiscard]] async::Task<bool> send(InboundMessage message) const;

   private:
    friend class InboundQueue;
    async::Sender<Slot> tx_;
    std::shared_ptr<async::AsyncSemaphore> room_;
  };

  class Receiver {
   public:
    Receiver() = default;
    // The next message; nothing once every sender is gone.
    [[nodiscard]] async::Task<std::optional<InboundMessage>> recv();
    void close() { rx_.close(); }

   private:
    friend class InboundQueue;
    async::Receiver<Slot> rx_;
  };

  static constexpr std::size_t kCapacity = 256;
  static std::pair<Sender, Receiver> make(std::size_t capacity = kCapacity);
};

// Bytes of media a channel accepts for one outgoing attachment unless it says otherwise.
inline constexpr std::uint64_t kDefaultMediaLimit = 20 * 1024 * 1024;

class Channel {
 public:
  using Result = std::expected<void, GatewayError>;
  virtual ~Channel() = default;

  // "wechat" or "wecom": the registry key and the `channel` of every record of this channel.
  virtual std::string name() const = 0;
  // Clears the stop flag and prepares for `listen`; Connected on success, Error where the
  // channel finds its configuration incomplete. Exclusive.
  [[nodiscard]] virtual async::Task<Result> connect() = 0;
  // Sets the stop flag, releases the connection, Disconnected. Exclusive.
  [[nodiscard]] virtual async::Task<Result> disconnect() = 0;
  // Delivers the message once; a failure is returned, never retried.
  [[nodiscard]] virtual async::Task<Result> send(const OutboundMessage& message) = 0;
  // What a confirmed send still waits for once its message was handed to the channel. It runs
  // without the channel's lock: a peer that has not fetched yet must never hold up a reconnect.
  using Confirmation = std::function<async::Task<Result>()>;
  // As `send`, but the returned wait answers only once the message has left this program: a
  // channel whose peer fetches its messages waits until one was handed over. The hand-over's
  // failure is answered at once.
  [[nodiscard]] virtual async::Task<std::expected<Confirmation, GatewayError>>
  send_for_confirmation(const OutboundMessage& message) {
    auto sent = co_await send(message);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return Confirmation([]() -> async::Task<Result> { co_return Result{}; });
  }
  // Whether `send` only leaves the message for a peer that fetches it from this program: until
  // then it waits in memory, so a caller that must not lose it keeps it in the outbox.
  virtual bool peer_fetches() const { return false; }
  // Pushes one message per platform message until the stop flag is set or the queue closes
  // (success), or the platform connection fails in a way the channel cannot mend (error).
  [[nodiscard]] virtual async::Task<Result> listen(InboundQueue::Sender queue) = 0;
  // Never blocks.
  virtual ChannelStatus status() const = 0;
  [[nodiscard]] virtual async::Task<bool> health_check() = 0;
  // Sets the stop flag only; a running `listen` notices it and returns soon.
  virtual void request_stop() = 0;
  // Whether a failed `connect` is worth retrying with the listener's back-off (a busy port),
  // rather than a configuration that stays wrong until the settings change.
  virtual bool retry_failed_connect() const { return false; }
  // The largest attachment `send` takes, in bytes.
  virtual std::uint64_t media_limit() const { return kDefaultMediaLimit; }
};

}  // namespace vv::gateway
