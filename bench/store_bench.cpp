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
constexpr int kSessions = 100;

// Fills a database with `messages` messages over kSessions sessions.
void fill_messages(vv::bench::BenchDb& db, int messages) {
  std::string fill = std::string(R"SQL(
      BEGIN;
      INSERT INTO sessions (id, title, status, created_at, updated_at, message_count)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )SQL") +
                     std::to_string(kSessions) + R"SQL()
        SELECT printf('s%03d', i), 'chat', 'idle', '2024-01-01T00:00:00+00:00',
               '2024-01-01T00:00:00+00:00', 0 FROM n;
      INSERT INTO messages (id, session_id, role, content, created_at)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )SQL" +
                     std::to_string(messages) + R"SQL()
        SELECT printf('m%08d', i), printf('s%03d', i / )SQL" +
                     std::to_string(messages / kSessions) + R"SQL(),
               CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
               printf('message %d: %s', i, 'Please look at the build log and tell me why the link step fails on the second run; the first run was fine and nothing changed in between except the cache.'),
               printf('2024-01-01T00:00:00.%06d+00:00', i) FROM n;
      COMMIT;
    )SQL";
  db.fill(fill);
}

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
