#include "async/mutex.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

namespace vv::async {
namespace asio = boost::asio;
using Guard = AsyncMutex<>::Guard;

namespace detail {

// Shared between the mutex and its guards, so that a late guard or canceller is harmless.
struct MutexState {
  // Called with an owning guard when the lock is handed over, or an empty one when the
  // waiter was cancelled.
  using Grant = std::move_only_function<void(Guard)>;
  struct Waiter {
    std::uint64_t id;
    Grant grant;
  };

  mutable std::mutex mu;
  bool locked = false;
  std::uint64_t next_id = 0;
  std::deque<Waiter> queue;

  static Guard adopt(std::shared_ptr<MutexState> self) { return Guard(std::move(self)); }

  // Passes the lock to the oldest waiter, or frees it.
  static void release(std::shared_ptr<MutexState> self) {
    Grant next;
    {
      std::lock_guard lock(self->mu);
      if (self->queue.empty()) {
        self->locked = false;
        return;
      }
      next = std::move(self->queue.front().grant);
      self->queue.pop_front();
    }
    next(adopt(std::move(self)));
  }

  // Takes a waiter out of the queue when it is still there.
  Grant withdraw(std::uint64_t id) {
    std::lock_guard lock(mu);
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->id == id) {
        Grant g = std::move(it->grant);
        queue.erase(it);
        return g;
      }
    }
    return {};
  }
};

namespace {

struct Canceller {
  std::weak_ptr<MutexState> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto s = state.lock();
    if (!s) return;
    if (auto grant = s->withdraw(id)) grant(Guard{});
  }
};

}  // namespace
}  // namespace detail

void Guard::unlock() noexcept {
  if (auto s = std::move(state_)) detail::MutexState::release(std::move(s));
}

AsyncMutex<void>::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex<void>::~AsyncMutex() = default;

std::optional<Guard> AsyncMutex<void>::try_lock() {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return detail::MutexState::adopt(state_);
}

Task<Guard> AsyncMutex<void>::lock() {
  // A free lock is taken where the task stands, also while it starts on a caller's thread:
  // a thread switch there and back costs more than the short work a guard may cover.
  if (auto g = try_lock()) co_return std::move(*g);
  // g++ 12 destroys a temporary initiation of a co_awaited async_initiate twice, so the
  // initiation captures only a pointer; this frame keeps the state alive meanwhile.
  std::shared_ptr<detail::MutexState> keep = state_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(boost::system::error_code, Guard)>(
      [keep = &keep](auto handler) {
        const std::shared_ptr<detail::MutexState>& state = *keep;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto resume_on = asio::get_associated_executor(handler);
        // Always completes through the waiter's own executor; if that never runs the
        // completion, destroying it destroys the guard, which passes the lock on.
        detail::MutexState::Grant grant = [handler = std::move(handler),
                                           resume_on](Guard g) mutable {
          asio::post(resume_on, [handler = std::move(handler), g = std::move(g)]() mutable {
            auto ec = g.owns_lock() ? boost::system::error_code{}
                                    : boost::system::error_code(asio::error::operation_aborted);
            std::move(handler)(ec, std::move(g));
          });
        };
        std::uint64_t id = 0;
        {
          std::unique_lock lock(state->mu);
          if (!state->locked) {
            // Freed between the fast path and here.
            state->locked = true;
            lock.unlock();
            grant(detail::MutexState::adopt(state));
            return;
          }
          id = state->next_id++;
          state->queue.push_back({id, std::move(grant)});
        }
        if (slot.is_connected()) {
          slot.template emplace<detail::Canceller>(detail::Canceller{state, id});
        }
      },
      asio::use_awaitable);
}

Guard AsyncMutex<void>::lock_blocking() {
  std::promise<Guard> granted;
  auto result = granted.get_future();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->locked) {
      state_->locked = true;
      return detail::MutexState::adopt(state_);
    }
    state_->queue.push_back(
        {state_->next_id++, [&granted](Guard g) { granted.set_value(std::move(g)); }});
  }
  return result.get();
}

std::size_t AsyncMutex<void>::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace vv::async
