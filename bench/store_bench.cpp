// Timings of the main database: the start-up schema routine over a file that is already up
// to date, appending one chat message, reading the newest 50 messages of a session, and one
// session read by its id through the store (its statement kept by the connection) beside the
// same read preparing its statement anew each time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_db.hpp"
#include "store/migrate.hpp"
#include "store/session_store.hpp"

namespace {

using namespace vv::store;

constexpr int kMessages = 100'000;

using vv::bench::fill_messages;

void BM_MigrateUpToDateWith100kMessages(benchmark::State& state) {
  vv::bench::BenchDb db("vv-store-bench");
  fill_messages(db, kMessages);
  for (auto _ : state) {
    auto r = db_migrate_schema(db.conn());
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_MigrateUpToDateWith100kMessages)->Unit(benchmark::kMillisecond);

void BM_AppendMessage(benchmark::State& state) {
  vv::bench::BenchDb db("vv-store-bench");
  fill_messages(db, kMessages);
  for (auto _ : state) {
    auto r = db_append_message(db.conn(), "s007", "user", "one more question about the build",
                               std::nullopt, std::nullopt, std::nullopt);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond);

void BM_RecentMessages50(benchmark::State& state) {
  vv::bench::BenchDb db("vv-store-bench");
  fill_messages(db, kMessages);
  for (auto _ : state) {
    auto r = db_recent_messages(db.conn(), "s042", 50);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecentMessages50)->Unit(benchmark::kMicrosecond);

void BM_SessionByIdCached(benchmark::State& state) {
  vv::bench::BenchDb db("vv-store-bench");
  fill_messages(db, 1000);
  for (auto _ : state) {
    auto r = db_get_session(db.conn(), "s042");
    if (!r || !*r) state.SkipWithError("no session");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SessionByIdCached)->Unit(benchmark::kMicrosecond);

// The same statement and row reading, prepared and finalised around each read.
void BM_SessionByIdPreparedEachTime(benchmark::State& state) {
  vv::bench::BenchDb db("vv-store-bench");
  fill_messages(db, 1000);
  const std::string sql = kSessionLayout.select("FROM sessions WHERE id = ?1");
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.conn().handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      state.SkipWithError("prepare failed");
      break;
    }
    sqlite3_bind_text(stmt, 1, "s042", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("no session");
    auto r = read_row(Row(stmt), kSessionLayout);
    benchmark::DoNotOptimize(r);
    sqlite3_finalize(stmt);
  }
}
BENCHMARK(BM_SessionByIdPreparedEachTime)->Unit(benchmark::kMicrosecond);

}  // namespace
