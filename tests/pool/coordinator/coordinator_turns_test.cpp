// The coordinator's turns with the scripted fake runtime: the heartbeat pass (global turn, pool
// patrol turns, paid turns only on change, a failing pool, escalation alerts) and the mention
// dispatch (reply, failure note, one turn of a pool at a time).
#include <gtest/gtest.h>

#include <fstream>

#include "gateway/gateway_fixture.hpp"
#include "pool/coordinator/coordinator_mention.hpp"
#include "pool/coordinator/coordinator_run.hpp"
#include "pool/coordinator/heartbeat.hpp"
#include "pool/coordinator/patrol_turn.hpp"
#include "pool/fake_runs.hpp"
#include "pool/pool_chat.hpp"
#include "pool/pool_fixture.hpp"
#include "store/session_store.hpp"
#include "store/zir_store.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPrompt = "PATROL NOW";

class CoordinatorTurns : public gateway::testing::GatewayBed<testing::PoolFixture> {
 protected:
  CoordinatorTurns() { reply_with("HEARTBEAT_OK"); }

  static json line(const json& value) { return {{"write", value.dump()}}; }
  static json reply_actions(const std::string& text, std::optional<std::string> gate = {}) {
    json actions = {{{"read_stdin", true}}};
    if (gate) actions.push_back({{"wait_file", *gate}});
    // No thread id: the coordinator sessions of several pools would share it.
    actions.push_back(line({{"type", "item.completed"},
                            {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}}));
    actions.push_back(line({{"type", "turn.completed"}, {"usage", json::object()}}));
    return actions;
  }
  void reply_with(const std::string& text, std::optional<std::string> gate = {}) {
    fake.script({{"exec", reply_actions(text, std::move(gate))}});
  }
  // The turn texts the fake was given, in order.
  std::vector<std::string> inputs() { return testing::fake_runs(fake).inputs; }
  size_t runs() { return testing::fake_runs(fake).started; }
  ::testing::AssertionResult pass(std::string prompt = kPrompt) {
    auto outcome = run(coordination::run_global_heartbeat(*state_, std::move(prompt), "heartbeat"));
    if (outcome) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << outcome.error();
  }
  std::expected<void, std::string> failing_pass() {
    return run(coordination::run_global_heartbeat(*state_, kPrompt, "heartbeat"));
  }
  int64_t post(const std::string& pool, const std::string& sender, const std::string& content,
               std::optional<std::string> event_type = std::nullopt) {
    return with_db([&](store::Connection& c) {
      auto m = store::db_insert_pool_message(c, pool, sender, content, "text", "{}", std::nullopt,
                                             std::nullopt, event_type);
      EXPECT_TRUE(m);
      return m ? m->id : 0;
    });
  }
  // The pool's stored heartbeat watermark; 0 (nothing handled) without one.
  int64_t mark_of(const std::string& pool) {
    auto found = rows("SELECT handled_id FROM pool_heartbeat_marks WHERE pool_id = '" + pool + "'");
    return found.empty() ? 0 : std::stoll(found[0]);
  }
  std::vector<json> toasts() {
    std::vector<json> out;
    for (const auto& p : payloads("tormalind_toast")) out.push_back(json::parse(p));
    return out;
  }
  // A pool whose only todo is done after a failure nobody resolved.
  std::string failed_pool(const std::string& name) {
    const std::string p = make_pool(name);
    const std::string zir = make_zir("Z" + name);
    join(p, zir);
    ok("create_zir_todo", {{"input", {{"owner_id", zir}, {"title", "t"}, {"pool_session_id", p}}}});
    exec("UPDATE zir_todos SET status = 'done' WHERE pool_session_id = '" + p + "'");
    post(p, "system", "the run crashed", "task_failed");
    return p;
  }
};

TEST_F(CoordinatorTurns, WithoutPoolsOneGlobalTurnAndNothingMoreWhileNothingChanges) {
  ASSERT_TRUE(pass());
  ASSERT_EQ(runs(), 1u);
  EXPECT_EQ(rows("SELECT id || '|' || title || '|' || source FROM sessions"),
            std::vector<std::string>{
                "tormalind_heartbeat_global|Ondrelle后台巡检|codex_heartbeat_global"});
  const std::string input = inputs()[0];
  EXPECT_NE(input.find("<tormalind_channel>heartbeat</tormalind_channel>"), std::string::npos);
  EXPECT_TRUE(input.ends_with("\n\n" + std::string(kPrompt))) << input;

  // Nothing new: no paid turn.
  ASSERT_TRUE(pass());
  EXPECT_EQ(runs(), 1u);
  // A new prompt is news.
  ASSERT_TRUE(pass("PATROL AGAIN"));
  EXPECT_EQ(runs(), 2u);
  // A blank prompt does nothing at all.
  ASSERT_TRUE(pass(" \n"));
  EXPECT_EQ(runs(), 2u);
}

