#include "async/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async/task_failure.hpp"
#include "util/panic.hpp"

namespace vv::async {
namespace asio = boost::asio;

Task<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<void> run_blocking_erased(std::function<void()> work) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) throw std::logic_error("run_blocking called outside the runtime");
  // The coroutine frame (and so `work`) stays alive until the handler runs: the operation
  // takes no cancellation, so the frame cannot unwind while the work is using it.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [runtime, &work](auto handler) {
        auto resume_on = asio::get_associated_executor(handler);
        runtime->post_blocking([&work, handler = std::move(handler), resume_on]() mutable {
          std::exception_ptr error;
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(resume_on, [handler = std::move(handler), error]() mutable {
            std::move(handler)(error);
          });
        });
      },
      asio::use_awaitable);
}

Task<bool> run_with_timeout_erased(Task<void> task, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr error;
  // The task's own failure must not count as "the other branch won".
  auto guarded = [](Task<void> t, std::exception_ptr& out) -> Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      out = std::current_exception();
    }
  }(std::move(task), error);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto winner = co_await (std::move(guarded) || timer.async_wait(asio::use_awaitable));
  if (winner.index() == 1) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

void block_on_erased(Runtime& runtime, Task<void> task) {
  if (runtime.on_worker_thread()) {
    throw std::logic_error("block_on called on a runtime worker thread");
  }
  if (runtime.stopped()) throw std::logic_error("block_on called on a stopped runtime");
  // Shared so that a task destroyed by a runtime stop breaks the promise instead of hanging.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  asio::co_spawn(asio::make_strand(runtime.context()), std::move(task),
                 [done = std::move(done)](std::exception_ptr error) {
                   if (error) {
                     done->set_exception(error);
                   } else {
                     done->set_value();
                   }
                 });
  result.get();
}

}  // namespace detail

namespace detail {

void report_task_failure(std::exception_ptr error, const ErrorCallback& on_error) noexcept {
  PanicInfo info = panic_info(error);
  report_panic(info);
  if (!on_error) return;
  try {
    on_error(info.message);
  } catch (...) {
    report_panic(panic_info(std::current_exception()));
  }
}

}  // namespace detail

namespace {

auto detached_completion(ErrorCallback on_error) {
  return [on_error = std::move(on_error)](std::exception_ptr error) noexcept {
    if (error) detail::report_task_failure(error, on_error);
  };
}

// While `spawn_here` starts a task: the runtime's context, whose start executors run work on
// this thread, and the work they were asked to run later.
struct StartWindow {
  asio::io_context* context = nullptr;
  std::vector<std::move_only_function<void()>> later;
};
thread_local StartWindow* t_start_here = nullptr;

// The runtime's context, except that while `spawn_here` starts a task, work that may run
// inline runs on the calling thread. Under a strand this starts a task's first stretch where
// it was spawned, with the strand held, and hands every later stretch to the runtime.
class StartExecutor {
 public:
  explicit StartExecutor(asio::io_context& context, bool never = false)
      : context_(&context), never_(never) {}

  asio::io_context& query(asio::execution::context_t) const noexcept { return *context_; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  StartExecutor require(asio::execution::blocking_t::never_t) const {
    return StartExecutor(*context_, true);
  }
  StartExecutor require(asio::execution::blocking_t::possibly_t) const {
    return StartExecutor(*context_, false);
  }

  template <class F>
  void execute(F&& f) const {
    const bool here = t_start_here != nullptr && t_start_here->context == context_;
    if (here && !never_) {
      std::forward<F>(f)();
    } else if (here) {
      t_start_here->later.emplace_back(std::forward<F>(f));
    } else if (never_) {
      asio::require(context_->get_executor(), asio::execution::blocking.never)
          .execute(std::forward<F>(f));
    } else {
      context_->get_executor().execute(std::forward<F>(f));
    }
  }

  friend bool operator==(const StartExecutor& a, const StartExecutor& b) noexcept {
    return a.context_ == b.context_ && a.never_ == b.never_;
  }
  friend bool operator!=(const StartExecutor& a, const StartExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  asio::io_context* context_;
  bool never_;
};

}  // namespace

void spawn_detached(Runtime& runtime, Task<void> task, ErrorCallback on_error) {
  asio::co_spawn(asio::make_strand(runtime.context()), std::move(task),
                 detached_completion(std::move(on_error)));
}

void spawn_here(Runtime& runtime, Task<void> task, ErrorCallback on_error) {
  auto finished = std::make_shared<bool>(false);
  auto marked = [](Task<void> t, std::shared_ptr<bool> done) -> Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      *done = true;
      throw;
    }
    *done = true;
  }(std::move(task), finished);
  StartWindow window{&runtime.context(), {}};
  {
    // The first stretch sees the runtime as its own, as on a worker (run_blocking needs it).
    struct Restore {
      StartWindow* previous;
      Runtime* previous_runtime;
      ~Restore() {
        t_start_here = previous;
        Runtime::exchange_current(previous_runtime);
      }
    } restore{std::exchange(t_start_here, &window), Runtime::exchange_current(&runtime)};
    asio::co_spawn(asio::strand<StartExecutor>(StartExecutor(runtime.context())), std::move(marked),
                   detached_completion(std::move(on_error)));
  }
  // A task that finished here leaves only its own ending, which runs here too instead of
  // waking a worker for it; a task that waits goes on on the runtime.
  for (auto& work : window.later) {
    if (*finished) {
      work();
    } else {
      asio::post(runtime.context(), std::move(work));
    }
  }
}

}  // namespace vv::async
