// One coordinator heartbeat pass over 50 pools of 200 chat lines each where no pool needs a
// turn (the work of every quiet pass: the pending-todo pass, the reads, the inbox filter and the
// digest of every pool), beside the same number of plain `get_pool_messages` reads of 200
// lines. Every pool holds one finished todo, one failure and a line that already told the
// coordinator, all below the pool's watermark.
//
//   ./build/vv_bench --benchmark_filter=Heartbeat
#include <benchmark/benchmark.h>

#include "app/init_app_state.hpp"
#include "async/runtime.hpp"
#include "commands/registry.hpp"
#include "pool/coordinator/coordinator_run.hpp"
#include "pool/coordinator/heartbeat.hpp"
#include "pool/pool_commands.hpp"
#include "program.hpp"
#include "shell/shell.hpp"
#include "store/heartbeat_store.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "support/temp_profile.hpp"

namespace vv::bench {
namespace {

// Setup checks that the database lists exactly this many pools after the fill, so changing it also
// changes what counts as a good fill.
constexpr int kPools = 50;
// Lines per pool, and also the page size `read_all` asks for; a page that comes back shorter than
// this counts as a failed read.
constexpr int kLines = 200;
// Stored as the last global heartbeat prompt during setup and passed again to every pass, so each
// pass sees a prompt it has already had.
constexpr const char* kPrompt = "patrol";

// Shared setup for both benchmarks: app state in a temporary profile, a database filled in one
// transaction, and every pool's watermark raised.
class HeartbeatBed {
 public:
  HeartbeatBed() {
    // The members are declared so that the profile, runtime and registry exist before `shell_` is
    // built from them, and `shell_` exists before this call uses it.
    auto state = app::init_app_state(*shell_);
    if (!state) vv::bench::setup_failed("heartbeat bench", state.error());
    state_ = *state;
    auto conn = state_->db->lock_blocking();
    const std::string sql = R"SQL(
      BEGIN;
      INSERT INTO kois (id, name, role, icon, color, system_prompt, description, status,
                        created_at, updated_at)
        VALUES ('z', 'Quill', 'coder', '', '', '', '', 'idle', '2024-01-01T00:00:00Z',
                '2024-01-01T00:00:00Z');
      INSERT INTO pool_sessions (id, name, org_spec, status, created_at, updated_at)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )SQL" +
                            std::to_string(kPools) + R"SQL()
        SELECT printf('p%02d', i), printf('Pool %d', i), '', 'active', '2024-01-01T00:00:00Z',
               '2024-01-01T00:00:00Z' FROM n;
      INSERT INTO zir_todos (id, owner_id, title, status, pool_session_id, created_at, updated_at)
        SELECT 't-' || id, 'z', 'build it', 'done', id, '2024-01-01T00:00:00Z',
               '2024-01-01T00:00:00Z' FROM pool_sessions;
      INSERT INTO pool_messages (pool_session_id, sender_id, content, msg_type, event_type,
                                 created_at)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )SQL" +
                            std::to_string(kLines) + R"SQL()
        SELECT p.id, CASE n.i WHEN 0 THEN 'system' ELSE 'z' END,
               CASE n.i WHEN 0 THEN 'the run crashed'
                        WHEN 1 THEN '@ondrelle the build failed, please look'
                        ELSE printf('line %d: compiled the module and wrote the notes down', n.i)
               END,
               'text', CASE n.i WHEN 0 THEN 'task_failed' ELSE NULL END,
               printf('2024-01-01T00:%02d:%02dZ', n.i / 60, n.i % 60)
        FROM pool_sessions p, n;
      COMMIT;)SQL";
    if (!conn->execute_batch(sql)) vv::bench::setup_failed("heartbeat bench", "fill");
    auto pools = store::db_list_pool_sessions(*conn);
    if (!pools || pools->size() != kPools) vv::bench::setup_failed("heartbeat bench", "pools");
    for (const auto& p : *pools) {
      // A one-line page at offset 0; that line's id becomes the pool's heartbeat-handled mark, and
      // setup fails if the page is empty or the raise fails.
      auto page = store::db_list_pool_messages_page(*conn, p.id, 1, 0);
      if (!page || page->empty()) vv::bench::setup_failed("heartbeat bench", "page");
      if (!store::db_raise_heartbeat_handled(*conn, p.id, page->back().id)) {
        vv::bench::setup_failed("heartbeat bench", "marks");
      }
      ids_.push_back(p.id);
    }
    // The global turn has had this prompt already.
    if (!store::db_set_last_global_heartbeat_prompt(*conn, kPrompt)) {
      vv::bench::setup_failed("heartbeat bench", "prompt");
    }
  }
  // Stops the runtime before the members are destroyed in reverse declaration order.
  ~HeartbeatBed() { rt_.stop(); }

  // Blocks until the global heartbeat finishes; only an error value counts as failure.
  bool pass() {
    return async::block_on(rt_, coordination::run_global_heartbeat(*state_, kPrompt, "heartbeat"))
        .has_value();
  }
  // Reads the pools one after another and stops at the first error or short page.
  bool read_all() {
    for (const auto& id : ids_) {
      auto page = async::block_on(
          rt_, pool::get_pool_messages(state_, {.session_id = id, .limit = kLines, .offset = 0}));
      if (!page || page->size() != kLines) return false;
    }
    return true;
  }

 private:
  test_support::TempProfile profile_;
  async::Runtime rt_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  std::unique_ptr<shell::Shell> shell_ =
      std::make_unique<shell::Shell>(rt_, registry_, shell::ShellOptions{});
  std::shared_ptr<state::AppState> state_;
  std::vector<std::string> ids_;
};

// The bed is built outside the loop, so setup is not timed; the first failed pass ends the run.
void BM_HeartbeatQuietPass(benchmark::State& state) {
  HeartbeatBed bed;
  for (auto _ : state) {
    if (!bed.pass()) {
      state.SkipWithError("the pass failed (did it try a paid turn?)");
      break;
    }
  }
}
BENCHMARK(BM_HeartbeatQuietPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline for the quiet pass: the same number of 200-line reads with no heartbeat logic.
void BM_HeartbeatPlainPoolReads(benchmark::State& state) {
  HeartbeatBed bed;
  for (auto _ : state) {
    if (!bed.read_all()) {
      state.SkipWithError("a read failed");
      break;
    }
  }
}
BENCHMARK(BM_HeartbeatPlainPoolReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vv::bench
