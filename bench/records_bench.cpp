// Timings of the per-event record work of a chat turn: writing one agent event as text and as
// a sorted value, recording one usage report, and the workspace budget status over 2000
// sessions spread across 20 existing folders.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/folders.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/records/agent_event.hpp"
#include "store/token_usage_store.hpp"
#include "util/json/record.hpp"

namespace {

using namespace vv::store;

constexpr int kSessions = 2000;
constexpr int kFolders = 20;

class UsageDb {
 public:
  UsageDb() {
    std::string tmpl = (vv::platform::temp_dir() / "vv-records-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    folder_ = tmpl;
    for (int i = 0; i < kFolders; ++i)
      std::filesystem::create_directories(folder_ / ("ws" + std::to_string(i)));
    auto conn = open_main_database(folder_);
    if (!conn) std::abort();
    conn_.emplace(std::move(*conn));
    if (!db_migrate_schema(*conn_)) std::abort();
    std::string fill =
        "BEGIN; INSERT INTO sessions (id, title, status, created_at, updated_at, message_count, "
        "workspace_root, total_input_tokens, total_output_tokens) WITH RECURSIVE n(i) AS (SELECT 0 "
        "UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
        std::to_string(kSessions) +
        ") SELECT printf('s%05d', i), 't', 'idle', "
        "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 0, '" +
        folder_.string() + "/ws' || (i % " + std::to_string(kFolders) +
        ") || '/', i, i FROM n; COMMIT;";
    if (!conn_->execute_batch(fill)) std::abort();
  }
  ~UsageDb() {
    conn_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  Connection& conn() { return *conn_; }

 private:
  std::filesystem::path folder_;
  std::optional<Connection> conn_;
};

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
  for (auto _ : state) benchmark::DoNotOptimize(agent_event_to_value(event));
}
BENCHMARK(BM_AgentEventValue);

void BM_RecordUsage(benchmark::State& state) {
  UsageDb db;
  uint32_t total = 0;
  for (auto _ : state) {
    total += 10;
    if (!db_record_codex_usage(db.conn(), "s00001", "thread", total, total / 10)) std::abort();
  }
}
BENCHMARK(BM_RecordUsage);

void BM_BudgetStatus(benchmark::State& state) {
  UsageDb db;
  for (auto _ : state) {
    auto status = db_usage_budget_status(db.conn(), "s00001", "/fallback");
    if (!status || status->session_count != kSessions / kFolders) std::abort();
  }
}
BENCHMARK(BM_BudgetStatus)->Unit(benchmark::kMillisecond);

}  // namespace
