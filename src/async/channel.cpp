/*
 * Implements Signal, the wake-up that channel receivers sleep on. A waiter parks on a timer set to
 * the maximum time point; set records the raise and cancels that timer on the timer's own
 * executor. The raised flag is consumed by whichever wait sees it, so one set releases at most one
 * wait.
 */
#include "async/channel.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vv::async {
namespace asio = boost::asio;

// The waiter sleeps on a timer that never expires by itself; `set` cancels it on the
// waiter's own executor, so the timer is only touched there.
struct Signal::State {
  std::mutex mutex;
  bool raised = false;
  std::shared_ptr<asio::steady_timer> timer;
};

Signal::Signal() : state_(std::make_shared<State>()) {}
Signal::~Signal() = default;

void Signal::set() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(state_->mutex);
    state_->raised = true;
    timer = state_->timer;
  }
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

Task<void> Signal::wait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->raised) {
      // A raise with nobody waiting is spent here, so two sets before one wait still wake it only
      // once.
      state_->raised = false;
      co_return;
    }
    state_->timer = timer;
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(state_->mutex);
  state_->timer.reset();
  if (state_->raised) {
    state_->raised = false;
    co_return;
  }
  // The timer ended without a raise, so the waiting task was cancelled.
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace vv::async
