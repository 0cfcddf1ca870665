// Start-up of the built program to its first answered command: a fresh profile, and a profile
// whose main database holds 100,000 messages. Each iteration starts `velmora-work` over its own
// temporary profile, calls `plugin:app|version` through the command-line client until it
// answers, and then ends the program; only the span from the start to the answer is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kProgram = std::string(VV_BINARY_DIR) + "/velmora-work";

// A throw-away HOME and XDG folders for one start.
struct Profile {
  fs::path root;
  Profile() {
    std::string tmpl = (fs::temp_directory_path() / "vv-startup-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path roaming() const { return root / "data" / "com.velmora.ondrelle-tormalind"; }
  std::vector<std::string> env() const {
    std::vector<std::string> out{
        "HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_STATE_HOME=" + (root / "state").string(), "PATH=/usr/bin:/bin", "RUST_LOG=info"};
    return out;
  }
};

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, bool quiet) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the program, waits for its first answer and ends it; returns the seconds to the answer.
double one_start(const Profile& profile, benchmark::State& state) {
  const auto env = profile.env();
  const auto bridge = profile.root / "state" / "com.velmora.ondrelle-tormalind" / "bridge.json";
  const auto began = Clock::now();
  const pid_t app = spawn({kProgram}, env, true);
  if (app < 0) {
    state.SkipWithError("cannot start the program");
    return 0;
  }
  bool answered = false;
  while (!answered && Clock::now() - began < std::chrono::seconds(20)) {
    if (!fs::exists(bridge)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    answered = wait_exit(spawn({kProgram, "call", "plugin:app|version"}, env, true)) == 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ::kill(app, SIGTERM);
  wait_exit(app);
  if (!answered) state.SkipWithError("no answer within 20 s");
  return seconds;
}

void BM_StartToFirstAnswerFresh(benchmark::State& state) {
  for (auto _ : state) {
    Profile profile;
    state.SetIterationTime(one_start(profile, state));
  }
}
BENCHMARK(BM_StartToFirstAnswerFresh)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StartToFirstAnswerWith100kMessages(benchmark::State& state) {
  vv::bench::BenchDb filled("vv-startup-bench-db");
  vv::bench::fill_messages(filled, 100'000);
  filled.close();
  for (auto _ : state) {
    Profile profile;
    fs::create_directories(profile.roaming());
    fs::copy_file(filled.folder() / "tormalind.db", profile.roaming() / "tormalind.db");
    state.SetIterationTime(one_start(profile, state));
  }
}
BENCHMARK(BM_StartToFirstAnswerWith100kMessages)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
