// The coordinator's inbox filter and the heartbeat context of one pool.
#include "pool/coordinator/heartbeat_context.hpp"

#include <gtest/gtest.h>

#include "pool/coordinator/coordinator_records.hpp"

namespace vv::pool {
namespace {

using testing::lines_of;
using testing::message;
using testing::Msg;
using testing::todo;
using testing::Todo;

// Zir list handed to every call below; the inbox filter keeps a [ProjectStatus] marker from "z9",
// which is in this list, and drops the same marker from "guest", which is not.
const std::vector<std::string> kZirs = {"z1", "z9"};

// Builds the same pool session for each test, with id "p" and name "Harbour" that show up in the
// context's first line and in the session id "ondrelle_pool_p". org_spec defaults to empty and
// project_dir to absent; the listing test passes an empty directory to get a "Project dir: " line
// with nothing after it.
store::PoolSession pool(std::string org_spec = "", std::optional<std::string> dir = std::nullopt) {
  store::PoolSession p;
  p.id = "p";
  p.name = "Harbour";
  p.status = "active";
  p.org_spec = std::move(org_spec);
  p.project_dir = std::move(dir);
  return p;
}

// Each row fixes one rule of the filter at watermark 10. The id must be above it, so 10 is out and
// 11 is in. A mention is kept unless its sender is "ondrelle" or "nerivo", and a plain "@Ondrelle"
// counts despite its case. A task_progress event is kept but a coordinator_status event is not,
// and plain chat is dropped.
TEST(HeartbeatInbox, KeepsWhatAddressesTheCoordinator) {
  struct Case {
    std::string name;
    Msg m;
    bool in;
  };
  const std::vector<Case> cases = {
      {"at the watermark", {.id = 10, .sender = "z1", .content = "@!ondrelle look"}, false},
      {"just past it", {.id = 11, .sender = "z1", .content = "@!ondrelle look"}, true},
      {"a mention from the coordinator",
       {.id = 11, .sender = "ondrelle", .content = "@!ondrelle x"},
       false},
      {"a mention from its alias",
       {.id = 11, .sender = "nerivo", .content = "@!ondrelle x"},
       false},
      {"a mention from anyone else",
       {.id = 11, .sender = "someone", .content = "@!ondrelle x"},
       true},
      {"a plain mention", {.id = 11, .sender = "someone", .content = "ask @Ondrelle later"}, true},
      {"a marker from a Zir outside the pool",
       {.id = 11, .sender = "z9", .content = "[ProjectStatus] waiting"},
       true},
      {"a marker from no Zir",
       {.id = 11, .sender = "guest", .content = "[ProjectStatus] waiting"},
       false},
      {"a progress event",
       {.id = 11, .sender = "system", .content = "50%", .event_type = "task_progress"},
       true},
      {"a coordinator status line",
       {.id = 11, .sender = "system", .content = "ok", .event_type = "coordinator_status"},
       false},
      {"plain chat", {.id = 11, .sender = "z1", .content = "lunch?"}, false},
  };
  for (const auto& c : cases) {
    // The row name is streamed after the check so a failure says which case broke.
    EXPECT_EQ(is_heartbeat_inbox_message(10, kZirs, message(c.m)), c.in) << c.name;
  }
}

// Seven progress events and one chat line from z1 give seven inbox messages, since the chat
// neither mentions the coordinator nor carries a marker. The count line therefore shows 7, but
// only the newest six, #2 to #7, are listed, while latest_message_id is 8, the newest message
// handed in, inbox or not.
TEST(HeartbeatContext, ListsTheNewestSixInboxLinesOfTheWindow) {
  std::vector<store::PoolMessage> messages;
  for (int i = 1; i <= 7; ++i) {
    messages.push_back(message({.id = i,
                                .sender = "system",
                                .content = "step " + std::to_string(i),
                                .event_type = "task_progress",
                                .time = i}));
  }
  messages.push_back(message({.id = 8, .sender = "z1", .content = "chat", .time = 8}));
  auto c = build_pool_heartbeat_context(pool("", ""), messages, {todo({.status = "in_progress"})},
                                        kZirs, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_id, "ondrelle_pool_p");
  EXPECT_EQ(c->latest_message_id, 8);
  EXPECT_EQ(lines_of(c->context_text),
            (std::vector<std::string>{
                "Pool: Harbour (p)", "Status: active", "Recent attention events: 7",
                "Assessment: Project state shows 1 unfinished todo(s). More work is still in "
                "progress.",
                "Project dir: ", "Recent pool events:", "- #2 [task_progress] system: step 2",
                "- #3 [task_progress] system: step 3", "- #4 [task_progress] system: step 4",
                "- #5 [task_progress] system: step 5", "- #6 [task_progress] system: step 6",
                "- #7 [task_progress] system: step 7"}));
  // An empty org_spec on the pool leaves the context without one.
  EXPECT_FALSE(c->org_spec);
}

// The mention prefix is ten characters, so 230 two-byte "é" make a 240-character line that stays
// whole, and one more character cuts it to 240 plus "..."; a byte count would have cut far
// earlier. A newline becomes a space, but a carriage return is kept.
TEST(HeartbeatContext, ExcerptsAreOneLineAndCutByCharacters) {
  struct Case {
    std::string content;
    std::string shown;
  };
  // With the mention in front, 230 more characters make 240.
  const std::string e230 = [] {
    std::string s;
    for (int i = 0; i < 230; ++i) s += "é";
    return s;
  }();
  const std::vector<Case> cases = {
      {"a\nb", "a b"},
      {"a\rb", "a\rb"},
      {e230, e230},
      {e230 + "x", e230 + "..."},
  };
  for (const auto& c : cases) {
    auto ctx = build_pool_heartbeat_context(
        pool(), {message({.id = 3, .sender = "z1", .content = "@ondrelle " + c.content})}, {},
        kZirs, 0);
    ASSERT_TRUE(ctx);
    // Each excerpt is the last context line, tagged [text] when the message has no event type.
    EXPECT_EQ(lines_of(ctx->context_text).back(), "- #3 [text] z1: @ondrelle " + c.shown);
  }
  // The org spec: trimmed, absent when blank, cut at 4000 characters.
  const std::string spec(4001, 's');
  auto cut = build_pool_heartbeat_context(pool(spec), {}, {todo({.status = "done"})}, kZirs, 0);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->org_spec, std::string(4000, 's') + "...");
  auto blank =
      build_pool_heartbeat_context(pool(" \n\t "), {}, {todo({.status = "done"})}, kZirs, 0);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->org_spec);
}

