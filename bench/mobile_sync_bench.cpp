// One sync run importing 10,000 phone messages over 100 pages from the fake relay (HTTPS on
// loopback, one page per request), beside the same 10,000 rows inserted by a plain prepared
// statement loop in one transaction: the yardstick for what the relay round trips, the JSON
// and the shared-message checks add on top of SQLite.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "account/account_state.hpp"
#include "async/runtime.hpp"
#include "bench_db.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/session_sync.hpp"
#include "state/app_state.hpp"
#include "store/query.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_profile.hpp"

namespace vv::mobile_bridge {
namespace {

// Both ids are shared by the two benchmarks below: kSession names the relay session and the
// pre-inserted session row, and kDesk is given both to the device identity and to run_mobile_sync.
constexpr const char* kDesk = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kSession = "0b7c6f3e-8a51-4d2e-9f43-2c1d5e6a7b80";
constexpr int kMessages = 10000;

std::string message_id(int i) {
  char id[37];
  // The 24-character prefix plus twelve zero-padded digits fills exactly 36 characters and the
  // terminator, so i = 42 gives "00000001-0000-4000-8000-000000000042"; every i below kMessages
  // fits the width.
  std::snprintf(id, sizeof id, "00000001-0000-4000-8000-%012d", i);
  return id;
}
std::string message_text(int i) {
  // The index in the text makes each of the 10,000 contents distinct.
  return "message " + std::to_string(i) +
         ": the build log shows the link step failing on the second run only.";
}

void BM_MobileSyncImports10kMessages(benchmark::State& st) {
  test_support::TempProfile profile;
  test_support::FakeRelay relay;
  relay.add_session(kSession, "bench");
  for (int i = 0; i < kMessages; ++i) {
    // Odd indices are assistant and even ones user, the same split the prepared insert writes, so
    // both benchmarks store the same rows.
    relay.add_message(kSession, message_id(i), i % 2 ? "assistant" : "user", message_text(i));
  }
  // Built once outside the loop so its thread start-up is not part of any timed iteration.
  async::Runtime runtime({.workers = 2, .blocking_threads = 2});
  auto account = std::make_shared<account::AccountState>(
      net::make_http_client(relay.client_options()), nullptr, [dir = profile.root] { return dir; });
  // Set before the loop and cleared after it, so the identity is in place for every sync and does
  // not outlive this benchmark.
  set_device_identity(DeviceIdentity{kDesk, std::string(43, 'A')});
  for (auto _ : st) {
    st.PauseTiming();
    // Each iteration gets cleared cursors and a new database, and the check below expects all
    // 10,000 messages imported again; none of this set-up is timed.
    clear_session_cursors();
    bench::BenchDb db("vv-mobile-sync");
    auto state = std::make_shared<state::AppState>();
    // The BenchDb's connection is moved into the state that the sync writes through.
    state->db = std::make_shared<store::MainConnection>(std::move(db.conn()));
    st.ResumeTiming();
    auto result = async::block_on(runtime, run_mobile_sync(account, state, kDesk));
    st.PauseTiming();
    // The result must report exactly kMessages imported; otherwise the skip reason is the result's
    // JSON or the error text.
    if (!result || (*result)["importedMessages"] != kMessages) {
      st.SkipWithError(result ? result->dump().c_str() : result.error().text().c_str());
    }
    // Dropping the state is paused too, so its teardown is not timed.
    state.reset();
    st.ResumeTiming();
  }
  set_device_identity(std::nullopt);
  // Reports messages per second alongside the time.
  st.SetItemsProcessed(st.iterations() * kMessages);
}
BENCHMARK(BM_MobileSyncImports10kMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreparedInsert10kMessages(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    bench::BenchDb db("vv-mobile-insert");
    auto& conn = db.conn();
    // The session row the messages point at is inserted untimed, before the timed transaction.
    db.fill(std::string("INSERT INTO sessions (id, title, status, source, created_at, updated_at, "
                        "message_count) VALUES ('") +
            kSession + "', 'bench', 'idle', 'mobile', 'x', 'x', 0)");
    st.ResumeTiming();
    // All 10,000 inserts run inside one with_transaction call; the first failing step returns its
    // error out of the lambda.
    auto done = store::with_transaction(conn, [&]() -> store::StoreResult<void> {
      // Prepared once per iteration and reused for every row.
      auto insert = store::Statement::prepare(
          conn,
          "INSERT INTO messages (id, session_id, role, content, created_at, server_seq, "
          "origin_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (!insert) return std::unexpected(std::move(insert.error()));
      for (int i = 0; i < kMessages; ++i) {
        const std::string id = message_id(i);
        const std::string text = message_text(i);
        auto bound = insert->bind({id, kSession, i % 2 ? "assistant" : "user", text,
                                   "2026-12-15T09:00:00Z", int64_t{i + 1}, "phone"});
        if (!bound) return std::unexpected(std::move(bound.error()));
        if (auto ran = insert->run_to_end(); !ran) return ran;
        // The statement has to be reset after it runs before the next row can be bound to it.
        if (auto reset = insert->reset(); !reset) return reset;
      }
      return {};
    });
    if (!done) st.SkipWithError(done.error().text().c_str());
  }
  st.SetItemsProcessed(st.iterations() * kMessages);
}
BENCHMARK(BM_PreparedInsert10kMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vv::mobile_bridge
