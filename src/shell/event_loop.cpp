/*
 * Keeps a mutex-guarded work queue and an optional exit record, with wake_ waking run. post, exit
 * and restart change state under the lock and then notify, and run executes one item at a time
 * outside the lock.
 */
#include "shell/event_loop.hpp"

#include <exception>

#include "util/panic.hpp"

namespace vv::shell {

void EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Once an exit is recorded, new work is dropped.
    if (exit_) return;
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void EventLoop::exit(int code) {
  finish(LoopExit{code, false});
}

void EventLoop::restart() {
  finish(LoopExit{0, true});
}

void EventLoop::finish(LoopExit how) {
  {
    std::lock_guard lock(mutex_);
    // The first exit or restart wins.
    if (exit_) return;
    exit_ = how;
  }
  wake_.notify_one();
}

LoopExit EventLoop::run() {
  while (true) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return exit_ || !work_.empty(); });
      if (exit_) {
        // Pending work is discarded, not run.
        work_.clear();
        return *exit_;
      }
      next = std::move(work_.front());
      work_.pop_front();
    }
    try {
      // Runs unlocked, so the work may post more work.
      next();
    } catch (...) {
      // Reported like any panic; the loop keeps the windows alive.
      report_panic(panic_info(std::current_exception()));
    }
  }
}

}  // namespace vv::shell
