// The turn registry's calls on their own: one admission rule for interactive turns and headless
// runs, the release of every entry of a turn (and of nothing of another), and the hand-over of
// the batches that waited for the turn id.
#include "codex_runtime/turn_registry.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "codex_runtime/run_fixture.hpp"

namespace vv::codex_runtime {
namespace {

namespace ev = store::agent_event;

// Each test builds on the fixture's `runtime` and `run`, and several tests re-create `*runtime` so
// that every case begins with an empty registry; the helpers below read that shared runtime.
class TurnRegistryTest : public testing::RunFixture {
 protected:
  // Admits a turn for `session` with a fresh token and returns the token, so later calls can name
  // this turn rather than another one of the same session.
  TurnToken admit(const std::string& session) {
    auto token = std::make_shared<TurnState>();
    SessionTurn turn;
    turn.turn_state = token;
    EXPECT_TRUE(run(admit_session_turn(*runtime, session, std::move(turn))));
    return token;
  }
  static file_journal::TurnCapture capture_of(const std::string& session, const std::string& key) {
    file_journal::TurnCapture capture;
    capture.session_id = session;
    capture.turn_key = key;
    return capture;
  }
  // A turn of `session` admitted, its capture "cap-<session>" registered, bound to generation 1
  // and `thread`, routed and marked running.
  TurnToken start_turn(const std::string& session, const std::string& thread,
                       async::Sender<AgentEvent> events) {
    // The steps run in order: admission, capture, binding, route and running mark. The binding and
    // the policy both carry generation 1 and the same token, so the release and hand-over tests
    // can match the entries to this turn.
    auto token = admit(session);
    EXPECT_TRUE(
        run(register_capture(*runtime, session, token, capture_of(session, "cap-" + session))));
    SessionTurnNote bound;
    bound.generation = 1;
    bound.thread_id = thread;
    EXPECT_TRUE(run(bind_session_turn(*runtime, session, token, std::move(bound))));
    ApprovalPolicy policy;
    policy.turn_state = token;
    policy.generation = 1;
    run(install_route(*runtime, session, thread, std::move(policy), std::move(events)));
    run(mark_capture_running(*runtime, "cap-" + session, thread, 1));
    return token;
  }
  // A turn of `session` whose record was released while its capture still runs.
  void leave_running_capture(const std::string& session) {
    // The receiver is dropped at once because nothing here reads the events. The release removes
    // only the turn record, so the capture stays marked running.
    auto [tx, rx] = async::make_channel<AgentEvent>();
    auto token = start_turn(session, "th", std::move(tx));
    EXPECT_TRUE(run(release_session_turn(*runtime, session, token)));
  }
  // Counts the approval policies by taking the runtime's lock on them inside a task; `pending`
  // below does the same for the waiting approvals.
  std::size_t policies() {
    return run([](CodexRuntime r) -> async::Task<std::size_t> {
      auto policies = co_await r.approval_policies->lock();
      co_return policies->size();
    }(*runtime));
  }
  std::size_t pending() {
    return run([](CodexRuntime r) -> async::Task<std::size_t> {
      auto pending = co_await r.pending_approvals->lock();
      co_return pending->size();
    }(*runtime));
  }
};

// Each setup runs once per admission kind, and the expected result is the same for both kinds.
TEST_F(TurnRegistryTest, BothAdmissionsRefuseABusySessionAlike) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool admitted;
  };
  // Only a busy "S" refuses: a turn record, a headless run or a still-running capture. A stopped
  // capture or a turn of another session leaves "S" free.
  const Case cases[] = {
      {"free", [] {}, true},
      {"a turn record", [this] { admit("S"); }, false},
      {"a headless run",
       [this] {
         auto flag = std::make_shared<std::atomic<bool>>(false);
         EXPECT_TRUE(run(admit_background_run(*runtime, "S", flag)));
       },
       false},
      // The turn record is gone but the runtime has not reported the turn's end yet.
      {"a capture still running", [this] { leave_running_capture("S"); }, false},
      {"a capture no longer running",
       [this] {
         leave_running_capture("S");
         run(mark_capture_stopped(*runtime, "cap-S"));
       },
       true},
      {"another session's running turn",
       [this] {
         auto [tx, rx] = async::make_channel<AgentEvent>();
         (void)start_turn("other", "th", std::move(tx));
       },
       true},
  };
  for (const auto& c : cases) {
    for (const bool headless : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (headless ? " / headless run" : " / turn"));
      *runtime = CodexRuntime::create(runtime_, run_clock, runtime->codex_home);
      c.setup();
      // The snapshot taken before admission lets the check below count only entries that this
      // admission added. In "a turn record", for example, "S" is already in `sessions`, so a
      // refusal must add nothing.
      const auto before = run(registry_keys(*runtime));
      bool admitted = false;
      if (headless) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        admitted = run(admit_background_run(*runtime, "S", flag));
      } else {
        SessionTurn turn;
        turn.turn_state = std::make_shared<TurnState>();
        admitted = run(admit_session_turn(*runtime, "S", std::move(turn)));
      }
      EXPECT_EQ(admitted, c.admitted);
      const auto after = run(registry_keys(*runtime));
      // An admission must add exactly one kind of entry: a turn record for an interactive turn or
      // a background entry for a headless run. A refusal adds neither.
      const bool has_turn = after.sessions.contains("S") && !before.sessions.contains("S");
      const bool has_run =
          after.background_sessions.contains("S") && !before.background_sessions.contains("S");
      EXPECT_EQ(has_turn, admitted && !headless);
      EXPECT_EQ(has_run, admitted && headless);
    }
  }
}

