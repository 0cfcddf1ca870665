// One admitted WebSocket on its lane: reading calls, queueing and flushing what is written,
// the stall and idle watches, and its end.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/bridge_frames.hpp"
#include "shell/bridge_impl.hpp"
#include "util/log.hpp"

namespace vv::shell {

void Bridge::Impl::WsSession::start() {
  beast::error_code ignored;
  // Writes are tried at once and only wait for the kernel when it takes no more.
  out().next_layer().non_blocking(true, ignored);
  out().set_on_pending([this] { kick(); });
}

// Everything written during the current handler goes out together right after it.
void Bridge::Impl::WsSession::kick() {
  if (flushing || closed) return;
  flushing = true;
  asio::post(lane.ioc, [self = shared_from_this()] {
    if (!self->write_now() && !self->closed) {
      asio::co_spawn(self->lane.ioc, flush_loop(self), asio::detached);
      return;
    }
    self->flushing = false;
    for (auto& fn : self->out().take_waiters()) fn();
  });
}

// Hands what is queued to the kernel without waiting. True when nothing is left; false
// when the kernel took only part of it (or the connection broke: `closed` then).
bool Bridge::Impl::WsSession::write_now() {
  auto& queued = out().pending();
  while (!closed && (in_flight_done < in_flight.size() || !queued.empty())) {
    if (in_flight_done == in_flight.size()) {
      // The bytes stay with the session while they are being written, whatever happens
      // to the queue meanwhile.
      in_flight.swap(queued);
      queued.clear();
      in_flight_done = 0;
      in_flight_frames = std::exchange(pending_frames, 0);
    }
    beast::error_code ec;
    const auto n = out().next_layer().write_some(
        asio::buffer(in_flight.data() + in_flight_done, in_flight.size() - in_flight_done), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) {
      abort();
      return false;
    }
    progress(n);
    if (in_flight_done < in_flight.size()) return false;
  }
  return !closed;
}

void Bridge::Impl::WsSession::progress(std::size_t n) {
  in_flight_done += n;
  taken += n;
  if (in_flight_done == in_flight.size()) {
    in_flight.clear();
    in_flight_done = 0;
    in_flight_frames = 0;
  }
}

// Waits for the kernel to take the rest, then for anything queued meanwhile.
asio::awaitable<void> Bridge::Impl::WsSession::flush_loop(std::shared_ptr<WsSession> self) {
  while (!self->closed && !self->write_now() && !self->closed) {
    self->kernel_full = true;
    if (self->behind()) self->watch_for_stall();
    auto [ec] = co_await self->out().next_layer().async_wait(tcp::socket::wait_write,
                                                             asio::as_tuple(asio::use_awaitable));
    self->kernel_full = false;
    if (ec) {
      self->abort();
      break;
    }
  }
  self->flushing = false;
  for (auto& fn : self->out().take_waiters()) fn();
}

std::size_t Bridge::Impl::WsSession::queued_bytes() {
  return out().pending().size() + in_flight.size() - in_flight_done;
}

void Bridge::Impl::WsSession::enqueue(const std::shared_ptr<const std::string>& frame) {
  if (!open || closed || closing || dropping) return;
  const auto& limits = bridge.options;
  const auto bytes = queued_bytes() + frame->size();
  if (bytes > limits.max_queued_bytes * kHardQueueFactor) {
    drop();
    return;
  }
  beast::error_code ec;
  ws.text(true);
  ws.write(asio::buffer(*frame), ec);
  if (ec) {
    abort();
    return;
  }
  ++pending_frames;
  if (kernel_full && behind()) watch_for_stall();
}

bool Bridge::Impl::WsSession::behind() {
  const auto& limits = bridge.options;
  return pending_frames + in_flight_frames >= limits.max_queued_frames ||
         queued_bytes() > limits.max_queued_bytes;
}

// Past the limits the peer must take something within the stall window; while it does
// and stays behind, the watch goes on.
void Bridge::Impl::WsSession::watch_for_stall() {
  if (watching) return;
  watching = true;
  std::weak_ptr<WsSession> weak = shared_from_this();
  stall_watch.arm(kStallWindow, [weak, taken_before = taken] {
    auto s = weak.lock();
    if (!s) return;
    s->watching = false;
    if (!s->open || s->closed || s->closing || s->dropping) return;
    if (s->taken == taken_before) {
      s->drop();
      return;
    }
    if (s->kernel_full && s->behind()) s->watch_for_stall();
  });
}

// A peer that does not read would grow the queue without bound. What it has not been
// handed yet is discarded (whole frames only), a close frame says why, and a peer that
// does not read that either is cut off.
void Bridge::Impl::WsSession::drop() {
  log::warn(kBridgeLogTarget, "Bridge client too slow, closing its connection");
  dropping = true;
  stall_watch.cancel();
  watching = false;
  out().pending().clear();
  pending_frames = 0;
  const auto frame = close_frame(1008, "too slow");
  out().append(asio::buffer(frame));
  std::weak_ptr<WsSession> weak = shared_from_this();
  drop_deadline.arm(kDropGrace, [weak] {
    if (auto s = weak.lock()) s->abort();
  });
}

void Bridge::Impl::WsSession::watch_idle(std::chrono::steady_clock::duration after) {
  idle_watch.expires_after(after);
  std::weak_ptr<WsSession> weak = shared_from_this();
  idle_watch.async_wait([weak](beast::error_code ec) {
    auto s = weak.lock();
    if (ec || !s) return;
    s->check_idle();
  });
}

void Bridge::Impl::WsSession::check_idle() {
  // A closing or dropped peer is ended by its own grace period.
  if (closed || !open || closing || dropping) return;
  const auto half = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      bridge.options.idle_limit / 2);
  const auto now = std::chrono::steady_clock::now();
  const auto last = out().last_read();
  // Anything read since the ping answers it, however late this timer fires.
  if (pinged && last > pinged_at) pinged = false;
  if (now - last < half) {
    pinged = false;
    watch_idle(last + half - now);
    return;
  }
  if (!pinged) {
    pinged = true;
    pinged_at = now;
    beast::error_code ec;
    ws.ping({}, ec);
    if (ec) {
      abort();
      return;
    }
    watch_idle(half);
    return;
  }
  // Silent since the ping: the peer is gone.
  abort();
}

