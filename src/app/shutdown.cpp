/*
 * Holds one process-wide shutdown preparation and exit target behind a mutex, and runs each
 * shutdown request along two paths at once. A detached backstop thread sleeps four seconds, asks
 * the current target to exit, flushes the logs and ends the process with `_Exit(0)`. A runtime
 * task runs a copy of the preparation under a four-second limit and then calls `app.exit(0)`. The
 * setters may be called at any time, and both paths read the shared state only under the mutex.
 */
#include "app/shutdown.hpp"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/log_writer.hpp"
#include "platform/clock.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace {

// Both timers start at about the moment of the request, so a preparation that uses its whole limit
// races the backstop to the exit.
constexpr auto kPreparationLimit = std::chrono::seconds(4);
constexpr auto kBackstopDelay = std::chrono::seconds(4);

struct ShutdownState {
  std::mutex mutex;
  ShutdownPreparation preparation;
  host::AppHandle* target = nullptr;
};

ShutdownState& state() {
  // Never destroyed: the backstop thread may still read it while the process exits.
  static auto* s = new ShutdownState;
  return *s;
}

void force_exit_backstop() {
  std::this_thread::sleep_for(kBackstopDelay);
  log::info(kShutdownTarget, "Shutdown: force-exit backstop");
  {
    // The lock keeps `set_shutdown_target(nullptr)` from clearing the target between the check and
    // the call.
    std::lock_guard lock(state().mutex);
    if (state().target) state().target->exit(0);
  }
  // The flush comes first because `std::_Exit` runs no atexit handlers and flushes no buffers; 200
  // ms bounds that wait.
  flush_all_log_writers(std::chrono::milliseconds(200));
  std::_Exit(0);
}

// The preparation is copied under the lock and run outside it, so a preparation that replaces
// itself neither deadlocks nor changes this run.
[[nodiscard]] async::Task<void> run_shutdown(host::AppHandle& app) {
  ShutdownPreparation preparation;
  {
    std::lock_guard lock(state().mutex);
    preparation = state().preparation;
  }
  if (preparation) {
    // At the limit the preparation is abandoned where it stands.
    (void)co_await platform::with_time_limit(app.clock(), kPreparationLimit, preparation());
  }
  log::info(kShutdownTarget, "Shutdown: calling app.exit(0)");
  app.exit(0);
}

}  // namespace

void set_shutdown_preparation(ShutdownPreparation preparation) {
  std::lock_guard lock(state().mutex);
  state().preparation = std::move(preparation);
}

void set_shutdown_target(host::AppHandle* app) {
  std::lock_guard lock(state().mutex);
  state().target = app;
}

void request_shutdown(host::AppHandle& app) {
  log::info(kShutdownTarget, "Shutdown requested");
  std::thread([] {
    pthread_setname_np(pthread_self(), "vv-backstop");
    force_exit_backstop();
  }).detach();
  // On a panic the handler still exits, using the `app` captured by reference.
  async::spawn_detached(app.runtime(), run_shutdown(app), [&app](const std::string&) {
    // A preparation that panicked still ends in the exit.
    app.exit(0);
  });
}

}  // namespace vv::app
