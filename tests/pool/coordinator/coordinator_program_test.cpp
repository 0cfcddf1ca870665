// The coordinator in the built program through `velmora-work call` and `velmora-work events`,
// with the scripted fake runtime: a direct mention answered in the pool chat, the heartbeat's
// global and pool turns, and an escalation that reaches the front end but has no IM route.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "pool/fake_runs.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/fake_codex_program.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using shell_test::Child;
using shell_test::program_path;
using test_support::wait_until;

// Each test starts the built program, drives it through `call`, and reads or edits its database
// directly. Tests that use events also run `velmora-work events` and read the lines it prints.
class CoordinatorProgram : public shell_test::FakeCodexProgram {
 protected:
  CoordinatorProgram() {
    // The scripted answer "On it." is the text the mention tests expect to find stored as the
    // coordinator's reply in the pool chat.
    fake.script(test_support::FakeCodex::exec_answer("On it.", {.thread_id = ""}));
  }
  void TearDown() override {
    // `events_` is set only by listen(), so tests that never listen have no child to stop here.
    if (events_) events_->signal(SIGTERM);
  }

  std::vector<std::string> rows(const std::string& sql) {
    // A new shared connection to the program's own database on each call, so every query sees the
    // rows written up to that moment.
    auto conn = store::testing::open_shared(profile_.roaming_dir() / "tormalind.db");
    // A single "<no database>" row makes a comparison fail visibly, and lets wait_until keep
    // polling until the file exists.
    if (!conn) return {"<no database>"};
    return store::testing::rows_of(*conn, sql);
  }
  void exec(const std::string& sql) {
    auto conn = store::testing::open_shared(profile_.roaming_dir() / "tormalind.db");
    ASSERT_TRUE(conn);
    // The program writes at the same time.
    store::testing::exec(*conn, "PRAGMA busy_timeout = 10000; " + sql);
  }
  // The turn texts the fake runtime received, in order; the tests use their count as the number of
  // paid turns.
  std::vector<std::string> inputs() { return testing::fake_runs(fake).inputs; }
  std::string make_pool(const std::string& name) {
    return call("create_pool_session", {{"name", name}})["id"];
  }
  // The message goes through send_pool_message, as the front end sends it, so the program's own
  // mention handling sees it; a direct database insert would bypass it.
  void say(const std::string& pool, const std::string& sender, const std::string& text) {
    call("send_pool_message",
         {{"input", {{"session_id", pool}, {"sender_id", sender}, {"content", text}}}});
  }
  // The events child may not be subscribed yet when it starts, so a "ping" event is emitted over
  // and over until its line appears. Events sent after that are then not missed.
  void listen() {
    events_ = std::make_unique<Child>(std::vector<std::string>{program_path(), "events"}, env(),
                                      profile_.root);
    ASSERT_TRUE(wait_until([&] {
      (void)call_raw("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}});
      // Each event line is the event name, a tab, and the payload as compact JSON.
      return events_->out().find("ping\t{\"n\":1}\n") != std::string::npos;
    }));
  }
  // Collects the payload of every output line that starts with `name` and a tab. For example,
  // "tormalind_toast\t{...}" yields the object. A malformed payload makes json::parse throw.
  std::vector<json> payloads(const std::string& name) {
    std::vector<json> out;
    std::istringstream lines(events_->out());
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with(name + "\t")) out.push_back(json::parse(l.substr(name.size() + 1)));
    }
    return out;
  }

  // The log target of the first line that holds `text`; "" without one.
  std::string target_of(const std::string& text) {
    std::istringstream lines(log_text());
    for (std::string l; std::getline(lines, l);) {
      if (l.find(text) == std::string::npos) continue;
      // The target is taken between the first ") " and the next ": ". For example, "... (main)
      // pool::ondrelle: Ondrelle mention ..." gives "pool::ondrelle". If the first matching line
      // lacks either marker, the result is "" without looking at later lines.
      const auto thread = l.find(") ");
      const auto colon = l.find(": ", thread);
      if (thread == std::string::npos || colon == std::string::npos) return "";
      return l.substr(thread + 2, colon - thread - 2);
    }
    return "";
  }

  std::unique_ptr<Child> events_;
};

