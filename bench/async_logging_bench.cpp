// Costs on the caller's side: taking the fair mutex, a runtime round trip, and logging one
// event (which must never wait for file I/O).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "app/logging.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "util/log.hpp"

namespace {

using namespace vv;

// Each iteration runs one task that takes and releases the lock 1000 times in a row, so no second
// waiter ever exists and only the uncontended path is timed.
void BM_MutexUncontended(benchmark::State& state) {
  async::Runtime rt({.workers = 2, .blocking_threads = 1});
  async::AsyncMutex<long> m(0);
  for (auto _ : state) {
    async::block_on(rt, [](async::AsyncMutex<long>* m, long n) -> async::Task<void> {
      for (long i = 0; i < n; ++i) {
        auto g = co_await m->lock();
        ++*g;
      }
    }(&m, 1000));
  }
  // Counts single locks: 50 iterations of 1000 locks report 50,000 items.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MutexUncontended);

void BM_RunBlockingRoundTrip(benchmark::State& state) {
  async::Runtime rt({.workers = 2, .blocking_threads = 2});
  for (auto _ : state) {
    int v = async::block_on(rt, []() -> async::Task<int> {
      co_return co_await async::run_blocking([] { return 1; });
    }());
    // Keeps the returned 1 alive so the round trip cannot be optimized away.
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RunBlockingRoundTrip);

void BM_LogEvent(benchmark::State& state) {
  // The process id keeps concurrent runs from sharing a log folder.
  auto dir = std::filesystem::temp_directory_path() / ("vv-log-bench-" + std::to_string(getpid()));
  // Stderr is pointed at /dev/null, with the original saved, so anything the logger echoes there
  // stays out of the report; it is restored at the end.
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  {
    app::LoggingOptions options;
    options.log_dir = dir;
    auto guards = app::init_logging(std::move(options));
    for (auto _ : state) {
      log::info("ondrelle_tormalind_lib::bench", "an event", {{"key", "value"}, {"n", "42"}});
    }
    // Detaches the global sink while the guards from init_logging are still alive.
    log::set_sink(nullptr);
  }
  dup2(saved, STDERR_FILENO);
  close(null);
  close(saved);
  // Runs only after the guards are gone and stderr is restored.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogEvent);

void BM_FilteredOutEvent(benchmark::State& state) {
  // No logging is initialised here, so each call measures only what a dropped debug event costs.
  for (auto _ : state) log::debug("hyper::client", "dropped");
}
BENCHMARK(BM_FilteredOutEvent);

}  // namespace
