// How a turn ends on the runtime: its completion finishes the file capture before the closing
// events, and a cancel interrupts it or, when the interrupt does not settle, stops the whole
// runtime. Real file captures in temporary workspaces; the scripted fake runtime.
#include <gtest/gtest.h>

#include <fstream>

#include "codex_runtime/dispatch_fixture.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "codex_runtime/turn_completion.hpp"
#include "file_journal/journal_db.hpp"
#include "store/sqlite.hpp"
#include "support/process_probe.hpp"
#include "support/spawn_future.hpp"

namespace vv::codex_runtime::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Helpers over DispatchFixture that seed the runtime's capture and session-turn maps, read them
// back, and query a capture's journal row.
struct TurnEndTest : DispatchFixture {
  fs::path workspace(const std::string& name) {
    fs::path ws = profile.root / name;
    fs::create_directories(ws);
    // The canonical path has symlinks resolved, so each workspace is named by a single path.
    return fs::canonical(ws);
  }

  file_journal::TurnCapture begin_capture(const fs::path& ws) {
    // Starts a real file capture for session "S" on the fixture clock, waiting for it
    // synchronously.
    return run(file_journal::begin_turn_capture(ws.string(), "S", clock));
  }

  void store_record(const std::string& key, SessionCapture record) {
    // Arguments go to the coroutine by value, as coroutine parameters are moved into its frame;
    // captures would live in the temporary lambda and dangle once it is suspended on the lock.
    run([](CodexRuntime r, std::string key, SessionCapture record) -> async::Task<void> {
      auto records = co_await r.turn_captures->lock();
      (*records)[key] = std::move(record);
    }(runtime, key, std::move(record)));
  }

  // generation ties the record to one runtime process; a turn id of nullopt stands for a turn
  // whose start has not been answered yet.
  SessionCapture record_on(const file_journal::TurnCapture& capture, std::uint64_t generation,
                           std::optional<std::string> turn_id, bool running = true) {
    return SessionCapture{generation, capture, "t", std::move(turn_id), nullptr, {}, running};
  }

  // Returns a copy, or nullopt once finalisation has removed the record.
  std::optional<SessionCapture> record(const std::string& key) {
    auto records = run(runtime.turn_captures->lock());
    auto it = records->find(key);
    if (it == records->end()) return std::nullopt;
    return it->second;
  }

  // "status|active|error" of the capture's turn row in its workspace's journal.
  std::string journal_row(const file_journal::TurnCapture& capture) {
    // On an open failure the error text is returned instead, and "<no row>" when the turn key has
    // no row.
    auto db = file_journal::open_journal_db(capture.workspace, clock);
    if (!db) return db.error().text();
    auto stmt = store::Statement::prepare(
        (*db)->connection,
        "SELECT status || '|' || active || '|' || COALESCE(error, '-') FROM journal_v2_turns t "
        "JOIN journal_v2_capture_state c ON c.turn_id=t.id WHERE turn_key='" +
            capture.turn_key + "'");
    if (!stmt || !stmt->step().value_or(false)) return "<no row>";
    return std::string(stmt->row().text_bytes(0));
  }

  void register_session_turn(const std::string& session, SessionTurn turn) {
    run([](CodexRuntime r, std::string session, SessionTurn turn) -> async::Task<void> {
      (*co_await r.session_turns->lock())[session] = std::move(turn);
    }(runtime, session, std::move(turn)));
  }

  // Throws when the channel is closed, so a missing event fails the test instead of dereferencing
  // an empty value.
  AgentEvent next(RegisteredTurn& turn) {
    auto e = run(turn.events.recv());
    if (!e) throw std::runtime_error("the turn's events ended");
    return *e;
  }
};

std::string completed(const std::string& turn_id) {
  return DispatchFixture::notification(
      "turn/completed", {{"threadId", "t"}, {"turn", {{"id", turn_id}, {"status", "completed"}}}});
}

