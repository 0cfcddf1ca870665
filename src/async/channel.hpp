// An unbounded channel from any number of senders to one receiver.
//
// `send` never waits: it queues the value and wakes the receiver; it fails (returns false)
// once the receiver is gone. `recv` waits for the next value in send order and returns
// nothing once the queue is empty and every sender is gone. A channel with one value and one
// sender is the one-shot channel of a request waiting for its answer. Senders are copyable
// (copies count as senders); the receiver is move-only and awaited by one task at a time.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/task.hpp"

namespace vv::async {

// An auto-reset signal for one waiting task: `set` wakes the waiter or, when nobody waits,
// makes the next `wait` return at once. Thread-safe.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void set();
  // Throws boost::system::system_error when the waiting task is cancelled.
  [[nodiscard]] Task<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Signal ready;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.state_) {}
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the value; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.set();
    return true;
  }

  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.set();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; nothing once the queue is empty and every sender is gone.
  [[nodiscard]] Task<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          T value = std::move(state_->queue.front());
          state_->queue.pop_front();
          co_return std::optional<T>(std::move(value));
        }
        if (state_->senders == 0) co_return std::nullopt;
      }
      co_await state_->ready.wait();
    }
  }

  // A value already queued, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vv::async
