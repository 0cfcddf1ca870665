// The global search over a main database holding 100,000 chat messages in 100 sessions, their
// 10,000 artifacts and 50 workspace folders: the whole command body (identity samples,
// settings copy, the three reads, the merge and one session read per result). Target: an
// answer within 50 ms.
//
//   ./build/vv_bench --benchmark_filter=GlobalSearch
#include <benchmark/benchmark.h>

#include <memory>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "bench_db.hpp"
#include "chat/global_search.hpp"
#include "state/app_state.hpp"
#include "store/main_connection.hpp"
#include "store/search_store.hpp"

namespace vv::bench {
namespace {

struct SearchBed {
  BenchDb db{"search-bench"};
  async::Runtime runtime;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();

  SearchBed() {
    fill_messages(db, 100'000);
    db.fill(R"SQL(
        BEGIN;
        UPDATE sessions SET title = printf('Build log question %d', rowid),
                            workspace_root = printf('/home/user/projects/p%02d', rowid % 50),
                            updated_at = printf('2024-01-01T00:%02d:00+00:00', rowid % 60);
        INSERT INTO session_artifacts (id, session_id, name, artifact_type, uri, content_summary,
                                       created_at)
          WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000)
          SELECT printf('a%05d', i), printf('s%03d', i % 100), printf('report-%d.md', i), 'file',
                 printf('file:///home/user/projects/p%02d/out/report-%d.md', i % 50, i), '',
                 printf('2024-01-02T00:00:00.%06d+00:00', i) FROM n;
        COMMIT;
      )SQL");
    db.close();
    auto conn = store::open_main_database(db.folder());
    if (!conn) std::abort();
    state->db = std::make_shared<store::MainConnection>(std::move(*conn));
    state->settings = std::make_shared<state::SettingsState>();
    state->settings->lock_blocking()->workspace_root = "/home/user/projects/default";
  }
  ~SearchBed() { runtime.stop(); }

  size_t search(const std::string& query) {
    size_t results = 0;
    async::block_on(runtime, [&]() -> async::Task<void> {
      auto answer = co_await chat::global_search(state, query, std::nullopt);
      if (!answer) std::abort();
      results = answer->results.size();
    }());
    return results;
  }
};

void BM_GlobalSearchOver100kMessages(benchmark::State& state, const char* query) {
  SearchBed bed;
  size_t results = 0;
  for (auto _ : state) results = bed.search(query);
  state.counters["results"] = static_cast<double>(results);
}
// Everything matches: the newest of each kind.
BENCHMARK_CAPTURE(BM_GlobalSearchOver100kMessages, empty_query, "")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A substring found in many titles, names and paths.
BENCHMARK_CAPTURE(BM_GlobalSearchOver100kMessages, common_word, "REPORT")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Nothing matches: every row of every list is tested.
BENCHMARK_CAPTURE(BM_GlobalSearchOver100kMessages, no_match, "no such thing anywhere")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The three reads alone, without the command around them.
void BM_GlobalSearchReadsOnly(benchmark::State& state, const char* query) {
  SearchBed bed;
  auto conn = bed.state->db->lock_blocking();
  for (auto _ : state) {
    auto hits = store::db_global_search(*conn, query, "/x", 33);
    if (!hits) std::abort();
  }
}
BENCHMARK_CAPTURE(BM_GlobalSearchReadsOnly, empty_query, "")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GlobalSearchReadsOnly, no_match, "no such thing")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vv::bench
