#include "async/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>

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
  auto& pool = runtime->blocking_pool();
  // The coroutine frame (and so `work`) stays alive until the handler runs: the operation
  // takes no cancellation, so the frame cannot unwind while the work is using it.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [&pool, &work](auto handler) {
        auto resume_on = asio::get_associated_executor(handler);
        asio::post(pool, [&work, handler = std::move(handler), resume_on]() mutable {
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

void spawn_detached(Runtime& runtime, Task<void> task, ErrorCallback on_error) {
  asio::co_spawn(asio::make_strand(runtime.context()), std::move(task),
                 [on_error = std::move(on_error)](std::exception_ptr error) noexcept {
                   if (!error) return;
                   PanicInfo info = panic_info(error);
                   report_panic(info);
                   if (!on_error) return;
                   try {
                     on_error(info.message);
                   } catch (...) {
                     report_panic(panic_info(std::current_exception()));
                   }
                 });
}

}  // namespace vv::async
