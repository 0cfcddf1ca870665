// The socket under the bridge's server WebSockets: writes land in memory and go to the kernel
// together; reads stamp the peer's last activity.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vv::shell {

// The socket under a server WebSocket. Every write (Beast's frames, its pings, pongs and close
// frames, the handshake answer) lands in memory at once and a flush loop hands everything
// queued to the kernel in one write, so that frames never interleave, writing never waits for
// the peer, and a reading peer takes any number of frames per turn of the bridge's loop.
class BufferedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit BufferedSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  const boost::asio::ip::tcp::socket& next_layer() const { return socket_; }

  // Every byte that comes in (a frame, a part of one, a pong) counts as the peer's activity.
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto&& h, const Buffers& b) {
          socket_.async_read_some(b, StampedRead<std::decay_t<decltype(h)>>{std::move(h), this});
        },
        handler, buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    const auto n = socket_.read_some(buffers, ec);
    if (n > 0) last_read_ = std::chrono::steady_clock::now();
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    const auto n = read_some(buffers, ec);
    if (ec) throw boost::beast::system_error(ec);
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
    void operator()(boost::beast::error_code ec, std::size_t n) {
      if (n > 0) socket->mark_read();
      std::move(handler)(ec, n);
    }
  };

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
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
      boost::asio::post(self->socket_.get_executor(),
                        boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                         boost::beast::error_code{}, n));
    }
  };
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        WriteInitiation{this}, handler, buffers);
  }

  template <class Buffers>
  std::size_t append(const Buffers& buffers) {
    const auto n = boost::beast::buffer_bytes(buffers);
    if (discard_) return n;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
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
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
  bool discard_ = false;
  std::function<void()> on_pending_;
  std::vector<std::move_only_function<void()>> waiters_;
};

// The end of a WebSocket's closing handshake: close the TCP connection once the close frame
// (and everything before it) has gone out.
template <class Handler>
void async_teardown(boost::beast::role_type, BufferedSocket& s, Handler&& handler) {
  s.after_flush([&s, h = std::forward<Handler>(handler)]() mutable {
    boost::beast::error_code ignored;
    s.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    s.next_layer().close(ignored);
    boost::asio::post(s.get_executor(),
                      boost::beast::bind_front_handler(std::move(h), boost::beast::error_code{}));
  });
}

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