TEST_F(CoordinatorProgram, ADirectMentionIsAnsweredAndAnArchivedPoolIsSkipped) {
  auto instance = start();
  const std::string pool = make_pool("Harbour");
  say(pool, "guest", "@!ondrelle what is next?");
  // Two rows: the guest's mention and the coordinator's reply.
  ASSERT_TRUE(wait_until([&] { return rows("SELECT id FROM pool_messages").size() == 2; }, 60s))
      << log_text();
  const auto reply = rows(
      "SELECT sender_id || '|' || content || '|' || msg_type || '|' || metadata || '|' || "
      "event_type || '|' || length(metadata) FROM pool_messages WHERE sender_id = 'ondrelle'");
  // length(metadata) of 60 is the exact size of the compact JSON object shown, so any extra
  // spacing in the stored metadata fails the check.
  EXPECT_EQ(reply, std::vector<std::string>{
                       "ondrelle|On it.|status_update|"
                       "{\"event\":\"coordinator_status\",\"controlled_by\":\"mention_ack\"}|"
                       "coordinator_status|60"});
  EXPECT_EQ(
      rows("SELECT id || '|' || title || '|' || source FROM sessions"),
      std::vector<std::string>{"ondrelle_pool_" + pool + "|Ondrelle · Harbour|codex_corbelin"});
  ASSERT_EQ(inputs().size(), 1u);
  // The single turn is on the mention channel and carries the inbox block naming the pool and its
  // id.
  EXPECT_NE(inputs()[0].find("<tormalind_channel>mention</tormalind_channel>"), std::string::npos);
  EXPECT_NE(inputs()[0].find("## Heartbeat Inbox\nPool: Harbour (" + pool + ")"),
            std::string::npos);

  // Archived straight in the database, so the next mention must be skipped with the log line below
  // and start no turn.
  exec("UPDATE pool_sessions SET status = 'archived'");
  say(pool, "guest", "@!ondrelle still there?");
  EXPECT_TRUE(wait_until(
      [&] {
        return log_text().find(
                   "Ondrelle mention: no delegated mention found in pool; skipping "
                   "dispatch") != std::string::npos;
      },
      30s))
      << log_text();
  EXPECT_EQ(target_of("Ondrelle mention: no delegated mention found"), "pool::ondrelle");
  // The program is stopped before the last count, so a late turn cannot slip in after the check.
  quit(*instance);
  EXPECT_EQ(inputs().size(), 1u);
}

