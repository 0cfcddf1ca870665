#include "async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <optional>
#include <thread>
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

class Pool : public asio::thread_pool {
 public:
  using asio::thread_pool::shutdown;
  using asio::thread_pool::thread_pool;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t blocking) : work(asio::make_work_guard(context)), pool(blocking) {}

  Context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  Pool pool;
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
  impl_->pool.join();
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

asio::thread_pool& Runtime::blocking_pool() {
  return impl_->pool;
}

Runtime* Runtime::current() {
  return t_current;
}

bool Runtime::on_worker_thread() const {
  return t_current == this;
}

}  // namespace vv::async