// A paused pool gets no turn; its news is still news once it is resumed.
TEST_F(CoordinatorTurns, APausedPoolIsPatrolledOnlyAfterItsResume) {
  ASSERT_TRUE(pass());
  ASSERT_EQ(runs(), 1u);
  const std::string p = make_pool("Alder");
  const std::string zir = make_zir("Quill");
  EXPECT_TRUE(ok("pause_pool_session", {{"id", p}}).is_null());
  post(p, zir, "@!ondrelle the schema needs a decision");
  ASSERT_TRUE(pass());
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(mark_of(p), 0);  // no watermark moved while paused

  EXPECT_TRUE(ok("resume_pool_session", {{"id", p}}).is_null());
  ASSERT_TRUE(pass());
  ASSERT_EQ(runs(), 2u);
  EXPECT_NE(inputs()[1].find("the schema needs a decision"), std::string::npos) << inputs()[1];
}

TEST_F(CoordinatorTurns, PoolsWithNewsArePatrolledOldestNewsFirstAndOnlyOnChange) {
  const std::string a = make_pool("Alder");
  const std::string b = make_pool("Birch");
  post(b, "guest", "@ondrelle is birch on track?");
  const int64_t newest_a = post(a, "guest", "@ondrelle and alder?");
  ASSERT_TRUE(pass());
  ASSERT_EQ(runs(), 2u);
  auto in = inputs();
  EXPECT_NE(in[0].find("Pool: Birch (" + b + ")"), std::string::npos);
  EXPECT_NE(in[1].find("Pool: Alder (" + a + ")"), std::string::npos);
  for (const auto& text : in) {
    EXPECT_NE(text.find("PATROL NOW\n\n## Heartbeat Inbox\nPool: "), std::string::npos);
    EXPECT_NE(text.find("\n- Decision: SupervisorDecisionRequired\n"), std::string::npos);
    EXPECT_NE(text.find("<tormalind_channel>heartbeat</tormalind_channel>"), std::string::npos);
    // A heartbeat turn gets no mention block.
    EXPECT_EQ(text.find("## Direct Ondrelle mention"), std::string::npos);
  }
  EXPECT_EQ(rows("SELECT id || '|' || title || '|' || source FROM sessions ORDER BY title"),
            (std::vector<std::string>{"ondrelle_pool_" + a + "|Ondrelle · Alder|codex_corbelin",
                                      "ondrelle_pool_" + b + "|Ondrelle · Birch|codex_corbelin"}));
  // The watermark covers the pool's lines up to the end of its turn (its own note included).
  EXPECT_GT(mark_of(a), newest_a);
  EXPECT_EQ(std::to_string(mark_of(a)),
            rows("SELECT MAX(id) FROM pool_messages WHERE pool_session_id = '" + a + "'")[0]);
  // The "HEARTBEAT_OK" reply of a pool that needs its coordinator's decision gets the note.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pool_messages WHERE event_type = 'coordinator_status' "
                 "AND content LIKE '[Heartbeat patrol · state trigger]%'"),
            std::vector<std::string>{"2"});

  // Nothing new: no paid turn, not even the global one.
  ASSERT_TRUE(pass());
  EXPECT_EQ(runs(), 2u);
  // A plain note and a status line are nothing for the coordinator to act on: no paid turn,
  // though the pool still needs its coordinator's decision.
  post(a, "guest", "more about alder");
  post(a, "system", "⏸ paused", std::string("status_update"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(runs(), 2u);
  // A line addressed to the coordinator is news for that pool only.
  post(a, "guest", "@ondrelle more about alder");
  ASSERT_TRUE(pass());
  ASSERT_EQ(runs(), 3u);
  EXPECT_NE(inputs()[2].find("Pool: Alder ("), std::string::npos);
  EXPECT_NE(inputs()[2].find("\nRecent attention events: 1\n"), std::string::npos);
}

TEST_F(CoordinatorTurns, AFailingPoolLeavesTheOthersAndWaitsForItsNextChange) {
  const std::string a = make_pool("Alder");
  const std::string b = make_pool("Birch");
  post(a, "guest", "@ondrelle first");
  post(b, "guest", "@ondrelle second");
  // The coordinator session of the first pool cannot be created.
  exec("CREATE TRIGGER no_alder BEFORE INSERT ON sessions WHEN NEW.id = 'ondrelle_pool_" + a +
       "' BEGIN SELECT RAISE(ABORT, 'alder is locked'); END");
  auto first = failing_pass();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "alder is locked");
  ASSERT_EQ(runs(), 1u);
  EXPECT_NE(inputs()[0].find("Pool: Birch ("), std::string::npos);
  EXPECT_EQ(logged(kHeartbeatTarget), std::vector<std::string>{"Heartbeat patrol failed for pool " +
                                                               a + ": alder is locked"});
  // The pass's summary points to that line instead of telling the failure again.
  std::size_t told = 0;
  for (const auto& e : log_->at_least(log::Level::kDebug)) {
    if (e.message.find("alder is locked") != std::string::npos) ++told;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(mark_of(a), 0);

  // The failed pool is not tried again until it changes; the other pool's news comes first.
  ASSERT_TRUE(pass());
  EXPECT_EQ(runs(), 1u);
  post(b, "guest", "@ondrelle news for birch");
  ASSERT_TRUE(pass());
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(logged(kHeartbeatTarget).size(), 1u);
  exec("DROP TRIGGER no_alder");
  post(a, "guest", "@ondrelle news for alder");
  ASSERT_TRUE(pass());
  ASSERT_EQ(runs(), 3u);
  EXPECT_NE(inputs()[2].find("Pool: Alder ("), std::string::npos);
}

TEST_F(CoordinatorTurns, AnEscalationAlertsOnceAndNamesTheMissingIMRoute) {
  const std::string p = failed_pool("Cedar");
  exec("UPDATE pool_sessions SET origin_im_binding_key = 'gone' WHERE id = '" + p + "'");
  ASSERT_TRUE(pass());
  ASSERT_EQ(runs(), 1u);
  EXPECT_NE(inputs()[0].find("\n- Decision: EscalateToHuman\n"), std::string::npos);
  auto t = toasts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["level"], "critical");
  EXPECT_EQ(t[0]["title"], "需要人工决策 · Cedar");
  EXPECT_EQ(t[0]["message"],
            "1 task_failed event(s) were observed without a later resolution signal; an "
            "unresolved failure requires human judgment before the project can continue");
  EXPECT_EQ(t[0]["source"], "heartbeat_auto");
  EXPECT_EQ(t[0]["duration_ms"], 0);
  EXPECT_EQ(t[0]["pool_id"], p);
  EXPECT_EQ(logged(kHeartbeatTarget),
            std::vector<std::string>{"auto-escalation: failed to deliver to im_binding:gone for "
                                     "pool " +
                                     p + ": binding 'gone' not found"});

  // News brings a new turn, but the same escalation raises no second alert.
  post(p, "guest", "@ondrelle anyone?");
  ASSERT_TRUE(pass());
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(toasts().size(), 1u);
}

