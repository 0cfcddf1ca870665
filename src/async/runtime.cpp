#include "async/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/panic.hpp"

namespace vv::async {
namespace asio = boost::asio;

namespace {

thread_local Runtime* t_current = nullptr;

std::size_t default_workers() {
  std::size_t hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw, 2, 8);
}

constexpr std::size_t kDefaultBlockingThreads = 64;

// Both contexts expose their first destruction phase, so that `stop()` can destroy the
// pending handlers (and the tasks they own) while the objects stay valid.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

// Threads for blocking work, started only when work finds none idle (most programs never need
// more than a few of the limit).
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t limit) : limit_(limit) {}

  void post(std::move_only_function<void()> work) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
    // Waiting threads are woken; work beyond them gets a new thread while the limit allows.
    if (queue_.size() > idle_ && threads_.size() < limit_) {
      try {
        threads_.emplace_back([this] { serve(); });
        started_.store(threads_.size());
      } catch (...) {
        // Out of threads: the work waits for one of those already running.
        report_panic(panic_info(std::current_exception()));
      }
    }
    const bool wake = idle_ > 0;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  // Lets the running work finish and joins the threads; queued work stays until `shutdown`.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Destroys the work that never ran (outside the lock: it may unwind tasks).
  void shutdown() {
    std::deque<std::move_only_function<void()>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(queue_);
    }
    left.clear();
  }

  std::size_t started() const { return started_.load(); }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "vv-blocking");
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty() && !stopping_) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
      }
      if (stopping_) break;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
        report_panic(panic_info(std::current_exception()));
      }
      work = nullptr;
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::atomic<std::size_t> started_{0};
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t blocking) : work(asio::make_work_guard(context)), pool(blocking) {}

  Context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  BlockingPool pool;
  std::size_t blocking_threads = 0;
  std::vector<std::thread> workers;
  std::mutex stop_mutex;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(RuntimeOptions options) {
  std::size_t blocking =
      options.blocking_threads ? options.blocking_threads : kDefaultBlockingThreads;
  std::size_t workers = options.workers ? options.workers : default_workers();
  impl_ = std::make_unique<Impl>(blocking);
  impl_->blocking_threads = blocking;
  impl_->workers.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vv-worker");
      t_current = this;
      // A handler that throws must not take a worker down; report and keep running.
      for (;;) {
        try {
          impl_->context.run();
          break;
        } catch (...) {
          report_panic(panic_info(std::current_exception()));
        }
      }
      t_current = nullptr;
    });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped.exchange(true)) return;
  impl_->work.reset();
  impl_->context.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->pool.stop();
  // Pending tasks end here: their frames unwind, releasing guards and breaking promises.
  impl_->pool.shutdown();
  impl_->context.shutdown();
}

bool Runtime::stopped() const {
  return impl_->stopped.load();
}

std::size_t Runtime::worker_count() const {
  return impl_->workers.size();
}

std::size_t Runtime::blocking_thread_count() const {
  return impl_->blocking_threads;
}

asio::io_context& Runtime::context() {
  return impl_->context;
}

std::size_t Runtime::blocking_threads_started() const {
  return impl_->pool.started();
}

void Runtime::post_blocking(std::move_only_function<void()> work) {
  impl_->pool.post(std::move(work));
}

Runtime* Runtime::current() {
  return t_current;
}

Runtime* Runtime::exchange_current(Runtime* runtime) noexcept {
  return std::exchange(t_current, runtime);
}

bool Runtime::on_worker_thread() const {
  return t_current == this;
}

}  // namespace vv::async
