// The program's one asynchronous runtime.
//
// A `Runtime` owns an I/O context run by a small pool of worker threads, on which every
// command body and background task runs as a coroutine, and a separate blocking pool for
// SQLite, file and child-wait work (see async/task.hpp: `run_blocking`). Each task started
// through `spawn_detached` or `block_on` gets its own strand, so one task never runs on two
// threads at once while different tasks run in parallel.
//
// The owner creates one runtime at start-up and keeps it for the life of the program;
// `stop()` (or the destructor) stops both pools and joins their threads; tasks still pending
// are destroyed without running further. `stop()` may be called from any thread except the
// runtime's own threads. This header stays free of Asio so that it can be included widely.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vv::async {

struct RuntimeOptions {
  // Worker threads of the I/O context; 0 picks max(2, hardware threads), at most 8.
  std::size_t workers = 0;
  // Most threads of the blocking pool; 0 picks 64 (child waits may hold a thread for long).
  // They start one by one, when work finds no idle thread.
  std::size_t blocking_threads = 0;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the worker and blocking pools and joins their threads. Idempotent.
  void stop();
  bool stopped() const;

  std::size_t worker_count() const;
  // The blocking pool's limit, and how many of its threads have started so far.
  std::size_t blocking_thread_count() const;
  std::size_t blocking_threads_started() const;

  // The I/O context, for network objects (acceptors, sockets, timers) that live on it.
  boost::asio::io_context& context();
  // Runs `work` on a thread of the blocking pool. Work still queued when the runtime stops is
  // destroyed without running.
  void post_blocking(std::move_only_function<void()> work);

  // The runtime whose worker thread calls this (or that a task started with `spawn_here` is
  // starting on this thread), else null.
  static Runtime* current();
  // Makes `runtime` the calling thread's current runtime until the returned previous one is
  // put back; for `spawn_here`.
  static Runtime* exchange_current(Runtime* runtime) noexcept;
  // Whether the calling thread is one of this runtime's worker threads.
  bool on_worker_thread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vv::async
