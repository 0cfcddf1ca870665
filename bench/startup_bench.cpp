// Start-up to the first answer: the built program in a fresh profile and in a profile whose
// database holds 100,000 messages, beside SQLite creating the same schema in one transaction.
//
//   ./build/vv_bench --benchmark_filter=Startup
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.hpp"
#include "shell/bridge_client.hpp"
#include "store/query.hpp"
#include "store/session_store.hpp"
#include "store/zir_store.hpp"

extern char** environ;

namespace vv::bench {
namespace {

namespace fs = std::filesystem;

// A throw-away profile whose folders this process and the started program share.
class Profile {
 public:
  explicit Profile(const char* name) {
    std::string tmpl = (platform::temp_dir() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path roaming() const { return platform::roaming_data_dir().value(); }
  void clear() {
    std::error_code ec;
    fs::remove_all(root_ / "data", ec);
    fs::remove_all(root_ / "state", ec);
  }

 private:
  fs::path root_;
};

// Starts the program, waits for its first answer, then ends it in order.
void start_to_first_answer() {
  const std::string program = std::string(VV_BINARY_DIR) + "/velmora-work";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  std::ostringstream out, err;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (shell::run_call_client("plugin:app|version", std::nullopt, "main", out, err) != 0) {
    if (std::chrono::steady_clock::now() > give_up) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_StartupFreshProfile(benchmark::State& state) {
  Profile profile("vv-start-fresh");
  for (auto _ : state) {
    state.PauseTiming();
    profile.clear();
    state.ResumeTiming();
    start_to_first_answer();
  }
}

void BM_StartupWith100kMessages(benchmark::State& state) {
  Profile profile("vv-start-full");
  {
    auto conn = store::open_main_database(profile.roaming());
    if (!conn || !store::db_migrate_schema(*conn)) std::abort();
    auto filled = store::with_transaction(*conn, [&]() -> store::StoreResult<void> {
      for (int s = 0; s < 100; ++s) {
        const std::string session = "session-" + std::to_string(s);
        if (auto r = store::db_ensure_session(*conn, session, "T", "chat"); !r) {
          return std::unexpected(std::move(r.error()));
        }
        for (int m = 0; m < 1000; ++m) {
          auto r = store::db_append_message(*conn, session, m % 2 ? "assistant" : "user",
                                            "message " + std::to_string(m), std::nullopt,
                                            std::nullopt, std::nullopt);
          if (!r) return std::unexpected(std::move(r.error()));
        }
      }
      return {};
    });
    if (!filled) std::abort();
  }
  start_to_first_answer();  // the first start examines every message once
  for (auto _ : state) start_to_first_answer();
}

// The same schema, replayed by SQLite alone into a new file in one transaction.
void BM_Sqlite3CreatesTheSchema(benchmark::State& state) {
  std::vector<std::string> statements;
  {
    BenchDb db("vv-schema");
    auto rows = store::query_all(
        db.conn(),
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'memories_fts_%' "
        "ORDER BY rowid",
        {}, store::next_text_column_row);
    if (!rows) std::abort();
    statements = *rows;
  }
  Profile profile("vv-sqlite");
  const fs::path dir = platform::temp_dir();
  int round = 0;
  for (auto _ : state) {
    const auto file =
        dir / ("vv-schema-" + std::to_string(::getpid()) + "-" + std::to_string(round++) + ".db");
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    std::string sql = "PRAGMA journal_mode=WAL; BEGIN;";
    for (const auto& s : statements) sql += s + ";";
    sql += "COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file.string() + suffix).c_str());
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Sqlite3CreatesTheSchema)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupFreshProfile)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupWith100kMessages)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace vv::bench