TEST_F(CoordinatorProgram, TheHeartbeatPatrolsPoolsWithNewsOrRunsOneGlobalTurn) {
  auto instance = start();
  // With no pools yet, the pass runs one global turn in the global heartbeat session.
  call("trigger_heartbeat");
  ASSERT_TRUE(wait_until([&] { return inputs().size() == 1; }, 60s)) << log_text();
  EXPECT_TRUE(wait_until([&] {
    return rows("SELECT id || '|' || title || '|' || source FROM sessions") ==
           std::vector<std::string>{
               "tormalind_heartbeat_global|Ondrelle后台巡检|codex_heartbeat_global"};
  }));
  EXPECT_NE(inputs()[0].find("<tormalind_channel>internal</tormalind_channel>"), std::string::npos);

  const std::string a = make_pool("Alder");
  const std::string b = make_pool("Birch");
  say(b, "guest", "@ondrelle how is birch?");
  // Birch's mention is written first, and the turns below come Birch then Alder: oldest news
  // first.
  say(a, "guest", "@ondrelle how is alder?");
  call("trigger_heartbeat");
  ASSERT_TRUE(wait_until([&] { return inputs().size() == 3; }, 60s)) << log_text();
  const auto in = inputs();
  EXPECT_NE(in[1].find("\n\n## Heartbeat Inbox\nPool: Birch (" + b + ")"), std::string::npos);
  EXPECT_NE(in[2].find("\n\n## Heartbeat Inbox\nPool: Alder (" + a + ")"), std::string::npos);
  for (int i : {1, 2}) {
    EXPECT_NE(in[i].find("\n- Decision: SupervisorDecisionRequired\n"), std::string::npos);
  }
  // Counts each "pass ended" line once, because every search restarts one character past the last
  // hit.
  const auto passes = [&] {
    size_t n = 0;
    const std::string text = log_text();
    for (size_t at = text.find("Heartbeat (internal) pass ended: "); at != std::string::npos;
         at = text.find("Heartbeat (internal) pass ended: ", at + 1)) {
      ++n;
    }
    return n;
  };
  // Both passes must have ended before the next trigger, or the quiet pass below could be
  // miscounted.
  ASSERT_TRUE(wait_until([&] { return passes() == 2; }, 30s)) << log_text();

  // Nothing new since: the next pass runs no turn; a mention afterwards is the only run.
  call("trigger_heartbeat");
  ASSERT_TRUE(wait_until([&] { return passes() == 3; }, 30s)) << log_text();
  EXPECT_NE(log_text().find("Heartbeat (internal) pass ended: 0 pool turn(s), no global turn"),
            std::string::npos);
  // An "@!" mention is dispatched at once, without waiting for a heartbeat, and is the fourth
  // turn.
  say(a, "guest", "@!ondrelle wrap up");
  ASSERT_TRUE(wait_until([&] { return inputs().size() == 4; }, 60s)) << log_text();
  EXPECT_NE(inputs()[3].find("<tormalind_channel>mention</tormalind_channel>"), std::string::npos);
  ASSERT_TRUE(wait_until(
      [&] {
        return rows("SELECT COUNT(*) FROM pool_messages WHERE content = 'On it.'") ==
               std::vector<std::string>{"1"};
      },
      30s));
  quit(*instance);
  EXPECT_EQ(inputs().size(), 4u);
  // Three sessions: the global one plus one coordinator session for each of the two pools.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"3"});
}

