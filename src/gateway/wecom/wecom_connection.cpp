// The WeCom channel's listen operation: the long connection's loop (see wecom_channel.hpp).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/wecom/wecom_channel.hpp"
#include "gateway/wecom/wecom_queue.hpp"
#include "platform/clock.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::gateway {

using namespace std::chrono_literals;

namespace {

// Handed to dial_websocket together with clock_, so the dial's timeout runs on the program's clock
// like every other wait here.
constexpr auto kDialLimit = 10s;
constexpr auto kWeComFirstBackoff = 1s;
constexpr auto kLongestBackoff = 30s;
// Compared against the number of one-second waits that ended with no event, not against elapsed
// clock time.
constexpr int kHeartbeatQuietSeconds = 30;
// How long a close frame on shutdown may wait for the service's answer.
constexpr auto kCloseLimit = 1000ms;

// The connection's reader: one message at a time onto the loop's queue, the next read only
// after the loop handled the last one, so that a full inbound queue also stops reading.
struct ReaderTurn {
  // The loop sets this once it has dealt with the message the reader forwarded, and the reader
  // waits on it before reading again.
  async::Signal handled;
  // Set by the connection's teardown before it sets `handled`, so a reader woken then returns
  // instead of reading again.
  std::atomic<bool> stop{false};
};

// The reader holds `conn` and `turn` through shared pointers, so it stays valid after
// run_connection returns. It stops when the loop's queue refuses an event or after forwarding an
// ended, error or closed read.
boost::asio::awaitable<void> read_frames(std::shared_ptr<net::WebSocketConnection> conn,
                                         async::Sender<WeComLoopEvent> tx,
                                         std::shared_ptr<ReaderTurn> turn) {
  for (;;) {
    net::WebSocketRead read = co_await conn->read();
    // Any read other than a text or binary message ends the stream, so it is forwarded without
    // waiting for a turn.
    const bool last = read.kind != net::WebSocketRead::Kind::kText &&
                      read.kind != net::WebSocketRead::Kind::kBinary;
    if (!tx.send(WeComLoopEvent{std::move(read)}) || last) co_return;
    // This wait is the back-pressure: the loop sets `handled` only after it has dealt with the
    // message, which may include waiting for room in the inbound queue.
    co_await turn->handled.wait();
    if (turn->stop) co_return;
  }
}

}  // namespace

// The back-off resets to 1 s after every successful dial, so a connection that ran and then
// dropped is retried after one second.
async::Task<Channel::Result> WeComChannel::listen(InboundQueue::Sender queue) {
  auto backoff = kWeComFirstBackoff;
  for (;;) {
    // Shutdown is checked before each dial, after each connection and before each second of
    // back-off.
    if (shutdown_requested_) co_return Result{};
    log::info(kWeComTarget, "WeCom: connecting long-connection WebSocket");
    auto conn = co_await net::dial_websocket(options_.endpoint, options_.dial, clock_, kDialLimit);
    if (!conn) {
      log::warn(kWeComTarget, "WeCom: WebSocket connect failed: " + conn.error());
    } else {
      log::info(kWeComTarget, "WeCom: WebSocket connected");
      backoff = kWeComFirstBackoff;
      auto [end, result] = co_await run_connection(std::move(*conn), queue);
      if (end == End::kReturn) co_return result;
    }

    if (shutdown_requested_) co_return Result{};
    log::warn(kWeComTarget, "WeCom: reconnecting in " + std::to_string(backoff.count()) + "s");
    // The back-off sleeps in one-second steps so a stop request is seen within a second. For
    // example, a 16 s back-off is 16 sleeps, each preceded by a check.
    for (auto left = backoff; left > 0s; left -= 1s) {
      if (shutdown_requested_) co_return Result{};
      co_await clock_.sleep_for(1s);
    }
    // From 1 s the waits run 1, 2, 4, 8 and 16 s; 32 s is capped to 30 s, and 30 s is kept until a
    // dial succeeds.
    backoff = std::min(backoff * 2, std::chrono::seconds(kLongestBackoff));
  }
}

