// Eight emitters and four `velmora-work events` listeners on the built program for ten seconds:
// how many events went out, and whether every listener got every one of them and stayed
// connected; once on its own and once while one busy process per core keeps every core busy
// (a listener that reads must never be dropped). One iteration each; the counters are the
// result.
//
//   ./build/vv_bench --benchmark_filter=EventFlood
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_peer.hpp"
#include "program.hpp"
#include "shell/bridge_file.hpp"

namespace vv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEmitters = 8;
constexpr int kListeners = 4;
constexpr auto kFloodTime = 10s;

// One `velmora-work events` child; a thread counts the lines it prints per event name.
struct Listener {
  pid_t pid = -1;
  int read_fd = -1;
  std::atomic<long> warm{0};
  std::atomic<long> flood{0};
  std::atomic<bool> ended{false};
  std::thread reader;

  void start(const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid = spawn({kProgram, "events"}, env, true, fds[1]);
    ::close(fds[1]);
    read_fd = fds[0];
    reader = std::thread([this] { read_lines(); });
  }
  void read_lines() {
    std::string line;
    char buf[65536];
    while (true) {
      const auto n = ::read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        if (line.starts_with("flood\t")) {
          ++flood;
        } else if (line.starts_with("warm\t")) {
          ++warm;
        }
        line.clear();
      }
    }
    ended = true;
  }
  int finish() {
    const int code = wait_exit(pid);
    reader.join();
    ::close(read_fd);
    return code;
  }
};

std::string emit_frame(const char* event, int emitter, long n) {
  return std::string(R"({"type":"call","id":1,"cmd":"plugin:event|emit","args":{"event":")") +
         event + R"(","payload":{"emitter":)" + std::to_string(emitter) + R"(,"n":)" +
         std::to_string(n) +
         R"(,"text":"an agent turn streams many small events like this one"}}})";
}

// One busy process per core for as long as it lives.
class CpuHog {
 public:
  CpuHog() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      const pid_t pid =
          spawn({"/bin/sh", "-c", "while :; do :; done"}, {"PATH=/usr/bin:/bin"}, true);
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuHog() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) wait_exit(pid);
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::vector<pid_t> pids_;
};

void BM_EventFloodToListeners(benchmark::State& state) {
  std::optional<CpuHog> hog;
  if (state.range(0) != 0) hog.emplace();
  for (auto _ : state) {
    Profile profile;
    const auto env = profile.env();
    const pid_t app = spawn({kProgram}, env, true);
    if (app < 0) {
      state.SkipWithError("cannot start the program");
      return;
    }
    bool up = false;
    for (auto began = Clock::now(); !up && Clock::now() - began < 20s;) {
      if (std::filesystem::exists(profile.bridge_file())) {
        up = wait_exit(spawn({kProgram, "call", "plugin:app|version"}, env, true)) == 0;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    auto endpoint = shell::read_bridge_file(profile.bridge_file());
    if (!up || !endpoint) {
      ::kill(app, SIGKILL);
      wait_exit(app);
      state.SkipWithError("the program did not come up");
      return;
    }

    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < kListeners; ++i) {
      listeners.push_back(std::make_unique<Listener>());
      listeners.back()->start(env);
    }
    // Every listener is following once it has printed a warm-up event.
    {
      BridgePeer warmer(endpoint->port, endpoint->token);
      long n = 0;
      auto all_warm = [&] {
        return std::ranges::all_of(listeners, [](const auto& l) { return l->warm > 0; });
      };
      for (auto began = Clock::now(); !all_warm() && Clock::now() - began < 20s;) {
        warmer.round_trip(emit_frame("warm", 0, n++));
        std::this_thread::sleep_for(1ms);
      }
    }

    std::atomic<long> emitted{0};
    std::atomic<long> failed{0};
    const auto deadline = Clock::now() + kFloodTime;
    std::vector<std::thread> emitters;
    for (int e = 0; e < kEmitters; ++e) {
      emitters.emplace_back([&, e] {
        BridgePeer peer(endpoint->port, endpoint->token);
        long n = 0;
        while (Clock::now() < deadline) {
          peer.round_trip(emit_frame("flood", e, n++));
          if (peer.last().find(R"("ok":true)") == std::string::npos) ++failed;
          ++emitted;
        }
      });
    }
    for (auto& t : emitters) t.join();

    // Let the listeners read what is still on its way.
    for (auto began = Clock::now(); Clock::now() - began < 60s;) {
      if (std::ranges::all_of(listeners, [&](const auto& l) {
            return l->ended || l->flood.load() >= emitted.load();
          })) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    long dropped = 0;
    long complete = 0;
    long least = emitted.load();
    for (auto& l : listeners) {
      if (l->ended) ++dropped;  // ended before the program did
      if (l->flood.load() == emitted.load()) ++complete;
      least = std::min(least, l->flood.load());
    }
    ::kill(app, SIGTERM);
    wait_exit(app);
    long bad_exits = 0;
    for (auto& l : listeners) {
      if (l->finish() != 0) ++bad_exits;
    }
    state.counters["emitted"] = static_cast<double>(emitted.load());
    state.counters["emits_per_s"] =
        static_cast<double>(emitted.load()) / std::chrono::duration<double>(kFloodTime).count();
    state.counters["failed_emits"] = static_cast<double>(failed.load());
    state.counters["least_received"] = static_cast<double>(least);
    state.counters["listeners_complete"] = static_cast<double>(complete);
    state.counters["listeners_dropped"] = static_cast<double>(dropped);
    state.counters["listener_bad_exits"] = static_cast<double>(bad_exits);
  }
}
BENCHMARK(BM_EventFloodToListeners)
    ->ArgName("cpu_hog")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vv::bench
