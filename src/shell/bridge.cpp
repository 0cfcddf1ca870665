#include "shell/bridge.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_file.hpp"
#include "shell/event_bus.hpp"
#include "shell/loopback_server.hpp"
#include "util/json/writer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vv::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::string_view kBridgeLogTarget = "ondrelle_tormalind_lib::shell::bridge";
// Admitted connections (pages, sockets, clients).
constexpr std::size_t kMaxBridgeConnections = 256;
// Connections that have not shown the token yet have their own, smaller budget and a short
// deadline, so that idle sockets cannot take the admitted clients' room.
constexpr std::size_t kMaxUnadmitted = 64;
constexpr auto kAdmissionDeadline = std::chrono::seconds(5);
constexpr auto kHeaderTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxMessageBytes = 64u << 20;
// A dropped peer is told why; one that does not read that either is cut off after this.
constexpr auto kDropGrace = std::chrono::seconds(2);
// A peer past the queue limits is dropped only once it has taken nothing for this long: one
// that reads, however slowly a busy machine lets it, keeps its connection.
constexpr auto kStallWindow = std::chrono::seconds(5);
// Past this many queued bytes even a reading peer is dropped, so that memory stays bounded.
constexpr std::size_t kHardQueueFactor = 4;
constexpr auto kStopGrace = std::chrono::seconds(1);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// The id is the call's own JSON text, as it came; the value is already JSON text (in its
// writer's key order). Both go in as they are.
std::string reply_frame(std::string_view id, const commands::CommandResult& result) {
  std::string frame = "{\"type\":\"reply\",\"id\":";
  frame += id;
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

constexpr std::string_view kMalformedFrame = "malformed call frame";
// Answered (with a null id) when a frame has no id that can be read: its caller cannot be told
// which call failed, but is told why.
constexpr std::string_view kUnreadableId = "malformed call frame: its id cannot be read";

// Frames come from a page, whose strings may hold half of a surrogate pair.
constexpr json::ParseOptions kFrameText{.replace_lone_surrogates = true};

// A JSON number by its grammar, whatever its size: an id is echoed, never computed with.
bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const auto start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Where the id's text sits in a frame.
struct IdSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// The last "id" member of the top-level object, found without descending into the values of
// the others, so that a frame that cannot be read whole (nested too deeply, broken after its
// id) is still answered with its id and an id the reader would refuse (a number beyond its
// range) is kept exactly. Empty when there is none or its text is not a JSON value.
std::optional<IdSpan> frame_id(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
  };
  // From the opening quote to past the closing one; false when the text ends first.
  auto skip_string = [&] {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  auto skip_value = [&] {
    if (i >= text.size()) return false;
    if (text[i] == '"') return skip_string();
    if (text[i] == '{' || text[i] == '[') {
      std::size_t depth = 0;
      while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++i;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
      ++i;
    }
    return true;
  };

  std::optional<IdSpan> id;
  skip_space();
  if (i >= text.size() || text[i] != '{') return id;
  ++i;
  while (true) {
    skip_space();
    const auto key_start = i;
    if (i >= text.size() || text[i] != '"' || !skip_string()) return id;
    auto key = json::parse(text.substr(key_start, i - key_start), kFrameText);
    skip_space();
    if (i >= text.size() || text[i] != ':') return id;
    ++i;
    skip_space();
    const auto value_start = i;
    if (!skip_value()) return id;
    if (key && *key == "id") {
      const auto value = text.substr(value_start, i - value_start);
      if (is_number_text(value) || json::parse(value, kFrameText)) {
        id = IdSpan{value_start, value.size()};
      } else {
        id.reset();
      }
    }
    skip_space();
    if (i >= text.size() || text[i] != ',') return id;
    ++i;
  }
}

// A frame's text without a leading byte-order mark, which a JSON reader may ignore.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The answer to a frame that is no call, with its id when that can be read.
std::string refusal_frame(std::string_view text) {
  text = without_bom(text);
  auto id = frame_id(text);
  if (!id) return reply_frame("null", std::unexpected(std::string(kUnreadableId)));
  return reply_frame(text.substr(id->at, id->size), std::unexpected(std::string(kMalformedFrame)));
}

// The server's close frame (unmasked) with a status code and a short reason.
std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>(0x88);
  out += static_cast<char>(2 + reason.size());  // reasons stay under 126 bytes
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out += reason;
  return out;
}

