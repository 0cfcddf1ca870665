// The dispatch task of a connection against the scripted fake runtime: routing by thread and
// turn, buffering until the turn id is known, usage recorded once, malformed output, and the
// answers to server requests this program does not handle.
#include <gtest/gtest.h>

#include "codex_runtime/dispatch_fixture.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/session_store.hpp"
#include "store/store_test_support.hpp"
#include "support/process_probe.hpp"

namespace vv::codex_runtime::testing {
namespace {

using DispatchTest = DispatchFixture;

// Builds one agent-message delta line for the fake to write; `turnId` is set only when `turn` is
// given, so the tests can send deltas that name a thread but no turn.
std::string delta(const std::string& thread, std::optional<std::string> turn,
                  const std::string& text) {
  json params = {{"threadId", thread}, {"delta", text}};
  if (turn) params["turnId"] = *turn;
  return DispatchFixture::notification("item/agentMessage/delta", params);
}

// The events of a turn whose id is still unknown are buffered as batches, each keyed by the turn
// id its line carried. A completion that names no turn is neither kept nor delivered. A
// registration from another connection generation gets nothing.
TEST_F(DispatchTest, BatchesWaitForTheTurnIdAndOthersAreDropped) {
  connect();
  // No turn id yet, so the dispatch has to hold this turn's events in `pending_events` rather than
  // deliver them.
  auto turn = register_turn("t", std::nullopt);
  // Generation offset by 7 from the connection's, so this registration is stale and the "never"
  // delta must not reach it.
  auto stale = register_turn("old", "u", std::nullopt, client->generation + 7);
  say({delta("t", "u1", "a"), delta("t", std::nullopt, "b"),
       notification("turn/completed", {{"threadId", "t"}, {"turn", {{"status", "completed"}}}}),
       notification("turn/completed",
                    {{"threadId", "t"}, {"turn", {{"id", "u1"}, {"status", "interrupted"}}}}),
       delta("old", "u", "never")});
  {
    // The lock is held only inside this block; it must be released before the next `say`, which
    // needs the dispatch to take the same lock.
    auto turns = run(runtime.active_turns->lock());
    const auto& pending = turns->at("t").pending_events;
    // Expected batches: "a" under u1, "b" with no turn id, and the interrupted completion of u1.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].first, "u1");
    EXPECT_EQ(event_text(pending[0].second.at(0)), R"({"delta":"a","type":"text_delta"})");
    // "b" carried no turn id, so its batch key is empty.
    EXPECT_EQ(pending[1].first, std::nullopt);
    // The terminal batch without a turn id was neither delivered nor kept.
    EXPECT_EQ(pending[2].first, "u1");
    // An "interrupted" completion becomes a `cancelled` event.
    EXPECT_EQ(event_text(pending[2].second.at(0)), R"({"type":"cancelled"})");
    (*turns)["t"].turn_id = "u2";
    (*turns)["t"].pending_events.clear();
  }
  // With the turn id now "u2": "c" matches and is delivered, the "u1" delta is dropped, and "d"
  // (no turn id) goes to the thread's turn. The thread-less delta is dropped. The failed
  // completion without a turn id does not end the turn, as the third `say` still reaches it.
  say({delta("t", "u2", "c"), delta("t", "u1", "dropped"), delta("t", std::nullopt, "d"),
       notification("item/agentMessage/delta", {{"delta", "no thread"}}),
       notification("turn/completed", {{"threadId", "t"}, {"turn", {{"status", "failed"}}}})});
  EXPECT_EQ(delivered(turn.events), (std::vector<std::string>{
                                        R"({"delta":"c","type":"text_delta"})",
                                        R"({"delta":"d","type":"text_delta"})",
                                    }));
  // The stale-generation registration received nothing from either batch.
  EXPECT_TRUE(delivered(stale.events).empty());
  // Here the turn is named by a top-level `turnId` in the params, not by `turn.id`.
  say({notification("turn/completed",
                    {{"threadId", "t"}, {"turnId", "u2"}, {"turn", {{"status", "failed"}}}})});
  // A "failed" status is delivered as an error event with a fixed message.
  EXPECT_EQ(delivered(turn.events),
            std::vector<std::string>{R"({"message":"Codex turn 执行失败","type":"error"})"});
  // A delivered completion removes the thread's registration.
  EXPECT_FALSE(run(runtime.active_turns->lock())->contains("t"));
}

// Usage totals are cumulative per thread, and only the part above the stored watermark is added to
// the session. Starting at watermark 1000/200, the first 1300/250 adds 300/50. The repeat adds
// nothing, and the lower 1100/220 neither adds nor lowers the watermark.
TEST_F(DispatchTest, UsageIsCountedOnceAboveTheWatermark) {
  auto db = std::make_shared<store::MainConnection>(*store::open_main_database(profile.root));
  {
    auto conn = db->lock_blocking();
    // The schema must exist before the session row and the watermark row can be written.
    ASSERT_TRUE(store::db_migrate_schema(*conn));
    ASSERT_TRUE(store::db_ensure_session(*conn, "S", "title", "desktop"));
    // Seeds the session totals and the watermark that the deltas are measured against.
    ASSERT_TRUE(conn->execute_batch(
        "UPDATE sessions SET total_input_tokens = 5000, total_output_tokens = 700 WHERE id='S';"
        "INSERT INTO codex_usage_watermarks VALUES ('S', 't-9', 1000, 200);"));
  }
  // Connects only after the database is prepared, so no usage line can arrive before it is bound.
  connect();
  // Hands the runtime the database and binds thread "t-9" of this connection's generation to
  // session "S"; the key includes the generation.
  run([](CodexRuntime r, std::shared_ptr<store::MainConnection> db,
         std::uint64_t g) -> async::Task<void> {
    *co_await r.usage_db->lock() = db;
    (*co_await r.thread_sessions->lock())[{g, "t-9"}] = "S";
  }(runtime, db, client->generation));
  // Only `total` should drive the counting; `last` and `modelContextWindow` are present so that
  // the line has its full shape.
  auto usage = [](std::uint32_t in, std::uint32_t out) {
    return notification("thread/tokenUsage/updated",
                        {{"threadId", "t-9"},
                         {"turnId", "u"},
                         {"tokenUsage",
                          {{"total", {{"inputTokens", in}, {"outputTokens", out}}},
                           {"last", {{"inputTokens", 1}}},
                           {"modelContextWindow", 100000}}}});
  };
  // No turn is registered: usage of a bound session counts all the same.
  say({usage(1300, 250), usage(1300, 250), usage(1100, 220),
       notification("turn/completed",
                    {{"threadId", "t-9"}, {"turn", {{"id", "u"}, {"status", "completed"}}}})});
  auto conn = db->lock_blocking();
  // 5000 + (1300 − 1000) = 5300 and 700 + (250 − 200) = 750.
  EXPECT_EQ(store::testing::rows_of(
                *conn, "SELECT total_input_tokens, total_output_tokens FROM sessions WHERE id='S'"),
            std::vector<std::string>{"5300|750"});
  // The watermark is raised to the highest totals seen and stays there.
  EXPECT_EQ(store::testing::rows_of(*conn, "SELECT * FROM codex_usage_watermarks"),
            std::vector<std::string>{"S|t-9|1300|250"});
}

TEST_F(DispatchTest, AnOutputLineThatIsNoJsonStopsTheRuntimeAndFailsItsTurns) {
  connect({{"start", {{{"pid", true}}}}});
  auto turn = register_turn("t", "u");
  // The stop may end the fake before it answers: the outcome of this request does not matter.
  auto said = request("say", {{"lines", {"oops"}}});
  (void)said;
  // The turn's first event after the bad line must be an error naming the JSON failure.
  auto event = run(turn.events.recv());
  ASSERT_TRUE(event);
  const auto* error = std::get_if<ev::Error>(&*event);
  ASSERT_NE(error, nullptr) << event_text(*event);
  EXPECT_TRUE(error->message.starts_with("invalid app-server JSON: ")) << error->message;
  // An empty receive means the sender side closed, so the turn's registration ended with the
  // error.
  EXPECT_FALSE(run(turn.events.recv()));  // the registration ended
  ASSERT_EQ(fake.pids().size(), 1u);
  // The stop ended the fake process itself, not only the connection.
  EXPECT_TRUE(test_support::process_gone(fake.pids()[0]));
  // The runtime's app-server slot is cleared once the connection stops.
  EXPECT_EQ(*run(runtime.app_server->lock()), nullptr);
}

// Every server request whose method the dispatch does not handle gets a JSON-RPC error −32601
// naming the method, and nothing else is written.
TEST_F(DispatchTest, ServerRequestsOfOtherMethodsAreRefusedAsMethodNotFound) {
  connect();
  // The methods the pinned runtime's schema lists besides the three permission requests,
  // and one it does not know.
  const std::vector<std::string> methods = {"item/tool/requestUserInput",
                                            "item/permissions/requestApproval",
                                            "item/tool/call",
                                            "account/chatgptAuthTokens/refresh",
                                            "attestation/generate",
                                            "applyPatchApproval",
                                            "execCommandApproval",
                                            "made/up"};
  std::vector<std::string> lines, expected;
  // Consecutive ids from 40 keep each answer tied to its request in the expected order.
  int id = 40;
  for (const auto& method : methods) {
    lines.push_back(server_request(id, method, {{"threadId", "t"}}));
    expected.push_back(
        json{{"id", id},
             {"error",
              {{"code", -32601}, {"message", "unsupported app-server request method: " + method}}}}
            .dump());
    ++id;
  }
  // `say` returns only after the fake has read every answer written meanwhile, so `written()` is
  // complete here.
  say(lines);
  // `written()` leaves out the handshake and the test's own requests, so the answers must be the
  // only lines and in request order.
  EXPECT_EQ(written(), expected);
}

}  // namespace
}  // namespace vv::codex_runtime::testing
