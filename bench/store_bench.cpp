// Timings of the main database: the start-up schema routine over a file that is already up
// to date, appending one chat message, and reading the newest 50 messages of a session.
#include <benchmark/benchmark.h>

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

}  // namespace