// At watermark 5 with nothing past it, a context is built only when the board itself calls for a
// decision; latest_message_id then stays at the watermark and the event list is empty.
TEST(HeartbeatContext, AQuietPoolNeedsNoTurn) {
  // Nothing in the inbox and nothing to do.
  EXPECT_FALSE(build_pool_heartbeat_context(pool(), {}, {}, kZirs, 5));
  // A finished board wants the coordinator's decision even without news.
  auto supervisor = build_pool_heartbeat_context(pool(), {}, {todo({.status = "done"})}, kZirs, 5);
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(supervisor->latest_message_id, 5);
  EXPECT_EQ(lines_of(supervisor->context_text).back(), "Recent pool events:");
  EXPECT_EQ(supervisor->digest.decision, ProjectDecision::kSupervisorDecisionRequired);

  // An escalation the coordinator was already told about in the window waits for news.
  const auto failed = message(
      {.id = 4, .sender = "system", .content = "boom", .event_type = "task_failed", .time = 1});
  const auto asked =
      message({.id = 5, .sender = "guest", .content = "what now @ondrelle", .time = 2});
  // Both messages sit at or under watermark 5. With the guest's mention after the failure in the
  // window, no context is built, while the failure alone yields one whose decision is
  // EscalateToHuman.
  EXPECT_FALSE(
      build_pool_heartbeat_context(pool(), {failed, asked}, {todo({.status = "done"})}, kZirs, 5));
  auto escalate =
      build_pool_heartbeat_context(pool(), {failed}, {todo({.status = "done"})}, kZirs, 5);
  ASSERT_TRUE(escalate);
  EXPECT_EQ(escalate->digest.decision, ProjectDecision::kEscalateToHuman);
}

}  // namespace
}  // namespace vv::pool