TEST_F(CoordinatorTurns, AnEscalationReachesTheBoundConversation) {
  enable_wechat();
  (void)connect_all();
  auto wechat = channel("wechat");
  ASSERT_TRUE(wechat);
  const std::string p = failed_pool("Cedar");
  with_db(
      [&](store::Connection& c) { ASSERT_TRUE(store::db_ensure_session(c, "im-s", "s", "im")); });
  exec(
      "INSERT INTO im_session_bindings VALUES ('wechat:conv', 'wechat', 'conv', 'im-s', "
      "'peer-1', 'Mira', 0, NULL, 'reply-1', NULL, '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  exec("UPDATE pool_sessions SET origin_im_binding_key = 'wechat:conv'");
  ASSERT_TRUE(pass());
  ASSERT_EQ(wechat->sent().size(), 1u);
  EXPECT_EQ(wechat->sent()[0].recipient, "reply-1");
  EXPECT_EQ(wechat->sent()[0].content,
            "[CRITICAL] 需要人工决策 · Cedar\n1 task_failed event(s) were observed without a "
            "later resolution signal; an unresolved failure requires human judgment before the "
            "project can continue");
  EXPECT_EQ(rows("SELECT role FROM messages WHERE session_id = 'im-s'"),
            std::vector<std::string>{"assistant"});
  EXPECT_EQ(toasts().size(), 1u);
  EXPECT_TRUE(logged(kHeartbeatTarget).empty());
}

TEST_F(CoordinatorTurns, AMentionIsAnsweredInThePoolChat) {
  const std::string p = make_pool("Dune");
  reply_with("  Here is the plan.  ");
  ok("send_pool_message",
     {{"input",
       {{"session_id", p}, {"sender_id", "guest"}, {"content", "@!ondrelle what next?"}}}});
  ASSERT_TRUE(wait_events("pool_message_" + p, 2));
  EXPECT_EQ(rows("SELECT sender_id || '|' || content || '|' || msg_type || '|' || metadata || "
                 "'|' || event_type FROM pool_messages WHERE sender_id = 'ondrelle'"),
            std::vector<std::string>{
                "ondrelle|Here is the plan.|status_update|"
                "{\"event\":\"coordinator_status\",\"controlled_by\":\"mention_ack\"}|"
                "coordinator_status"});
  ASSERT_EQ(runs(), 1u);
  const std::string input = inputs()[0];
  EXPECT_NE(input.find("<tormalind_channel>mention</tormalind_channel>"), std::string::npos);
  EXPECT_NE(input.find("## Direct Ondrelle mention (mandatory visible reply)"), std::string::npos);
  EXPECT_NE(input.find("- #1 [text] guest: @!ondrelle what next?"), std::string::npos);
  EXPECT_EQ(rows("SELECT id FROM sessions"), std::vector<std::string>{"ondrelle_pool_" + p});
}

TEST_F(CoordinatorTurns, AFailedMentionTurnLeavesANote) {
  const std::string p = make_pool("Dune");
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "quota"}}, {{"exit", 2}}}}});
  ok("send_pool_message",
     {{"input", {{"session_id", p}, {"sender_id", "guest"}, {"content", "@!ondrelle help"}}}});
  ASSERT_TRUE(wait_events("pool_message_" + p, 2));
  const std::string error = "codex exec returned exit code 2: quota";
  EXPECT_EQ(rows("SELECT content FROM pool_messages WHERE sender_id = 'ondrelle'"),
            std::vector<std::string>{"处理失败：" + error});
  EXPECT_EQ(
      logged(kHeartbeatTarget),
      std::vector<std::string>{"Ondrelle mention dispatch failed for pool " + p + ": " + error});

  // An archived pool is skipped with one line.
  exec("UPDATE pool_sessions SET status = 'archived'");
  run(dispatch_coordinator_mention(state_, p, "mention"));
  EXPECT_EQ(logged(kOndrelleTarget),
            std::vector<std::string>{
                "Ondrelle mention: no delegated mention found in pool; skipping dispatch"});
  EXPECT_EQ(runs(), 1u);
}