TEST_F(TurnRegistryTest, ReleasingATurnFreesEveryEntryOfItAndNothingOfAnother) {
  // The session row starts as 'running' so that the release can be seen setting it to 'idle';
  // `set_usage_db` gives the runtime this database.
  exec(
      "INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES "
      "('S', 't', 'running', 'chat', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  run(set_usage_db(*runtime, state_->db));
  auto [tx, rx] = async::make_channel<AgentEvent>();
  auto token = start_turn("S", "th", std::move(tx));
  // The pending approval is tied to the same token, thread "th" and generation 1, so the release
  // of this turn must drop it.
  run([](CodexRuntime r, TurnToken token) -> async::Task<void> {
    auto pending = co_await r.pending_approvals->lock();
    (*pending)["7"] = PendingApproval{7, "th", token, 1, ApprovalKind::kCommandOrFileChange};
  }(*runtime, token));
  // The turn id is recorded on the capture before the release, so that the capture can be shown to
  // keep it afterwards.
  const std::string turn_id = "tu-1";
  (void)run(record_turn_id(*runtime, "cap-S", "th", TurnIdentity{token, 1}, turn_id));

  // An earlier turn of the session (another token) releases nothing.
  auto stale = std::make_shared<TurnState>();
  // A token of an earlier turn finds no record and releases nothing: the session entry, the route,
  // the policy, the pending approval and the 'running' status all stay.
  EXPECT_FALSE(run(find_session_turn(*runtime, "S", stale)));
  run(release_turn_routes(*runtime, "th", stale));
  EXPECT_FALSE(run(release_session_turn(*runtime, "S", stale)));
  auto keys = run(registry_keys(*runtime));
  EXPECT_EQ(keys.sessions, std::set<std::string>{"S"});
  EXPECT_EQ(keys.routes, std::set<std::string>{"th"});
  EXPECT_EQ(policies(), 1u);
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(rows("SELECT status FROM sessions WHERE id = 'S'"),
            std::vector<std::string>{"running"});

  // The record holds the values that `start_turn` bound: generation 1, thread "th" and the capture
  // key "cap-S".
  auto record = run(find_session_turn(*runtime, "S", token));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->generation, 1u);
  EXPECT_EQ(record->thread_id, "th");
  EXPECT_EQ(record->capture_key, "cap-S");
  run(release_turn_routes(*runtime, "th", token));
  EXPECT_TRUE(run(release_session_turn(*runtime, "S", token)));
  keys = run(registry_keys(*runtime));
  EXPECT_TRUE(keys.sessions.empty());
  EXPECT_TRUE(keys.routes.empty());
  EXPECT_EQ(policies(), 0u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(rows("SELECT status FROM sessions WHERE id = 'S'"), std::vector<std::string>{"idle"});
  // The capture record waits for the runtime's end of the turn, with the turn id it learned.
  auto capture = run(find_capture(*runtime, "cap-S"));
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->running);
  EXPECT_EQ(capture->turn_id, "tu-1");
}

// Both passes hold the same four batches: the running turn receives its own batches, and the
// cancelled turn receives none.
TEST_F(TurnRegistryTest, RecordingTheTurnIdHandsOverOnlyThatTurnsWaitingBatchesInOrder) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "running");
    *runtime = CodexRuntime::create(runtime_, run_clock, runtime->codex_home);
    auto [tx, rx] = async::make_channel<AgentEvent>();
    auto token = start_turn("S", "th", std::move(tx));
    const TurnIdentity identity{token, 1};
    // "a" and "c" carry this turn's id and "b" carries none; "x" belongs to turn "tu-0". Once
    // "tu-1" is recorded, the expected delivery is "a", "b", "c" in that order, and "x" is never
    // delivered.
    const std::pair<std::optional<std::string>, std::string> waiting[] = {
        {"tu-1", "a"}, {"tu-0", "x"}, {std::nullopt, "b"}, {"tu-1", "c"}};
    for (const auto& [turn, text] : waiting) {
      std::vector<AgentEvent> batch{ev::TextDelta{text}};
      run(route_or_hold(*runtime, "th", turn, std::move(batch), identity));
    }
    // Nothing reaches the channel while the turn id is still unknown, so every batch was held.
    EXPECT_FALSE(rx.try_recv());
    // The cancellation is set after the batches are held, so the test shows that it takes effect
    // at the moment of the hand-over.
    token->cancelled = cancelled;
    const std::string turn_id = "tu-1";
    EXPECT_FALSE(run(record_turn_id(*runtime, "cap-S", "th", identity, turn_id)));
    std::string seen;
    while (auto e = rx.try_recv()) seen += std::get<ev::TextDelta>(*e).delta;
    // The expected text follows the routing order "a" + "b" + "c" = "abc" when the turn runs, and
    // is empty when it is cancelled.
    EXPECT_EQ(seen, cancelled ? "" : "abc");
  }
}

}  // namespace
}  // namespace vv::codex_runtime