// The socket under a server WebSocket. Every write (Beast's frames, its pings, pongs and close
// frames, the handshake answer) lands in memory at once and a flush loop hands everything
// queued to the kernel in one write, so that frames never interleave, writing never waits for
// the peer, and a reading peer takes any number of frames per turn of the bridge's loop.
class BufferedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit BufferedSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  const tcp::socket& next_layer() const { return socket_; }

  // Every byte that comes in (a frame, a part of one, a pong) counts as the peer's activity.
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto&& h, const Buffers& b) {
          socket_.async_read_some(b, StampedRead<std::decay_t<decltype(h)>>{std::move(h), this});
        },
        handler, buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    const auto n = socket_.read_some(buffers, ec);
    if (n > 0) last_read_ = std::chrono::steady_clock::now();
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const auto n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // When the peer last sent anything.
  std::chrono::steady_clock::time_point last_read() const { return last_read_; }
  void mark_read() { last_read_ = std::chrono::steady_clock::now(); }

  // The completion of a read, stamping the time first; it keeps the executor, allocator and
  // cancellation slot of the handler it wraps (see the associator below).
  template <class Handler>
  struct StampedRead {
    Handler handler;
    BufferedSocket* socket;
    void operator()(beast::error_code ec, std::size_t n) {
      if (n > 0) socket->mark_read();
      std::move(handler)(ec, n);
    }
  };

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    return append(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return append(buffers);
  }

  // Completes on the next turn, as an asynchronous operation must.
  struct WriteInitiation {
    BufferedSocket* self;
    template <class Handler, class Buffers>
    void operator()(Handler&& handler, const Buffers& buffers) const {
      auto n = self->append(buffers);
      asio::post(self->socket_.get_executor(),
                 beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}, n));
    }
  };
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        WriteInitiation{this}, handler, buffers);
  }

  template <class Buffers>
  std::size_t append(const Buffers& buffers) {
    const auto n = beast::buffer_bytes(buffers);
    if (discard_) return n;
    for (auto b : beast::buffers_range_ref(buffers)) {
      pending_.append(static_cast<const char*>(b.data()), b.size());
    }
    if (on_pending_) on_pending_();
    return n;
  }

  std::string& pending() { return pending_; }
  void set_on_pending(std::function<void()> fn) { on_pending_ = std::move(fn); }
  // From now on everything written is thrown away (the connection is being cut).
  void discard() {
    discard_ = true;
    pending_.clear();
  }

  // Runs `fn` once everything written so far has gone out (or the connection is cut).
  void after_flush(std::move_only_function<void()> fn) {
    if (discard_ || !on_pending_) {
      fn();
      return;
    }
    waiters_.push_back(std::move(fn));
    on_pending_();
  }
  std::vector<std::move_only_function<void()>> take_waiters() { return std::move(waiters_); }
  bool has_waiters() const { return !waiters_.empty(); }

 private:
  tcp::socket socket_;
  std::string pending_;
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
  bool discard_ = false;
  std::function<void()> on_pending_;
  std::vector<std::move_only_function<void()>> waiters_;
};