TEST_F(CoordinatorTurns, AFollowUpRunsInThePoolsCoordinatorSession) {
  const std::string p = make_pool("Fern");
  auto reply =
      run(run_coordinator_followup(state_, {p, "Fern", "Re-plan please.", "Team changed."}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "HEARTBEAT_OK");
  EXPECT_EQ(rows("SELECT id || '|' || title || '|' || source FROM sessions"),
            std::vector<std::string>{"ondrelle_pool_" + p + "|Ondrelle · Fern|codex_corbelin"});
  ASSERT_EQ(inputs().size(), 1u);
  const std::string input = inputs()[0];
  EXPECT_NE(input.find("<tormalind_channel>heartbeat</tormalind_channel>"), std::string::npos);
  EXPECT_NE(input.find("<tormalind_background_context>\nTeam changed.\n"
                       "</tormalind_background_context>"),
            std::string::npos);
  EXPECT_TRUE(input.ends_with("\n\nRe-plan please.")) << input;
}

// A mention that arrives while the pool's coordinator turn runs waits for that turn and then
// answers from the chat as it stands.
TEST_F(CoordinatorTurns, AMentionWaitsForTheRunningTurnOfItsPool) {
  const std::string p = make_pool("Elm");
  post(p, "guest", "@ondrelle status?");
  const auto gate = fake.dir / "gate";
  reply_with("HEARTBEAT_OK", gate.string());
  auto first = start(coordination::run_global_heartbeat(*state_, kPrompt, "heartbeat"));
  ASSERT_TRUE(test_support::wait_until([&] { return inputs().size() == 1; }, 30s));

  ok("send_pool_message",
     {{"input", {{"session_id", p}, {"sender_id", "guest"}, {"content", "@!ondrelle now?"}}}});
  // Were the mention not held back, its turn would start in the same session meanwhile.
  EXPECT_FALSE(test_support::wait_until([&] { return runs() > 1; }, 1500ms));
  std::ofstream(gate) << "go";
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return rows(
                   "SELECT COUNT(*) FROM pool_messages WHERE sender_id = 'ondrelle' AND content = "
                   "'HEARTBEAT_OK'") == std::vector<std::string>{"1"};
      },
      30s));
  ASSERT_EQ(runs(), 2u);
  EXPECT_NE(inputs()[1].find("<tormalind_channel>mention</tormalind_channel>"), std::string::npos);
  // Both turns are stored one after the other in the pool's coordinator session.
  EXPECT_EQ(
      rows("SELECT role FROM messages WHERE session_id = 'ondrelle_pool_" + p + "' ORDER BY rowid"),
      (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  EXPECT_TRUE(rows("SELECT content FROM pool_messages WHERE content LIKE '处理失败%'").empty());
}

}  // namespace
}  // namespace vv::pool
