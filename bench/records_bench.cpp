// Timings of the per-event record work of a chat turn: writing one agent event as text and as
// a sorted value, recording one usage report, and the workspace budget status over 2000
// sessions spread across 20 existing folders.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_db.hpp"
#include "store/records/agent_event.hpp"
#include "store/token_usage_store.hpp"
#include "util/json/record.hpp"

namespace {

using namespace vv::store;

// 2000 sessions over 20 folders puts 100 in each, the count BM_BudgetStatus expects.
constexpr int kSessions = 2000;
constexpr int kFolders = 20;

// Sessions spread over kFolders existing workspace folders.
void fill_usage(vv::bench::BenchDb& db) {
  // The folders are created on disk so the sessions' workspace roots are real directories.
  for (int i = 0; i < kFolders; ++i)
    std::filesystem::create_directories(db.folder() / ("ws" + std::to_string(i)));
  // The recursive CTE counts i from 0 to 1999 in one transaction: i = 21 gives id 's00021', root
  // "<folder>/ws1/" (21 % 20) and 21 input and output tokens.
  std::string fill =
      "BEGIN; INSERT INTO sessions (id, title, status, created_at, updated_at, message_count, "
      "workspace_root, total_input_tokens, total_output_tokens) WITH RECURSIVE n(i) AS (SELECT 0 "
      "UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(kSessions) +
      ") SELECT printf('s%05d', i), 't', 'idle', "
      "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 0, '" +
      db.folder().string() + "/ws' || (i % " + std::to_string(kFolders) +
      ") || '/', i, i FROM n; COMMIT;";
  db.fill(fill);
}

// A tool-end event whose output is 400 characters plus an exit line, so the timings include a
// sizeable string.
AgentEvent sample_event() {
  return agent_event::ToolEnd{"call_7f3a", "shell", std::string(400, 'x') + "\nexit code 0", false};
}

void BM_AgentEventText(benchmark::State& state) {
  AgentEvent event = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(vv::json::to_text(event));
}
BENCHMARK(BM_AgentEventText);

void BM_AgentEventValue(benchmark::State& state) {
  AgentEvent event = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(vv::json::to_value<AgentEvent>(event));
}
BENCHMARK(BM_AgentEventValue);

void BM_RecordUsage(benchmark::State& state) {
  vv::bench::BenchDb db("vv-records-bench");
  fill_usage(db);
  uint32_t total = 0;
  for (auto _ : state) {
    // The reported total grows by 10 each iteration with a tenth of it as the second figure: the
    // third call passes 30 and 3.
    total += 10;
    // Session 's00001' exists from fill_usage; any failure aborts the run.
    if (!db_record_codex_usage(db.conn(), "s00001", "thread", total, total / 10)) std::abort();
  }
}
BENCHMARK(BM_RecordUsage);

void BM_BudgetStatus(benchmark::State& state) {
  vv::bench::BenchDb db("vv-records-bench");
  fill_usage(db);
  for (auto _ : state) {
    // 's00001' is i = 1, in folder ws1 with i = 21, 41 … 1981, so the status must count 100
    // sessions.
    auto status = db_usage_budget_status(db.conn(), "s00001", "/fallback");
    if (!status || status->session_count != kSessions / kFolders) std::abort();
  }
}
BENCHMARK(BM_BudgetStatus)->Unit(benchmark::kMillisecond);

}  // namespace
