// The floor for setting up a fresh database: SQLite alone replaying the program's schema into a
// new file in one transaction. Compare with the fresh start-up benchmark.
//
//   ./build/vv_bench
//   --benchmark_filter='Sqlite3CreatesTheSchema|NewMainDatabase|StartToFirstAnswer'
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>

#include "bench_db.hpp"

namespace vv::bench {
namespace {

void BM_Sqlite3CreatesTheSchema(benchmark::State& state) {
  const std::string sql = schema_script();
  const auto dir = platform::temp_dir();
  int round = 0;
  for (auto _ : state) {
    const std::string file =
        (dir / ("vv-schema-" + std::to_string(::getpid()) + "-" + std::to_string(round++) + ".db"))
            .string();
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_close(db);
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
    if (rc != SQLITE_OK) {
      state.SkipWithError(
          (std::string("the schema did not replay: ") + (error ? error : "")).c_str());
      sqlite3_free(error);
      break;
    }
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Sqlite3CreatesTheSchema)->Unit(benchmark::kMillisecond);

// The program's own set-up of a new main database: open, pragmas, then every start-up step
// (arg 0), or the schema those steps leave, dumped at build time, and the steps over it (arg 1),
// or the file that leaves put in place as an image and the steps over it (arg 2, what the
// program does).
void BM_NewMainDatabase(benchmark::State& state) {
  const std::string_view script = state.range(0) == 1 ? app::kNewDatabaseSchema : "";
  const bool from_image = state.range(0) == 2;
  const auto dir = platform::temp_dir();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder =
        dir / ("vv-new-db-" + std::to_string(::getpid()) + "-" + std::to_string(round++));
    state.ResumeTiming();
    {
      const bool new_file = from_image && platform::ensure_private_dir(folder) &&
                            store::create_database_from_image(folder / store::kMainDbFileName,
                                                              app::kNewDatabaseImage);
      if (from_image && !new_file) std::abort();
      auto conn = store::open_main_database(folder);
      if (!conn) std::abort();
      if (auto r = store::db_migrate_schema(*conn, script, new_file); !r) {
        state.SkipWithError(r.error().text().c_str());
        break;
      }
    }
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NewMainDatabase)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vv::bench