TEST_F(TurnEndTest, ACompletionFinishesItsOwnCaptureBeforeTheClosingEvents) {
  connect();
  const auto ws = workspace("ws");
  std::ofstream(ws / "before.txt") << "old";
  auto own = begin_capture(ws);
  auto same_thread = begin_capture(workspace("ws2"));
  auto not_started = begin_capture(workspace("ws3"));
  auto older_runtime = begin_capture(workspace("ws4"));
  // Four records of the same thread: own matches runtime and turn, same-thread has another turn,
  // not-started has none yet, and older has another generation.
  store_record("own", record_on(own, client->generation, "u"));
  store_record("same-thread", record_on(same_thread, client->generation, "other"));
  store_record("not-started", record_on(not_started, client->generation, std::nullopt));
  store_record("older", record_on(older_runtime, client->generation + 1, "u"));
  auto turn = register_turn("t", "u");
  std::ofstream(ws / "made.txt") << "new";

  say({completed("u")});
  EXPECT_EQ(event_text(next(turn)),
            R"({"detail":"任务已完成","iteration":1,"phase":"closing","type":"run_status"})");
  EXPECT_EQ(event_text(next(turn)),
            R"({"total_input_tokens":0,"total_output_tokens":0,"type":"done"})");
  // The capture was finished before the events went out.
  EXPECT_FALSE(record("own"));
  EXPECT_EQ(journal_row(own), "complete|0|-");
  // A record of another turn only notes u as completed and keeps running; the record from another
  // generation is left untouched.
  EXPECT_EQ(record("same-thread")->completed_turns, std::set<std::string>{"u"});
  EXPECT_TRUE(record("same-thread")->running);
  EXPECT_EQ(record("not-started")->completed_turns, std::set<std::string>{"u"});
  EXPECT_TRUE(record("older")->completed_turns.empty());
  EXPECT_TRUE(record("older")->running);

  // The completion came before the turn start's answer: the send path finishes it itself.
  EXPECT_EQ(run(finalize_turn_file_capture(runtime, "not-started")), std::nullopt);
  EXPECT_FALSE(record("not-started"));
  EXPECT_EQ(journal_row(not_started), "complete|0|-");
  EXPECT_EQ(run(finalize_turn_file_capture(runtime, "gone")), std::nullopt);
}

TEST_F(TurnEndTest, AnUnavailableReviewBecomesANoteAheadOfTheClosingEvents) {
  connect();
  const auto ws = workspace("ws");
  auto capture = begin_capture(ws);
  store_record("k", record_on(capture, client->generation, "u"));
  auto turn = register_turn("t", "u");
  // Removing the workspace makes finalising fail, so the failure becomes a run_status note with
  // iteration 0 and the system error, sent before the turn's own error event.
  fs::remove_all(ws);
  say({DispatchFixture::notification(
      "turn/completed",
      {{"threadId", "t"},
       {"turn", {{"id", "u"}, {"status", "failed"}, {"error", {{"message", "x"}}}}}})});
  auto note = std::get<ev::RunStatus>(next(turn));
  EXPECT_EQ(note.iteration, 0u);
  EXPECT_EQ(note.phase, "file_review_unavailable");
  EXPECT_TRUE(note.detail.starts_with("文件审阅不可用（任务继续）：")) << note.detail;
  EXPECT_NE(note.detail.find("No such file or directory"), std::string::npos) << note.detail;
  EXPECT_EQ(event_text(next(turn)), R"({"message":"x","type":"error"})");
  // The same note built directly from a reason text.
  EXPECT_EQ(
      event_text(file_review_unavailable_message("why")),
      R"({"detail":"文件审阅不可用（任务继续）：why","iteration":0,"phase":"file_review_unavailable","type":"run_status"})");
}

TEST_F(TurnEndTest, AnInterruptThatDoesNotSettleStopsTheRuntimeWithItsWholeTree) {
  // The fake start reports its pid and spawns a grandchild, and turn/interrupt never answers.
  connect({{"start", {{{"pid", true}}, {{"grandchild", true}}}},
           {"on", {{"turn/interrupt", {{{"hang", true}}}}}}});
  // A short limit keeps the test quick; the clock is moved by hand anyway.
  runtime.request_timeout = 2s;
  const auto ws = workspace("ws");
  auto capture = begin_capture(ws);
  store_record("k", record_on(capture, client->generation, "u"));
  auto turn = register_turn("t", "u");
  register_session_turn(
      "S", SessionTurn{client->generation, "t", "u", "k", nullptr, turn.identity.turn_state});

  auto cancel = test_support::spawn_future(rt, cancel_session_turn(runtime, "S"));
  // Waiting until the timeout timer sleeps ensures the advance reaches it; advancing earlier would
  // leave the cancel waiting.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2s);
  auto outcome = cancel.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "Codex app-server request failed: app-server RPC timed out");
  EXPECT_TRUE(turn.identity.turn_state->cancelled.load());

  // Both the runtime and its grandchild must be gone, so the stop takes the whole process tree.
  const auto pids = fake.pids();
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
  auto event = next(turn);
  EXPECT_EQ(event_text(event),
            json({{"message", kReasonInterruptUnsettled}, {"type", "error"}}).dump());
  // After the error carrying kReasonInterruptUnsettled the event channel is closed, the capture is
  // marked unavailable with that reason, and its record is removed.
  EXPECT_FALSE(run(turn.events.recv()));
  EXPECT_TRUE(capture.unavailable->load());
  EXPECT_EQ(journal_row(capture), "unavailable|0|" + std::string(kReasonInterruptUnsettled));
  EXPECT_FALSE(record("k"));

  // The next turn gets a new runtime process.
  fake.script({{"start", {{{"pid", true}}}}});
  auto next_client = run(start_app_server(runtime));
  ASSERT_TRUE(next_client) << next_client.error().text();
  // A fresh start after the stop gets a higher generation and a live third process.
  EXPECT_GT((*next_client)->generation, client->generation);
  ASSERT_EQ(fake.pids().size(), 3u);
  EXPECT_FALSE(test_support::process_gone(fake.pids()[2]));
}

