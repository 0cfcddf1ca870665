// The built program left idle with a WeChat channel enabled (local mode: its server listens and
// no bridge polls it), watched from outside: the bytes it sends to the disk, its write calls
// (any file, socket or wake-up descriptor), its wake-ups (voluntary and forced context switches
// summed over its threads) and its CPU time, each per second of the watch. The profile lies in
// the build folder, on the disk (a RAM file system would hide the writes).
//
//   ./build/vv_bench --benchmark_filter=IdleProgram
//
// The watch lasts 5 minutes; VV_IDLE_BENCH_SECONDS sets another length for a quick look.
// VV_IDLE_BENCH_PROGRAM runs another build of the program (the one before a change, say).
// Forced switches grow with the machine's load: note `uptime` beside the numbers. Offline, the
// updater's failed checks (one soon after the start, the next 5 minutes later) each write its
// state file once: about 36 KB, which a 5-minute watch shows as about 100 bytes a second.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "program.hpp"
#include "shell/bridge_client.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using vv::bench::kProgram;
using vv::bench::Profile;

// A port nobody listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// What the kernel counted for the program so far.
struct Counts {
  double write_bytes = 0, write_calls = 0, voluntary = 0, forced = 0, cpu_seconds = 0;
};

double field_after(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr);
  }
  return 0;
}

Counts counts_of(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Counts c;
  c.write_bytes = field_after(proc / "io", "write_bytes:");
  c.write_calls = field_after(proc / "io", "syscw:");
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    c.voluntary += field_after(task.path() / "status", "voluntary_ctxt_switches:");
    c.forced += field_after(task.path() / "status", "nonvoluntary_ctxt_switches:");
  }
  // utime and stime: the 14th and 15th fields, after the parenthesised name.
  std::ifstream stat(proc / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) rest >> skip;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  c.cpu_seconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return c;
}

// One call through the program's bridge: its answer, or nothing when it failed.
std::optional<std::string> call(const std::string& command, const nlohmann::json& args) {
  std::ostringstream out, err;
  if (vv::shell::run_call_client(command, args.dump(), "main", out, err) != 0) return std::nullopt;
  return out.str();
}

double watch_seconds() {
  const char* set = std::getenv("VV_IDLE_BENCH_SECONDS");
  const double seconds = set != nullptr ? std::strtod(set, nullptr) : 0;
  return seconds > 0 ? seconds : 300;
}

void BM_IdleProgramWithWeChat(benchmark::State& state) {
  const double seconds = watch_seconds();
  Profile profile(vv::test_support::binary_dir());
  const char* before = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> kept =
      before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_STATE_HOME", (profile.root / "state").c_str(), 1);
  const char* other = std::getenv("VV_IDLE_BENCH_PROGRAM");
  const pid_t app = vv::bench::spawn({other != nullptr ? other : kProgram}, profile.env(), true);
  if (app < 0) vv::bench::setup_failed("BM_IdleProgramWithWeChat", "cannot start the program");
  const auto began = std::chrono::steady_clock::now();
  bool up = false;
  while (!up && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
    up = fs::exists(profile.bridge_file()) &&
         call("plugin:app|version", nlohmann::json::object()).has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool enabled = false;
  if (up && call("save_settings",
                 {{"updates", {{"wechat_enabled", true}, {"wechat_gateway_port", free_port()}}}})) {
    const auto channels = call("connect_gateway_channels", nlohmann::json::object());
    enabled = channels && channels->find("Connected") != std::string::npos;
  }
  if (enabled) {
    // The start-up's own work (repairs, the first heartbeat look) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (auto _ : state) {
      const Counts first = counts_of(app);
      const auto from = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const Counts last = counts_of(app);
      const double span =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      state.SetIterationTime(span);
      state.counters["disk_bytes/s"] = (last.write_bytes - first.write_bytes) / span;
      state.counters["write_calls/s"] = (last.write_calls - first.write_calls) / span;
      state.counters["wakeups/s"] =
          (last.voluntary + last.forced - first.voluntary - first.forced) / span;
      state.counters["voluntary/s"] = (last.voluntary - first.voluntary) / span;
      state.counters["cpu%"] = 100 * (last.cpu_seconds - first.cpu_seconds) / span;
    }
  }
  ::kill(app, SIGTERM);
  vv::bench::wait_exit(app);
  if (kept) {
    ::setenv("XDG_STATE_HOME", kept->c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  if (!enabled) state.SkipWithError("the program did not start or did not enable WeChat");
}
BENCHMARK(BM_IdleProgramWithWeChat)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