// Closes once the queued frames are out.
void Bridge::Impl::WsSession::close_gracefully() {
  if (closing || closed || dropping) return;
  closing = true;
  if (!open) {
    abort();
    return;
  }
  asio::co_spawn(lane.ioc, close_now(shared_from_this()), asio::detached);
}

asio::awaitable<void> Bridge::Impl::WsSession::close_now(std::shared_ptr<WsSession> self) {
  auto [ec] = co_await self->ws.async_close(websocket::close_code::going_away,
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) self->abort();
}

void Bridge::Impl::WsSession::abort() {
  if (closed) return;
  closed = true;
  open = false;
  drop_deadline.cancel();
  stall_watch.cancel();
  watching = false;
  idle_watch.cancel();
  out().discard();
  pending_frames = 0;
  beast::error_code ec;
  out().next_layer().close(ec);
  // A teardown waiting for a flush that will never come ends now.
  if (!flushing) {
    for (auto& fn : out().take_waiters()) fn();
  }
}

void Bridge::Impl::WsSession::handle_frame(std::string_view text) {
  text = without_bom(text);
  const auto id_span = frame_id(text);
  if (!id_span) {
    enqueue(std::make_shared<const std::string>(refusal_frame(text)));
    return;
  }
  std::string id(text.substr(id_span->at, id_span->size));
  // The id is only echoed: the reader sees null in its place, so an id it cannot hold
  // as a value (a number beyond its range) does not cost the call.
  std::string readable(text.substr(0, id_span->at));
  readable += "null";
  readable += text.substr(id_span->at + id_span->size);
  // Arguments come from a page: read them with the program's JSON reader, whose nesting
  // limit keeps a hostile frame from exhausting the stack later.
  auto parsed = json::parse(readable, kFrameText);
  if (!parsed) {
    enqueue(std::make_shared<const std::string>(
        reply_frame(id, std::unexpected(std::string(kMalformedFrame)))));
    return;
  }
  nlohmann::json frame = std::move(*parsed);
  auto type = frame.is_object() ? frame.find("type") : frame.end();
  if (!frame.is_object() || type == frame.end() || *type != "call" || !frame.contains("cmd") ||
      !frame["cmd"].is_string()) {
    enqueue(std::make_shared<const std::string>(
        reply_frame(id, std::unexpected(std::string(kMalformedFrame)))));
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
  call.reply = [weak_bridge, weak_self, id, home = &lane](commands::CommandResult result) {
    auto text = std::make_shared<const std::string>(reply_frame(id, result));
    // The lane lives as long as the bridge.
    auto b = weak_bridge.lock();
    if (!b) return;
    // On the socket's own thread the answer is queued now: a stop posted by the body
    // itself (quit_app) must not close the socket before its own answer is written.
    if (home->ioc.get_executor().running_in_this_thread()) {
      if (auto s = weak_self.lock()) s->enqueue(text);
      return;
    }
    asio::post(home->ioc, [weak_self, text] {
      if (auto s = weak_self.lock()) s->enqueue(text);
    });
  };
  try {
    bridge.on_call(std::move(call));
  } catch (const std::exception& e) {
    log::error(kBridgeLogTarget, std::string("Bridge call handler failed: ") + e.what());
  }
}

asio::awaitable<void> Bridge::Impl::WsSession::run(std::shared_ptr<WsSession> self,
                                                   BridgeRequest request) {
  self->start();
  try {
    // The handshake keeps Beast's limit; idleness is watched by the session, whose timer
    // is not re-armed for every read as Beast's would be.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    self->ws.set_option(timeouts);
    self->ws.read_message_max(kMaxMessageBytes);
    // A reply or event is one frame in one write, however long.
    self->ws.auto_fragment(false);
    co_await self->ws.async_accept(request, asio::use_awaitable);
    self->open = !self->closed && !self->closing;
    if (self->open) {
      self->out().mark_read();
      self->check_idle();
    }
    beast::flat_buffer buffer;
    while (!self->closed) {
      // An answer written while handling the last frame goes out before the next read,
      // which then finds the peer's next call instead of trying an empty socket.
      if (self->flushing) co_await asio::post(self->lane.ioc, asio::use_awaitable);
      buffer.clear();
      co_await self->ws.async_read(buffer, asio::use_awaitable);
      if (self->dropping) continue;
      const auto text = beast::buffers_to_string(buffer.data());
      try {
        self->handle_frame(text);
      } catch (const std::exception& e) {
        // A frame this code did not foresee ends nothing but its own call.
        log::warn(kBridgeLogTarget, std::string("Bridge frame not handled: ") + e.what());
        self->enqueue(std::make_shared<const std::string>(refusal_frame(text)));
      }
    }
  } catch (...) {
    // The peer went away, broke the protocol, or the bridge is stopping.
  }
  self->abort();
  self->out().set_on_pending(nullptr);
  self->leave();
}

void Bridge::Impl::WsSession::leave() {
  lane.sessions.erase(shared_from_this());
  --lane.load;
  if (wants_events) --lane.listeners;
  --bridge.admitted;
  bridge.maybe_finish_stop(lane);
}

}  // namespace vv::shell
