// The bridge's insides, shared by its files: the lanes, the WebSocket sessions, admission and
// the stop sequence.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_file.hpp"
#include "shell/bridge_socket.hpp"
#include "shell/event_bus.hpp"
#include "shell/loopback_server.hpp"

namespace vv::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kBridgeLogTarget = "ondrelle_tormalind_lib::shell::bridge";
// Admitted connections (pages, sockets, clients).
inline constexpr std::size_t kMaxBridgeConnections = 256;
// Connections that have not shown the token yet have their own, smaller budget and a short
// deadline, so that idle sockets cannot take the admitted clients' room.
inline constexpr std::size_t kMaxUnadmitted = 64;
inline constexpr auto kAdmissionDeadline = std::chrono::seconds(5);
inline constexpr auto kHeaderTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
// A dropped peer is told why; one that does not read that either is cut off after this.
inline constexpr auto kDropGrace = std::chrono::seconds(2);
// A peer past the queue limits is dropped only once it has taken nothing for this long: one
// that reads, however slowly a busy machine lets it, keeps its connection.
inline constexpr auto kStallWindow = std::chrono::seconds(5);
// Past this many queued bytes even a reading peer is dropped, so that memory stays bounded.
inline constexpr std::size_t kHardQueueFactor = 4;
inline constexpr auto kStopGrace = std::chrono::seconds(1);

using BridgeRequest = http::request<http::string_body>;
using BridgeResponse = http::response<http::string_body>;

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
  platform::PeerAdmission admission{kBridgeLogTarget, "Bridge"};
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

  // One WebSocket peer: its socket, what waits to be written to it, and its state
  // (bridge_session.cpp).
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
    std::chrono::steady_clock::time_point pinged_at{};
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

    void start();
    void kick();
    bool write_now();
    void progress(std::size_t n);
    static asio::awaitable<void> flush_loop(std::shared_ptr<WsSession> self);
    std::size_t queued_bytes();
    void enqueue(const std::shared_ptr<const std::string>& frame);
    bool behind();
    void watch_for_stall();
    void drop();
    void watch_idle(std::chrono::steady_clock::duration after);
    void check_idle();
    void close_gracefully();
    static asio::awaitable<void> close_now(std::shared_ptr<WsSession> self);
    void abort();
    void handle_frame(std::string_view text);
    static asio::awaitable<void> run(std::shared_ptr<WsSession> self, BridgeRequest request);
    void leave();
  };

  // Lane placement and events (bridge_lanes.cpp).
  Lane& quietest_lane();
  static void start_lane(Lane& lane);
  void place_session(tcp::socket stream, BridgeRequest request, bool events);
  static void take_events(Lane& lane);

  // Accepting and admission (bridge_admission.cpp).
  struct Admission {
    bool ok = false;
    http::status status = http::status::forbidden;
    std::string reason;
  };
  bool names_bridge(std::string_view host) const;
  Admission admit(const BridgeRequest& req, const boost::urls::url_view& target) const;
  static BridgeResponse text_response(const BridgeRequest& req, http::status status,
                                      std::string body);
  BridgeResponse serve_asset(const BridgeRequest& req, std::string_view path) const;
  static asio::awaitable<void> http_session(Impl* b, tcp::socket socket);
  static asio::awaitable<void> accept_loop(Impl* b);

  // The stop sequence (bridge_stop.cpp).
  void begin_stop();
  void stop_lane(Lane& lane);
  void maybe_finish_stop(Lane& lane);
};

}  // namespace vv::shell