// The end of a WebSocket's closing handshake: close the TCP connection once the close frame
// (and everything before it) has gone out.
template <class Handler>
void async_teardown(beast::role_type, BufferedSocket& s, Handler&& handler) {
  s.after_flush([&s, h = std::forward<Handler>(handler)]() mutable {
    beast::error_code ignored;
    s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    s.next_layer().close(ignored);
    asio::post(s.get_executor(), beast::bind_front_handler(std::move(h), beast::error_code{}));
  });
}

}  // namespace
}  // namespace vv::shell

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, vv::shell::BufferedSocket::StampedRead<Handler>, Default>
    : Associator<Handler, Default> {
  static auto get(const vv::shell::BufferedSocket::StampedRead<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const vv::shell::BufferedSocket::StampedRead<Handler>& h,
                  const Default& d) noexcept {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

namespace vv::shell {

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  struct WsSession;

  // One thread with its own I/O context. The first lane also accepts and serves plain HTTP;
  // an admitted WebSocket moves to the lane with the fewest sockets and stays there, so the
  // calls of several sockets are read, run and answered in parallel.
  struct Lane {
    asio::io_context ioc{1};
    // Keeps a lane without sockets running until the bridge stops.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::thread thread;
    asio::steady_timer stop_timer{ioc};
    std::atomic<std::size_t> load = 0;  // sockets placed here
    // Sockets here that take events: a lane without any is not woken for them.
    std::atomic<std::size_t> listeners = 0;

    // Events from any thread wait here; one posted drain takes them all to the lane's thread.
    std::mutex events_mutex;
    std::vector<std::shared_ptr<const std::string>> events_waiting;

    // Touched only on the lane's thread.
    std::set<std::shared_ptr<WsSession>> sessions;
    bool stopping = false;
  };

  Impl(BridgeOptions o, const AssetSet& a, EventBus& b, CallHandler h)
      : options(std::move(o)),
        clock(options.clock ? options.clock : platform::system_clock()),
        assets(a),
        bus(b),
        on_call(std::move(h)),
        lanes(make_lanes(options.lanes)),
        ioc(lanes.front()->ioc),
        acceptor(ioc) {}

  static std::vector<std::unique_ptr<Lane>> make_lanes(std::size_t wanted) {
    if (wanted == 0)
      wanted = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    std::vector<std::unique_ptr<Lane>> out;
    for (std::size_t i = 0; i < wanted; ++i) out.push_back(std::make_unique<Lane>());
    return out;
  }

  BridgeOptions options;
  std::shared_ptr<platform::Clock> clock;
  const AssetSet& assets;
  EventBus& bus;
  CallHandler on_call;
  const std::string token = new_bridge_token();

  std::vector<std::unique_ptr<Lane>> lanes;
  asio::io_context& ioc;  // the first lane's: accepting and plain HTTP
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::optional<EventBus::ListenerId> listener;
  // Counted on the first lane, given back on the lane where a socket ends.
  std::atomic<std::size_t> admitted = 0;

  // Touched only on the first lane's thread.
  std::set<tcp::socket*> http_streams;
  // Connections that have not been admitted yet, oldest first.
  std::map<std::uint64_t, tcp::socket*> unadmitted;
  std::uint64_t next_connection = 0;
  bool stopping = false;

  // One WebSocket peer: its socket, what waits to be written to it, and its state.
  struct WsSession : std::enable_shared_from_this<WsSession> {
    WsSession(Impl& b, Lane& l, tcp::socket&& stream, bool events)
        : bridge(b),
          lane(l),
          ws(std::move(stream)),
          wants_events(events),
          drop_deadline(l.ioc, *b.clock),
          stall_watch(l.ioc, *b.clock),
          idle_watch(l.ioc) {}

    Impl& bridge;
    Lane& lane;
    websocket::stream<BufferedSocket> ws;
    bool wants_events;
    Deadline drop_deadline;
    // Armed while the peer is past the queue limits and the kernel takes no more of its bytes:
    // it must take something before it fires.
    Deadline stall_watch;
    bool watching = false;
    // Looks at the peer's last activity only when it fires, so that reading costs no timer
    // update; a silent peer is pinged at half the idle limit and cut off at the whole.
    asio::steady_timer idle_watch;
    bool pinged = false;
    std::uint64_t taken = 0;         // bytes the kernel has accepted so far
    std::string in_flight;           // handed to the kernel, write not complete yet
    std::size_t in_flight_done = 0;  // of which the kernel has taken this much
    std::size_t in_flight_frames = 0;
    std::size_t pending_frames = 0;  // messages in the socket's pending bytes
    bool open = false;               // handshake done: frames may be written
    bool flushing = false;
    bool kernel_full = false;  // the flush loop waits for the socket to take more
    bool closing = false;      // the bridge is stopping: a close frame is on its way
    bool dropping = false;     // too slow: told so, cut off soon
    bool closed = false;

    BufferedSocket& out() { return ws.next_layer(); }

    void start() {
      beast::error_code ignored;
      // Writes are tried at once and only wait for the kernel when it takes no more.
      out().next_layer().non_blocking(true, ignored);
      out().set_on_pending([this] { kick(); });
    }

    // Everything written during the current handler goes out together right after it.
    void kick() {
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
    bool write_now() {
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

    void progress(std::size_t n) {
      in_flight_done += n;
      taken += n;
      if (in_flight_done == in_flight.size()) {
        in_flight.clear();
        in_flight_done = 0;
        in_flight_frames = 0;
      }
    }

    // Waits for the kernel to take the rest, then for anything queued meanwhile.
    static asio::awaitable<void> flush_loop(std::shared_ptr<WsSession> self) {
      while (!self->closed && !self->write_now() && !self->closed) {
        self->kernel_full = true;
        if (self->behind()) self->watch_for_stall();
        auto [ec] = co_await self->out().next_layer().async_wait(tcp::socket::wait_write,
                                                                 asio::as_tuple(use_awaitable));
        self->kernel_full = false;
        if (ec) {
          self->abort();
          break;
        }
      }
      self->flushing = false;
      for (auto& fn : self->out().take_waiters()) fn();
    }

    std::size_t queued_bytes() {
      return out().pending().size() + in_flight.size() - in_flight_done;
    }

    void enqueue(const std::shared_ptr<const std::string>& frame) {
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

    bool behind() {
      const auto& limits = bridge.options;
      return pending_frames + in_flight_frames >= limits.max_queued_frames ||
             queued_bytes() > limits.max_queued_bytes;
    }

    // Past the limits the peer must take something within the stall window; while it does
    // and stays behind, the watch goes on.
    void watch_for_stall() {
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
    void drop() {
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

    void watch_idle(std::chrono::steady_clock::duration after) {
      idle_watch.expires_after(after);
      std::weak_ptr<WsSession> weak = shared_from_this();
      idle_watch.async_wait([weak](beast::error_code ec) {
        auto s = weak.lock();
        if (ec || !s) return;
        s->check_idle();
      });
    }

    void check_idle() {
      // A closing or dropped peer is ended by its own grace period.
      if (closed || !open || closing || dropping) return;
      const auto half = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          bridge.options.idle_limit / 2);
      const auto now = std::chrono::steady_clock::now();
      const auto last = out().last_read();
      if (now - last < half) {
        pinged = false;
        watch_idle(last + half - now);
        return;
      }
      if (!pinged) {
        pinged = true;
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
    void close_gracefully() {
      if (closing || closed || dropping) return;
      closing = true;
      if (!open) {
        abort();
        return;
      }
      asio::co_spawn(lane.ioc, close_now(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> close_now(std::shared_ptr<WsSession> self) {
      auto [ec] = co_await self->ws.async_close(websocket::close_code::going_away,
                                                asio::as_tuple(use_awaitable));
      if (ec) self->abort();
    }

    void abort() {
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

    void handle_frame(std::string_view text) {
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

    static asio::awaitable<void> run(std::shared_ptr<WsSession> self, Request request) {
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
        co_await self->ws.async_accept(request, use_awaitable);
        self->open = !self->closed && !self->closing;
        if (self->open) {
          self->out().mark_read();
          self->check_idle();
        }
        beast::flat_buffer buffer;
        while (!self->closed) {
          // An answer written while handling the last frame goes out before the next read,
          // which then finds the peer's next call instead of trying an empty socket.
          if (self->flushing) co_await asio::post(self->lane.ioc, use_awaitable);
          buffer.clear();
          co_await self->ws.async_read(buffer, use_awaitable);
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

    void leave() {
      lane.sessions.erase(shared_from_this());
      --lane.load;
      if (wants_events) --lane.listeners;
      --bridge.admitted;
      bridge.maybe_finish_stop(lane);
    }
  };

  // The lane with the fewest sockets; the first one on a tie, so a single socket stays on the
  // thread that accepted it.
  Lane& quietest_lane() {
    Lane* best = lanes.front().get();
    for (const auto& lane : lanes) {
      if (lane->load < best->load) best = lane.get();
    }
    return *best;
  }

  // The first lane runs while its acceptor does; the others start with their first socket
  // (a thread costs the program's start time) and then wait for sockets until the bridge stops.
  static void start_lane(Lane& lane) {
    if (lane.thread.joinable()) return;
    lane.keep.emplace(lane.ioc.get_executor());
    lane.thread =
        start_server_thread(lane.ioc, "vv-bridge", kBridgeLogTarget, "Bridge handler failed: ");
  }

  // Moves an admitted WebSocket to its lane, where it stays until it ends.
  void place_session(tcp::socket stream, Request request, bool events) {
    Lane& lane = quietest_lane();
    // The first lane's thread is the owner's to start; this runs on it.
    if (&lane != lanes.front().get()) start_lane(lane);
    ++lane.load;
    if (events) ++lane.listeners;
    beast::error_code ec;
    std::optional<tcp::socket> moved;
    if (&lane.ioc == &ioc) {
      moved.emplace(std::move(stream));
    } else {
      platform::UniqueFd fd(stream.release(ec));
      if (!ec) {
        moved.emplace(lane.ioc);
        if (moved->assign(tcp::v4(), fd.get(), ec); ec) {
          moved.reset();
        } else {
          fd.release();
        }
      }
    }
    asio::post(lane.ioc, [this, &lane, moved = std::move(moved), request = std::move(request),
                          events]() mutable {
      auto session =
          moved ? std::make_shared<WsSession>(*this, lane, std::move(*moved), events) : nullptr;
      if (!session || lane.stopping) {
        --lane.load;
        if (events) --lane.listeners;
        --admitted;
        if (session) {
          beast::error_code ignored;
          session->out().next_layer().close(ignored);
        }
        return;
      }
      lane.sessions.insert(session);
      asio::co_spawn(lane.ioc, WsSession::run(session, std::move(request)), asio::detached);
    });
  }

  struct Admission {
    bool ok = false;
    http::status status = http::status::forbidden;
    std::string reason;
  };

  bool names_bridge(std::string_view host) const {
    std::string suffix = ":";
    suffix += std::to_string(port);
    return iequals(host, "127.0.0.1" + suffix) || iequals(host, "localhost" + suffix);
  }

  // Decides whether a request may run anything at all. The token comes in a header (clients)
  // or in the query (the page, its assets and its socket); never in a cookie, which a browser
  // would also hand to every other server on this host.
  Admission admit(const Request& req, const boost::urls::url_view& target) const {
    auto refuse = [](http::status status, std::string reason) {
      return Admission{false, status, std::move(reason)};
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

  static Response text_response(const Request& req, http::status status, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  Response serve_asset(const Request& req, std::string_view path) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return text_response(req, http::status::method_not_allowed, "method not allowed");
    }
    auto asset = assets.resolve(path);
    if (!asset) return text_response(req, http::status::not_found, "not found");
    Response res{http::status::ok, req.version()};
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
  static asio::awaitable<void> http_session(Impl* b, tcp::socket socket) {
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
        if (counted_unadmitted) {
          leave_unadmitted();
          if (b->admitted >= kMaxBridgeConnections) {
            auto res =
                text_response(req, http::status::service_unavailable, "too many connections");
            co_await http::async_write(stream, res, use_awaitable);
            break;
          }
          ++b->admitted;
          counted_admitted = true;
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
          b->place_session(std::move(stream), std::move(req), events);
          b->maybe_finish_stop(*b->lanes.front());
          co_return;
        }
        auto res = b->serve_asset(req, path);
        const bool keep = res.keep_alive();
        co_await http::async_write(stream, res, use_awaitable);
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
  static asio::awaitable<void> accept_loop(Impl* b) {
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
    co_await accept_peers(b->acceptor, on_peer);
  }

  static void take_events(Lane& lane) {
    std::vector<std::shared_ptr<const std::string>> frames;
    {
      std::lock_guard lock(lane.events_mutex);
      frames.swap(lane.events_waiting);
    }
    for (const auto& frame : frames) {
      for (const auto& s : lane.sessions) {
        if (s->wants_events) s->enqueue(frame);
      }
    }
  }

  // On the first lane: no more connections; each lane then closes its own sockets.
  void begin_stop() {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    for (auto* s : http_streams) s->close(ec);
    for (const auto& lane : lanes) {
      asio::post(lane->ioc, [this, l = lane.get()] { stop_lane(*l); });
    }
  }

  // Queued frames get the grace period to go out; then every socket left is cut off.
  void stop_lane(Lane& lane) {
    lane.stopping = true;
    lane.keep.reset();
    for (const auto& s : lane.sessions) s->close_gracefully();
    lane.stop_timer.expires_after(kStopGrace);
    lane.stop_timer.async_wait([this, &lane](beast::error_code wait_ec) {
      if (wait_ec) return;
      beast::error_code ignored;
      if (&lane.ioc == &ioc) {
        for (auto* s : http_streams) s->close(ignored);
      }
      for (const auto& s : lane.sessions) s->abort();
    });
    maybe_finish_stop(lane);
  }

  void maybe_finish_stop(Lane& lane) {
    if (!lane.stopping || !lane.sessions.empty()) return;
    if (&lane.ioc == &ioc && !http_streams.empty()) return;
    lane.stop_timer.cancel();
  }
};

Bridge::Bridge(BridgeOptions options, const AssetSet& assets, EventBus& bus, CallHandler on_call)
    : impl_(std::make_shared<Impl>(std::move(options), assets, bus, std::move(on_call))) {}

Bridge::~Bridge() {
  stop();
}

std::expected<void, std::string> Bridge::start() {
  auto& b = *impl_;
  if (b.lanes.front()->thread.joinable()) return {};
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
    for (const auto& lane : bridge->lanes) {
      if (lane->listeners == 0) continue;
      bool first;
      {
        std::lock_guard lock(lane->events_mutex);
        first = lane->events_waiting.empty();
        lane->events_waiting.push_back(frame);
      }
      if (first) {
        asio::post(lane->ioc, [weak, l = lane.get()] {
          if (auto self = weak.lock()) Impl::take_events(*l);
        });
      }
    }
  });

  asio::co_spawn(b.ioc, Impl::accept_loop(&b), asio::detached);
  Impl::start_lane(*b.lanes.front());
  return {};
}

void Bridge::stop() {
  auto& b = *impl_;
  if (!b.lanes.front()->thread.joinable()) return;
  if (b.listener) {
    b.bus.unlisten(*b.listener);
    b.listener.reset();
  }
  asio::post(b.ioc, [&b] { b.begin_stop(); });
  // The first lane starts the others: once it has ended, no thread is added.
  for (const auto& lane : b.lanes) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

std::uint16_t Bridge::port() const {
  return impl_->port;
}

const std::string& Bridge::token() const {
  return impl_->token;
}

}  // namespace vv::shell
