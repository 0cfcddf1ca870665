#include "async/mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <variant>

namespace vv::async {
namespace asio = boost::asio;
using Guard = AsyncMutex<>::Guard;

namespace detail {

// Shared between the mutex and its guards, so that a late guard or canceller is harmless.
struct MutexState {
  // A waiter's turn: an owning guard when the lock is handed over; an empty guard with
  // `try_again` when the lock was freed for it to take (`BoundedOvertaking`); an empty guard
  // with `operation_aborted` when the waiter was cancelled.
  using Grant = std::move_only_function<void(boost::system::error_code, Guard)>;
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    std::uint64_t id;
    Grant grant;
    Clock::time_point since;
  };

  explicit MutexState(std::optional<BoundedOvertaking> o) : overtaking(o) {}

  const std::optional<BoundedOvertaking> overtaking;  // none: strict request order
  mutable std::mutex mu;
  bool locked = false;
  std::uint64_t next_id = 0;
  std::deque<Waiter> queue;

  static Guard adopt(std::shared_ptr<MutexState> self) { return Guard(std::move(self)); }

  // Takes the lock when it is free; else queues `grant` (first when it is a woken waiter
  // that was overtaken) and returns its id.
  static std::variant<Guard, std::uint64_t> take_or_queue(const std::shared_ptr<MutexState>& self,
                                                          Grant& grant, Clock::time_point since,
                                                          bool first) {
    std::lock_guard lock(self->mu);
    if (!self->locked) {
      self->locked = true;
      return adopt(self);
    }
    const auto id = self->next_id++;
    Waiter waiter{id, std::move(grant), since};
    if (first) {
      self->queue.push_front(std::move(waiter));
    } else {
      self->queue.push_back(std::move(waiter));
    }
    return id;
  }

  // Passes the lock to the oldest waiter, frees it for that waiter to take, or just frees it.
  static void release(std::shared_ptr<MutexState> self) {
    Grant next;
    bool hand_over = true;
    {
      std::lock_guard lock(self->mu);
      if (self->queue.empty()) {
        self->locked = false;
        return;
      }
      auto& oldest = self->queue.front();
      if (self->overtaking && Clock::now() - oldest.since < self->overtaking->longest) {
        self->locked = false;
        hand_over = false;
      }
      next = std::move(oldest.grant);
      self->queue.pop_front();
    }
    if (hand_over) {
      next({}, adopt(std::move(self)));
    } else {
      next(asio::error::try_again, Guard{});
    }
  }

  // Frees a lock that nobody holds for the next waiter, as an unlock would.
  static void pass_on(std::shared_ptr<MutexState> self) {
    {
      std::lock_guard lock(self->mu);
      if (self->locked) return;
      self->locked = true;
    }
    release(std::move(self));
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

// Rides along with a waiter's wake-up for a freed lock: when the wake-up is destroyed unrun (its
// executor went away), the lock goes on to the next waiter instead of wedging the queue.
class PassOnUnlessRun {
 public:
  explicit PassOnUnlessRun(std::weak_ptr<MutexState> state) : state_(std::move(state)) {}
  PassOnUnlessRun(PassOnUnlessRun&&) = default;
  PassOnUnlessRun& operator=(PassOnUnlessRun&&) = delete;
  ~PassOnUnlessRun() {
    if (auto s = state_.lock()) MutexState::pass_on(std::move(s));
  }
  void ran() { state_.reset(); }

 private:
  std::weak_ptr<MutexState> state_;
};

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
    if (auto grant = s->withdraw(id)) grant(asio::error::operation_aborted, Guard{});
  }
};

}  // namespace
}  // namespace detail

void Guard::unlock() noexcept {
  if (auto s = std::move(state_)) detail::MutexState::release(std::move(s));
}

AsyncMutex<void>::AsyncMutex() : state_(std::make_shared<detail::MutexState>(std::nullopt)) {}

AsyncMutex<void>::AsyncMutex(BoundedOvertaking overtaking)
    : state_(std::make_shared<detail::MutexState>(overtaking)) {}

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
  // initiation captures only pointers; this frame keeps the state alive meanwhile.
  std::shared_ptr<detail::MutexState> keep = state_;
  const auto since = detail::MutexState::Clock::now();
  bool overtaken = false;
  while (true) {
    auto [ec, guard] =
        co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                      void(boost::system::error_code, Guard)>(
            [keep = &keep, since, overtaken](auto handler) {
              const std::shared_ptr<detail::MutexState>& state = *keep;
              auto slot = asio::get_associated_cancellation_slot(handler);
              auto resume_on = asio::get_associated_executor(handler);
              // Always completes through the waiter's own executor; if that never runs the
              // completion, destroying it destroys the guard (or, for a lock freed for the
              // waiter, its pass-on), which passes the lock on.
              detail::MutexState::Grant grant = [handler = std::move(handler), resume_on,
                                                 weak = std::weak_ptr(state)](
                                                    boost::system::error_code ec, Guard g) mutable {
                detail::PassOnUnlessRun pass_on(
                    ec == asio::error::try_again ? weak : std::weak_ptr<detail::MutexState>());
                asio::post(resume_on, [handler = std::move(handler), ec, g = std::move(g),
                                       pass_on = std::move(pass_on)]() mutable {
                  pass_on.ran();
                  std::move(handler)(ec, std::move(g));
                });
              };
              auto taken = detail::MutexState::take_or_queue(state, grant, since, overtaken);
              if (auto* g = std::get_if<Guard>(&taken)) {
                // Freed between the fast path and here.
                grant({}, std::move(*g));
                return;
              }
              if (slot.is_connected()) {
                slot.template emplace<detail::Canceller>(
                    detail::Canceller{state, std::get<std::uint64_t>(taken)});
              }
            },
            asio::as_tuple(asio::use_awaitable));
    if (guard.owns_lock()) co_return std::move(guard);
    if (ec != asio::error::try_again) throw boost::system::system_error(ec);
    // Freed for this waiter: take it, unless a running task was quicker.
    if (auto g = try_lock()) co_return std::move(*g);
    overtaken = true;
  }
}

Guard AsyncMutex<void>::lock_blocking() {
  const auto since = detail::MutexState::Clock::now();
  bool overtaken = false;
  while (true) {
    std::promise<std::pair<boost::system::error_code, Guard>> turn;
    auto result = turn.get_future();
    detail::MutexState::Grant grant = [&turn](boost::system::error_code ec, Guard g) {
      turn.set_value({ec, std::move(g)});
    };
    auto taken = detail::MutexState::take_or_queue(state_, grant, since, overtaken);
    if (auto* g = std::get_if<Guard>(&taken)) return std::move(*g);
    auto [ec, g] = result.get();
    if (g.owns_lock()) return std::move(g);
    if (auto free = try_lock()) return std::move(*free);
    overtaken = true;
  }
}

std::size_t AsyncMutex<void>::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace vv::async
