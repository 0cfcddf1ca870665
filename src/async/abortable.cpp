/*
 * Runs a coroutine on its own strand with a cancellation slot bound to its completion, and tracks
 * its end in a shared State that every handle copy points at. The completion callback reports
 * failures, marks the state done and wakes each Signal queued by wait. abort flags the state and
 * posts a terminal cancellation onto the same strand, where it is dropped if the task has already
 * ended.
 */
#include "async/abortable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <vector>

#include "async/channel.hpp"
#include "async/task_failure.hpp"

namespace vv::async {
namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  std::mutex mutex;
  bool done = false;
  // Set by abort; lets the ending tell an expected operation_aborted from a real failure.
  bool aborted = false;
  std::vector<std::shared_ptr<Signal>> waiters;
  // Emitted on the task's strand only: a cancellation signal is not thread-safe.
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;
};

namespace {

bool is_abort(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Only operation_aborted counts; any other error code or exception type is reported.
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

TaskHandle spawn_abortable(Runtime& runtime, Task<void> task, ErrorCallback on_error) {
  auto state = std::make_shared<TaskHandle::State>(asio::make_strand(runtime.context()));
  auto ended = [state, on_error = std::move(on_error)](std::exception_ptr error) noexcept {
    bool aborted = false;
    {
      std::lock_guard lock(state->mutex);
      aborted = state->aborted;
    }
    // A failure is reported before the task counts as ended: whoever waits for it finds the
    // report made.
    if (error && !(aborted && is_abort(error))) detail::report_task_failure(error, on_error);
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
      // Waiters are taken out under the lock and woken after it, so set never runs while the mutex
      // is held; a wait arriving later sees done and returns at once.
      waiters = std::move(state->waiters);
    }
    for (auto& w : waiters) w->set();
  };
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->cancel.slot(), std::move(ended)));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    state_->aborted = true;
  }
  // The ending runs on the strand too, so an ended task is never signalled: its frame is gone.
  asio::post(state_->strand, [s = state_] {
    {
      std::lock_guard lock(s->mutex);
      if (s->done) return;
    }
    s->cancel.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

Task<void> TaskHandle::wait() const {
  if (!state_) co_return;
  std::shared_ptr<State> state = state_;
  auto ended = std::make_shared<Signal>();
  {
    std::lock_guard lock(state->mutex);
    if (state->done) co_return;
    state->waiters.push_back(ended);
  }
  try {
    co_await ended->wait();
  } catch (...) {
    std::lock_guard lock(state->mutex);
    // A cancelled wait removes its signal so the list does not keep it.
    std::erase(state->waiters, ended);
    throw;
  }
}

}  // namespace vv::async
