// What a coroutine body needs: the task type, timers, blocking work, time limits, spawning.
//
// `Task<T>` is an Asio awaitable. Include this header (not Asio's) in files that write
// coroutines; the heavy parts of Asio stay in async/*.cpp. Every function here expects to be
// awaited inside a task running on a `Runtime` (async/runtime.hpp), except `spawn_detached`
// and `block_on`, which start tasks from any thread.
//
// Failures: exceptions thrown inside awaited work propagate into the awaiting coroutine. A
// task that is cancelled (for example by `with_timeout`) sees its current wait end with a
// boost::system::system_error (operation_aborted) and unwinds, releasing its lock guards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "async/runtime.hpp"

namespace vv::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

// Suspends the calling task for the duration without holding a thread.
[[nodiscard]] Task<void> sleep_for(Duration duration);

namespace detail {
[[nodiscard]] Task<void> run_blocking_erased(std::function<void()> work);
[[nodiscard]] Task<bool> run_with_timeout_erased(Task<void> task, Duration limit);
void block_on_erased(Runtime& runtime, Task<void> task);
}  // namespace detail

// Runs `work` on the runtime's blocking pool and resumes the task on the runtime with its
// result; an exception thrown by `work` is rethrown in the task. Not cancellable once started.
template <class F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_erased([&work] { work(); });
  } else {
    std::optional<R> out;
    co_await detail::run_blocking_erased([&work, &out] { out.emplace(work()); });
    co_return std::move(*out);
  }
}

// Runs `task` until it completes or `limit` passes. At the limit the task is cancelled where
// it stands (its guards are released) and the result is empty. An exception from the task
// itself propagates.
template <class T>
[[nodiscard]] Task<std::optional<T>> with_timeout(Duration limit, Task<T> task) {
  std::optional<T> out;
  bool done = co_await detail::run_with_timeout_erased(
      [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(
                                             std::move(task), out),
      limit);
  if (!done) co_return std::nullopt;
  co_return std::move(out);
}

// The void form: true when the task completed, false when the limit cut it off.
[[nodiscard]] inline Task<bool> with_timeout(Duration limit, Task<void> task) {
  return detail::run_with_timeout_erased(std::move(task), limit);
}

using ErrorCallback = std::function<void(const std::string& message)>;

// Starts `task` as a detached task on its own strand. Every exception that escapes it is a
// panic: it is reported through the panic hook (the crash report), then `on_error` (if any)
// receives the message, and the runtime goes on. Nothing escapes; callable from any thread.
// A task still pending when the runtime stops is destroyed without a callback.
void spawn_detached(Runtime& runtime, Task<void> task, ErrorCallback on_error = {});

// Like `spawn_detached`, but the task starts on the calling thread and runs there up to its
// first wait (a task that never waits finishes before this returns); from then on it runs on
// the runtime. A free `AsyncMutex` is no wait: its guarded work runs on the calling thread
// too. For callers that must answer cheap tasks without a thread switch.
void spawn_here(Runtime& runtime, Task<void> task, ErrorCallback on_error = {});

// Runs `task` on the runtime and blocks the calling thread until it ends; returns its value
// or rethrows its exception. Must not be called on one of the runtime's worker threads
// (throws std::logic_error), nor on a stopped runtime (throws std::logic_error).
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  std::optional<T> out;
  detail::block_on_erased(runtime, [](Task<T> t, std::optional<T>& o) -> Task<void> {
    o.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

inline void block_on(Runtime& runtime, Task<void> task) {
  detail::block_on_erased(runtime, std::move(task));
}

}  // namespace vv::async
