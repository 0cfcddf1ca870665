// What the two loopback servers (the bridge and the preview listener) share: accepting only this
// user's loopback peers, a deadline on the program's clock for a connection, and the thread
// that runs a server's I/O context. Asio inside:
// include it only from the servers' own .cpp files.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/clock.hpp"
#include "platform/socket_owner.hpp"
#include "util/log.hpp"

namespace vv::shell {

// Runs an action when a deadline passes on the program's clock, unless cancelled first. The
// owner cancels (or destroys) it before whatever the action touches goes away.
class Deadline {
 public:
  Deadline(boost::asio::io_context& ioc, platform::Clock& clock) : ioc_(ioc), clock_(clock) {}
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(async::Duration limit, std::function<void()> on_expiry) {
    cancel();
    state_ = std::make_shared<State>();
    auto slot = state_->signal.slot();
    boost::asio::co_spawn(ioc_, wait(clock_, limit, state_, std::move(on_expiry)),
                          boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
  }
  void cancel() {
    if (auto s = std::exchange(state_, nullptr)) {
      s->cancelled = true;
      s->signal.emit(boost::asio::cancellation_type::terminal);
    }
  }

 private:
  // Shared with the wait, so that the signal outlives it and a wait that completed just
  // before the cancel still sees it.
  struct State {
    boost::asio::cancellation_signal signal;
    bool cancelled = false;
  };

  static boost::asio::awaitable<void> wait(platform::Clock& clock, async::Duration limit,
                                           std::shared_ptr<State> state,
                                           std::function<void()> on_expiry) {
    try {
      co_await clock.sleep_for(limit);
    } catch (...) {
      co_return;
    }
    if (!state->cancelled) on_expiry();
  }

  boost::asio::io_context& ioc_;
  platform::Clock& clock_;
  std::shared_ptr<State> state_;
};

// Accepts until the acceptor is closed. A peer of another user (`admission`, which logs the
// refusals at a bounded rate) is closed before it can send anything; every other socket goes
// to `on_peer` on the acceptor's thread, with Nagle's algorithm off. A failing accept (out of
// descriptors or similar) waits a little instead of spinning. The kernel is asked about that
// one socket: a few system calls per connection, however many connections other users hold.
template <class OnPeer>
boost::asio::awaitable<void> accept_peers(boost::asio::ip::tcp::acceptor& acceptor,
                                          platform::PeerAdmission& admission, OnPeer on_peer) {
  namespace asio = boost::asio;
  asio::steady_timer backoff(acceptor.get_executor());
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (!admission.admit(socket.native_handle())) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Request and answer traffic: the last segment of an answer must not wait for the peer's
    // delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    on_peer(std::move(socket));
  }
}

// A thread named `name` that runs `ioc` until it runs out of work. A handler that throws is
// logged with `what` and the context goes on.
inline std::thread start_server_thread(boost::asio::io_context& ioc, const char* name,
                                       std::string_view log_target, std::string_view what) {
  return std::thread([&ioc, name, log_target, what] {
    pthread_setname_np(pthread_self(), name);
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::error(log_target, std::string(what) + e.what());
      }
    }
  });
}

}  // namespace vv::shell
