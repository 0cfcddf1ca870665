// Start-up of the built program to its first answered command: a fresh profile, a warm one (as
// an earlier start left it) and a warm one whose main database holds 100,000 messages. Each
// iteration starts `velmora-work` over its profile, calls `plugin:app|version` over the bridge from
// this process (the command-line client's own code, without the exec of a second program) until it
// answers, and then ends the program; only the span from the start to the answer is timed. Beside
// it the reference: the `sqlite3` program started to replay the program's schema into a new file in
// one transaction, from its exec to its exit.
//
//   ./build/vv_bench --benchmark_filter='StartToFirstAnswer|Sqlite3Program'
//     --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench_db.hpp"
#include "program.hpp"
#include "shell/bridge_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vv::bench::kProgram;
using vv::bench::Profile;
using vv::bench::spawn;
using vv::bench::wait_exit;

// Starts the program, waits for its first answer and ends it; returns the seconds to the answer.
double one_start(const Profile& profile, benchmark::State& state) {
  const auto env = profile.env();
  const auto bridge = profile.bridge_file();
  // The client finds the bridge file through the same folder as the program.
  const char* before = std::getenv("XDG_STATE_HOME");
  const std::string kept = before != nullptr ? before : "";
  ::setenv("XDG_STATE_HOME", (profile.root / "state").c_str(), 1);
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
    std::ostringstream out, err;
    answered =
        vv::shell::run_call_client("plugin:app|version", std::nullopt, "main", out, err) == 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (before != nullptr) {
    ::setenv("XDG_STATE_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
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

// A warm start: the profile as an earlier start left it (settings, key, runtime home, database),
// started once untimed before the timed starts.
void BM_StartToFirstAnswerWarm(benchmark::State& state) {
  Profile profile;
  (void)one_start(profile, state);
  for (auto _ : state) state.SetIterationTime(one_start(profile, state));
}
BENCHMARK(BM_StartToFirstAnswerWarm)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same warm profile whose main database holds 100,000 messages.
void BM_StartToFirstAnswerWith100kMessages(benchmark::State& state) {
  vv::bench::BenchDb filled("vv-startup-bench-db");
  vv::bench::fill_messages(filled, 100'000);
  filled.close();
  Profile profile;
  (void)one_start(profile, state);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(profile.roaming() / (std::string("tormalind.db") + suffix), ec);
  }
  fs::copy_file(filled.folder() / "tormalind.db", profile.roaming() / "tormalind.db");
  // The start after the copy runs the repeat check over every message, as the first start after
  // an upgrade does; the timed ones are warm.
  (void)one_start(profile, state);
  for (auto _ : state) state.SetIterationTime(one_start(profile, state));
}
BENCHMARK(BM_StartToFirstAnswerWith100kMessages)->UseManualTime()->Unit(benchmark::kMillisecond);

// The sqlite3 program, from its exec to its exit, creating the schema in a new file.
void BM_Sqlite3ProgramCreatesTheSchema(benchmark::State& state) {
  const std::string sqlite3 = "/usr/bin/sqlite3";
  if (::access(sqlite3.c_str(), X_OK) != 0) {
    state.SkipWithError("needs the sqlite3 program");
    return;
  }
  Profile scratch;
  const auto script = scratch.root / "schema.sql";
  {
    std::ofstream out(script);
    out << vv::bench::schema_script();
  }
  int round = 0;
  for (auto _ : state) {
    const auto db = scratch.root / ("schema-" + std::to_string(round++) + ".db");
    const auto began = Clock::now();
    const int code =
        wait_exit(spawn({sqlite3, "-bail", db.string(), ".read " + script.string()}, {}, true));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    if (code != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}
BENCHMARK(BM_Sqlite3ProgramCreatesTheSchema)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