// What the heartbeat has seen survives a restart: with nothing new for the coordinator, a plain
// note included, no pass pays a turn, before the restart or after it.
TEST_F(CoordinatorProgram, OnlyNewsForTheCoordinatorPaysAHeartbeatTurnAlsoAfterARestart) {
  const auto ended_passes = [&](const std::string& text) {
    size_t n = 0;
    const std::string log = log_text();
    // Counts occurrences of `text` across the whole log, which may also hold lines from an earlier
    // start.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string quiet = "Heartbeat (internal) pass ended: 0 pool turn(s), no global turn";
  auto first = start();
  const std::string a = make_pool("Alder");
  const std::string b = make_pool("Birch");
  say(a, "guest", "@ondrelle how is alder?");
  say(b, "guest", "@ondrelle how is birch?");
  call("trigger_heartbeat");
  ASSERT_TRUE(wait_until([&] { return ended_passes("Heartbeat (internal) pass ended") == 1; }, 60s))
      << log_text();
  // Two pool turns for the two mentions; the plain note that follows is not news, so the second
  // pass is quiet.
  ASSERT_EQ(inputs().size(), 2u);
  say(a, "guest", "just a note, nothing to do");
  call("trigger_heartbeat");
  ASSERT_TRUE(wait_until([&] { return ended_passes(quiet) == 1; }, 60s)) << log_text();
  quit(*first);
  EXPECT_EQ(inputs().size(), 2u);

  auto second = start();
  // The log of the first start may still be there.
  const size_t quiet_before = ended_passes(quiet);
  const size_t passes_before = ended_passes("Heartbeat (internal) pass ended");
  call("trigger_heartbeat");
  // A quiet pass after the restart shows the handled watermarks were kept across the restart.
  ASSERT_TRUE(wait_until([&] { return ended_passes(quiet) == quiet_before + 1; }, 60s))
      << log_text();
  EXPECT_EQ(inputs().size(), 2u);
  say(b, "guest", "@ondrelle and now?");
  call("trigger_heartbeat");
  ASSERT_TRUE(wait_until([&] { return inputs().size() == 3; }, 60s)) << log_text();
  // Birch reports 1 attention event: only the mention written since its stored watermark.
  EXPECT_NE(
      inputs()[2].find("Pool: Birch (" + b + ")\nStatus: active\nRecent attention events: 1\n"),
      std::string::npos)
      << inputs()[2];
  ASSERT_TRUE(wait_until(
      [&] { return ended_passes("Heartbeat (internal) pass ended") == passes_before + 2; }, 60s));
  quit(*second);
  EXPECT_EQ(inputs().size(), 3u);
}

TEST_F(CoordinatorProgram, AnEscalationIsAToastAndAWarningWhenItsIMRouteIsGone) {
  auto instance = start();
  // Listening starts before any work, so the toast emitted by the heartbeat cannot be missed.
  listen();
  const std::string zir = call("create_zir", {{"input",
                                               {{"name", "Quill"},
                                                {"role", "coder"},
                                                {"icon", "🐙"},
                                                {"color", "#7c6af7"},
                                                {"system_prompt", ""},
                                                {"description", ""}}}})["id"];
  const std::string pool = make_pool("Cedar");
  exec("INSERT INTO pool_members (pool_session_id, zir_id, joined_at) VALUES ('" + pool + "', '" +
       zir + "', '2026-01-01T00:00:00Z')");
  call("create_zir_todo",
       {{"input", {{"owner_id", zir}, {"title", "t"}, {"pool_session_id", pool}}}});
  exec(
      "UPDATE zir_todos SET status = 'done'; UPDATE pool_sessions SET origin_im_binding_key = "
      "'gone'; INSERT INTO pool_messages (pool_session_id, sender_id, content, msg_type, "
      "event_type, created_at) VALUES ('" +
      pool + "', 'system', 'crashed', 'status_update', 'task_failed', '2026-01-01T00:00:00Z')");
  call("trigger_heartbeat");
  ASSERT_TRUE(wait_until([&] { return !payloads("tormalind_toast").empty(); }, 60s))
      << events_->out();
  const json toast = payloads("tormalind_toast")[0];
  EXPECT_EQ(toast["title"], "需要人工决策 · Cedar");
  EXPECT_EQ(toast["level"], "critical");
  EXPECT_EQ(toast["pool_id"], pool);
  EXPECT_EQ(toast["source"], "heartbeat_auto");
  // A duration of 0 is what the program sends for this critical toast.
  EXPECT_EQ(toast["duration_ms"], 0);
  EXPECT_TRUE(wait_until(
      [&] {
        return log_text().find("auto-escalation: failed to deliver to im_binding:gone for pool " +
                               pool + ": binding 'gone' not found") != std::string::npos;
      },
      30s))
      << log_text();
  ASSERT_TRUE(wait_until([&] { return inputs().size() == 1; }, 60s));
  // The heartbeat turn's inbox names the EscalateToHuman decision.
  EXPECT_NE(inputs()[0].find("\n- Decision: EscalateToHuman\n"), std::string::npos);
  EXPECT_EQ(target_of("auto-escalation: failed to deliver to im_binding:gone"),
            "ondrelle_tormalind_lib::coordination::heartbeat");
  EXPECT_EQ(target_of("notify: ui toast emitted"), "ondrelle_tormalind_lib::notify");
  quit(*instance);
}

}  // namespace
}  // namespace vv::pool