async::Task<std::pair<WeComChannel::End, Channel::Result>> WeComChannel::run_connection(
    std::shared_ptr<net::WebSocketConnection> conn, InboundQueue::Sender& inbound) {
  // One queue carries both the reader's messages and the senders' frames, so the loop deals with
  // both in arrival order on one coroutine.
  auto [tx, rx] = async::make_channel<WeComLoopEvent>();
  // Once the slot is published, senders can queue frames at once. The loop writes them only after
  // the subscribe frame below has gone out.
  set_slot(std::make_shared<WeComOutboundSender>(
      tx, std::make_shared<async::AsyncSemaphore>(kWeComOutboundCapacity)));
  auto turn = std::make_shared<ReaderTurn>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        read_frames(conn, std::move(tx), turn), boost::asio::detached);

  // Whatever way the connection ends, the reader stops and the socket closes; frames still
  // queued go with the queue's receiving end, telling their senders they were not written.
  struct Teardown {
    std::shared_ptr<net::WebSocketConnection> conn;
    std::shared_ptr<ReaderTurn> turn;
    ~Teardown() {
      turn->stop = true;
      turn->handled.set();
      conn->drop();
    }
  } teardown{conn, turn};
  // Clearing the slot makes later senders fail as not ready until the next connection publishes
  // its own. The receiving end `rx` goes away when this coroutine returns.
  auto end_connection = [&] {
    set_slot(nullptr);
    return std::pair{End::kReconnect, Result{}};
  };
  auto finish = [&](Result result) { return std::pair{End::kReturn, std::move(result)}; };
  // A close handshake bounded by kCloseLimit. After it the slot is cleared and listen returns
  // success instead of reconnecting.
  auto close_on_shutdown = [&]() -> async::Task<std::pair<End, Result>> {
    co_await conn->close(kCloseLimit);
    set_slot(nullptr);
    co_return finish(Result{});
  };

  // Kept so that the answer to the subscribe frame can be told apart from answers to other
  // requests.
  const std::string subscribe_id = new_wecom_req_id();
  if (auto sent = co_await conn->write_text(
          wecom_frame_text(wecom_subscribe_frame(subscribe_id, bot_id_, bot_secret_)));
      !sent) {
    // A failed subscribe write ends listen with an error rather than a reconnect.
    co_return finish(
        fail(GatewayErrorCode::kNetwork, "WeCom subscribe send failed: " + sent.error()));
  }
  int idle_seconds = 0;
  // Holds the request id of the last ping until a frame carrying that id arrives.
  std::optional<std::string> unanswered_ping;

  for (;;) {
    // An empty outer value means a second passed with no event. An empty inner value means the
    // queue has no senders left.
    std::optional<std::optional<WeComLoopEvent>> next = co_await recv_within(clock_, 1s, rx);
    if (!next) {
      // A quiet second.
      if (shutdown_requested_) co_return co_await close_on_shutdown();
      // For example, after 30 such waits a ping goes out. If no frame with its id has arrived by
      // the next 30, the connection ends and is redialled.
      if (++idle_seconds < kHeartbeatQuietSeconds) continue;
      idle_seconds = 0;
      if (unanswered_ping) {
        log::warn(kWeComTarget, "WeCom: heartbeat not answered, reconnecting");
        co_return end_connection();
      }
      unanswered_ping = new_wecom_req_id();
      if (auto sent =
              co_await conn->write_text(wecom_frame_text(wecom_ping_frame(*unanswered_ping)));
          !sent) {
        co_return finish(
            fail(GatewayErrorCode::kNetwork, "WeCom heartbeat send failed: " + sent.error()));
      }
      continue;
    }
    // The reader holds a sender for as long as it reads: nothing left means it has gone.
    if (!*next) co_return end_connection();

    // Senders' frames are written in queue order. A failed write fails that sender and ends listen
    // with the same error.
    if (auto* out = std::get_if<WeComOutbound>(&**next)) {
      auto sent = co_await conn->write_text(wecom_frame_text(out->frame));
      if (!sent) {
        GatewayError error(GatewayErrorCode::kNetwork,
                           "WeCom outbound send failed: " + sent.error());
        (void)out->written.send(std::unexpected(error));
        co_return finish(std::unexpected(std::move(error)));
      }
      (void)out->written.send(Written{});
      continue;
    }

    const auto& read = std::get<net::WebSocketRead>(**next);
    using Kind = net::WebSocketRead::Kind;
    switch (read.kind) {
      case Kind::kEnded:
        log::warn(kWeComTarget, "WeCom: WebSocket stream ended");
        co_return end_connection();
      case Kind::kError:
        log::warn(kWeComTarget, "WeCom: WebSocket error: " + read.data);
        co_return end_connection();
      case Kind::kClosed:
        log::warn(kWeComTarget, "WeCom: WebSocket closed by server");
        co_return end_connection();
      case Kind::kText:
      case Kind::kBinary:
        break;
    }
    // The reader reads on once this message was dealt with, whichever way that goes.
    struct Handled {
      ReaderTurn& turn;
      ~Handled() { turn.handled.set(); }
    } handled{*turn};
    // Binary messages are made valid UTF-8 before parsing; text messages are parsed as received.
    const std::string text = read.kind == Kind::kBinary ? utf8::to_valid(read.data) : read.data;

    nlohmann::json frame;
    try {
      frame = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      log::warn(kWeComTarget, std::string("WeCom: invalid frame JSON: ") + e.what());
      continue;
    }

    // An answer whose trimmed id matches a waiting request goes only to that request. It skips the
    // errcode and callback handling below.
    const auto id = wecom_trimmed_req_id(frame);
    if (id && id == unanswered_ping) unanswered_ping.reset();
    if (id) {
      std::optional<async::Sender<nlohmann::json>> waiter;
      {
        std::lock_guard lock(pending_mutex_);
        if (auto it = pending_responses_.find(*id); it != pending_responses_.end()) {
          waiter = std::move(it->second);
          pending_responses_.erase(it);
        }
      }
      if (waiter) {
        (void)waiter->send(std::move(frame));
        continue;
      }
    }

    // An errcode frame that no request waits for is only logged, unless it answers the subscribe
    // frame. Its raw, untrimmed req_id is what gets compared.
    if (auto code = wecom_errcode(frame)) {
      std::string raw_id;
      if (auto h = frame.find("headers"); h != frame.end() && h->is_object()) {
        if (auto r = h->find("req_id"); r != h->end() && r->is_string()) raw_id = *r;
      }
      const std::string errmsg = wecom_errmsg(frame);
      // A non-zero code answering the subscribe frame ends listen with kRejected; no reconnect
      // follows.
      if (*code != 0 && raw_id == subscribe_id) {
        co_return finish(fail(GatewayErrorCode::kRejected,
                              "WeCom subscribe error " + std::to_string(*code) + ": " + errmsg));
      }
      if (*code != 0) {
        log::warn(kWeComTarget, "WeCom request " + raw_id + " failed with " +
                                    std::to_string(*code) + ": " + errmsg);
      } else if (raw_id == subscribe_id) {
        log::info(kWeComTarget, "WeCom: subscription established");
      }
      continue;
    }

    if (is_wecom_disconnected_event(frame)) {
      log::warn(kWeComTarget, "WeCom: received disconnected_event, reconnecting");
      co_return end_connection();
    }

    // A callback frame from which wecom_inbound_message builds no message is dropped without a log
    // line.
    if (frame.is_object() && frame.value("cmd", nlohmann::json()) == "aibot_msg_callback") {
      if (auto message = wecom_inbound_message(frame)) {
        log::info(kWeComTarget, "WeCom inbound from " + message->sender_id + ": " +
                                    std::string(utf8::take_scalars(message->text, 60)));
        // A false result from `inbound.send` means the inbound queue no longer takes messages, so
        // listen ends with success.
        if (!co_await inbound.send(std::move(*message))) {
          set_slot(nullptr);
          co_return finish(Result{});
        }
      }
    }
    // This check covers messages that reach the end of the loop body. Paths that `continue` rely
    // on the check made on quiet seconds.
    if (shutdown_requested_) co_return co_await close_on_shutdown();
  }
}

}  // namespace vv::gateway