TEST_F(TurnEndTest, CancellingByStage) {
  // Every turn/interrupt is answered with an error of code 1.
  connect({{"on", {{"turn/interrupt", {{{"error", {{"code", 1}}}}}}}}});
  // No interactive turn: nothing to do.
  EXPECT_TRUE(run(cancel_session_turn(runtime, "none")));
  // Not started on the runtime yet: only the flag goes up.
  auto early = std::make_shared<TurnState>();
  register_session_turn("early", SessionTurn{std::nullopt, "t", std::nullopt, {}, nullptr, early});
  EXPECT_TRUE(run(cancel_session_turn(runtime, "early")));
  EXPECT_TRUE(early->cancelled.load());
  // The runtime that ran it is gone: cancelled is delivered, nothing sent.
  auto gone = register_turn("g", "u", std::nullopt, client->generation + 5);
  register_session_turn(
      "gone", SessionTurn{client->generation + 5, "g", "u", {}, nullptr, gone.identity.turn_state});
  EXPECT_TRUE(run(cancel_session_turn(runtime, "gone")));
  EXPECT_EQ(delivered(gone.events), std::vector<std::string>{R"({"type":"cancelled"})"});
  ASSERT_TRUE(request("ping"));
  EXPECT_TRUE(written().empty());

  // An interrupt refused after the completion was processed: no stop, the error comes back.
  auto capture = begin_capture(workspace("ws"));
  // running false marks a record whose completion was already processed.
  store_record("k", record_on(capture, client->generation, "u", false));
  auto turn = register_turn("t", "u");
  register_session_turn(
      "S", SessionTurn{client->generation, "t", "u", "k", nullptr, turn.identity.turn_state});
  auto refused = run(cancel_session_turn(runtime, "S"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Codex app-server request failed: app-server RPC error: {\"code\":1}");
  EXPECT_EQ(delivered(turn.events), std::vector<std::string>{R"({"type":"cancelled"})"});
  // A refused interrupt keeps the same app server: no stop, and exactly one interrupt request
  // naming the thread and the turn.
  EXPECT_EQ(run(runtime.app_server->lock())->get(), client.get());
  ASSERT_TRUE(request("ping"));
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(json::parse(written()[0])["params"], json({{"threadId", "t"}, {"turnId", "u"}}));
}

// interrupt_thread_turn flags every session turn matching the thread and turn, with or without a
// generation, yet sends a single turn/interrupt; an unknown turn still succeeds.
TEST_F(TurnEndTest, InterruptingByThreadAndTurnAndBackgroundFlags) {
  connect();
  auto turn = register_turn("t", "u");
  auto twin = std::make_shared<TurnState>();
  register_session_turn("a", SessionTurn{std::nullopt, "t", "u", {}, nullptr, twin});
  register_session_turn(
      "b", SessionTurn{client->generation, "t", "u", {}, nullptr, turn.identity.turn_state});
  register_session_turn(
      "c",
      SessionTurn{client->generation, "t", "other", {}, nullptr, std::make_shared<TurnState>()});
  EXPECT_TRUE(run(interrupt_thread_turn(runtime, "t", "u")));
  EXPECT_TRUE(twin->cancelled.load());
  EXPECT_TRUE(turn.identity.turn_state->cancelled.load());
  EXPECT_EQ(delivered(turn.events), std::vector<std::string>{R"({"type":"cancelled"})"});
  ASSERT_TRUE(request("ping"));
  EXPECT_EQ(written(),
            std::vector<std::string>{
                R"({"id":2,"method":"turn/interrupt","params":{"threadId":"t","turnId":"u"}})"});
  EXPECT_TRUE(run(interrupt_thread_turn(runtime, "t", "nothing")));

  auto flag = std::make_shared<std::atomic<bool>>(false);
  run([](CodexRuntime r, std::shared_ptr<std::atomic<bool>> f) -> async::Task<void> {
    (*co_await r.background_cancels->lock())["bg"] = f;
  }(runtime, flag));
  // signal_session_cancel sets the registered background flag and returns false when none is
  // registered under that key.
  EXPECT_TRUE(run(signal_session_cancel(runtime, "bg")));
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(run(signal_session_cancel(runtime, "none")));
}

// An id is read only from an object member named id holding a string; a numeric id, a non-object
// member or a non-object result gives nullopt.
TEST(ResultIds, ThreadAndTurnIdsOfResults) {
  struct Case {
    json result;
    std::optional<std::string> thread, turn;
  };
  const Case cases[] = {
      {{{"thread", {{"id", "th"}}}, {"turn", {{"id", "tu"}}}}, "th", "tu"},
      {{{"turn", {{"id", 5}}}}, std::nullopt, std::nullopt},
      {{{"turn", "tu"}, {"thread", json::array()}}, std::nullopt, std::nullopt},
      {"text", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_thread_id(c.result), c.thread) << c.result;
    EXPECT_EQ(json_turn_id(c.result), c.turn) << c.result;
  }
}

}  // namespace
}  // namespace vv::codex_runtime::testing
