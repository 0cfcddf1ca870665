// A deadline on the program's clock for the loopback servers' connections (Asio inside: include
// it only from the servers' own .cpp files).
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "platform/clock.hpp"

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

}  // namespace vv::shell
