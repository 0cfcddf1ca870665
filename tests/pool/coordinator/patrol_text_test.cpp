// The texts of a coordinator patrol turn: its prompt, its instructions and the state-trigger
// note that follows a turn without visible coordination.
#include <gtest/gtest.h>

#include <algorithm>

#include "pool/coordinator/coordinator_records.hpp"
#include "pool/coordinator/patrol_turn.hpp"

namespace vv::pool {
namespace {

using testing::lines_of;

// Builds a minimal context for the given decision: pool p1 "Harbour", a two-line context text that
// the prompt must copy verbatim, assessment "All quiet." and every digest counter left at its
// default.
PoolHeartbeatContext context(ProjectDecision decision) {
  PoolHeartbeatContext c;
  c.pool_id = "p1";
  c.pool_name = "Harbour";
  c.session_id = "ondrelle_pool_p1";
  c.context_text = "Pool: Harbour (p1)\nRecent pool events:";
  c.digest.decision = decision;
  c.digest.assessment = "All quiet.";
  return c;
}

// The lines from the one equal to `first` up to, not including, the one equal to `stop`.
std::vector<std::string> section(const std::string& text, const std::string& first,
                                 const std::string& stop) {
  // When first is missing the range is empty, and when stop is missing it runs to the end. The
  // search for stop starts at first itself, so passing "" as stop takes a section up to its first
  // blank line.
  auto all = lines_of(text);
  auto from = std::find(all.begin(), all.end(), first);
  auto to = std::find(from, all.end(), stop);
  return {from, to};
}

// The prompt is the base text, a blank line, and the heartbeat inbox holding context_text as is.
// Then comes the project state, with the decision name, the eight counters in a fixed order and
// the assessment. Empty attention gives one fallback reason, an absent org_spec gives no org_spec
// section, and the fixed closing paragraph ends the prompt.
TEST(PatrolPrompt, SnapshotReasonsAndNoOrgSpecSection) {
  auto c = context(ProjectDecision::kSupervisorDecisionRequired);
  c.digest.active_todos = 3;
  c.digest.task_failed_events = 1;
  const std::string prompt = patrol_prompt("BASE", c);
  EXPECT_TRUE(
      prompt.starts_with("BASE\n\n## Heartbeat Inbox\nPool: Harbour (p1)\nRecent pool "
                         "events:\n\n## Current Project State\n"));
  EXPECT_NE(prompt.find("\n- Decision: SupervisorDecisionRequired\n- Active todos: 3\n- Blocked "
                        "todos: 0\n- Needs-review todos: 0\n- Integration-ready branches: 0\n- "
                        "Dependency-blocked todos: 0\n- task_failed events: 1\n- Follow-up "
                        "signals: 0\n- Assessment: All quiet.\n"),
            std::string::npos);
  EXPECT_EQ(section(prompt, "## Attention Reasons", "## Guidance"),
            (std::vector<std::string>{"## Attention Reasons",
                                      "- No explicit attention reason was derived; inspect the "
                                      "latest pool state before acting.",
                                      ""}));
  EXPECT_EQ(prompt.find("## Project org_spec"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(
      "\n\nDo not treat a quiet board as success. Read orgSpec via staff_project_list, compare "
      "staff_task_list evidence, then act or document why HEARTBEAT_OK is justified."));

  // Each attention reason becomes a "- " line. A present org_spec adds its section between the
  // reasons and the guidance, with one comparison line and then the spec text, and each section is
  // closed by a blank line.
  c.digest.attention = {"a", "b"};
  c.org_spec = "Ship v1.";
  EXPECT_EQ(
      section(patrol_prompt("BASE", c), "## Attention Reasons", "## Guidance"),
      (std::vector<std::string>{
          "## Attention Reasons", "- a", "- b", "", "## Project org_spec (convergence reference)",
          "- Compare all phases, milestones and deliverables against Corbelin task evidence, "
          "not just whether existing tasks are done.",
          "Ship v1.", ""}));
}

// Section lengths include the header line. ReadyForCoordinatorReview with 2 integration-ready
// branches gives 7 lines, with the branch count in the third; at 0 branches that line goes and 6
// remain.
TEST(PatrolPrompt, GuidanceFollowsTheDecision) {
  auto review = context(ProjectDecision::kReadyForCoordinatorReview);
  review.digest.integration_ready_branches = 2;
  auto guidance = section(patrol_prompt("B", review), "## Guidance", "");
  ASSERT_GE(guidance.size(), 3u);
  EXPECT_TRUE(guidance[1].starts_with("The snapshot is compatible with Ondrelle review"));
  EXPECT_EQ(guidance[2],
            "2 branch(es) are done on the board but not merged. Review the reported result and "
            "update the corresponding Corbelin task; do not claim completion without integration "
            "evidence.");
  EXPECT_EQ(guidance.size(), 7u);
  review.digest.integration_ready_branches = 0;
  EXPECT_EQ(section(patrol_prompt("B", review), "## Guidance", "").size(), 6u);

  // Pressure without an active owner adds the attention-gap line.
  auto pressure = context(ProjectDecision::kContinue);
  pressure.digest.follow_up_signals = 1;
  auto lines = section(patrol_prompt("B", pressure), "## Guidance", "");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with("There is coordination pressure without a clear active owner."));
  pressure.digest.active_todos = 1;
  EXPECT_EQ(section(patrol_prompt("B", pressure), "## Guidance", "").size(), 3u);

  // EscalateToHuman and SupervisorDecisionRequired each give 5 guidance lines when no counters are
  // set.
  EXPECT_EQ(
      section(patrol_prompt("B", context(ProjectDecision::kEscalateToHuman)), "## Guidance", "")
          .size(),
      5u);
  EXPECT_EQ(section(patrol_prompt("B", context(ProjectDecision::kSupervisorDecisionRequired)),
                    "## Guidance", "")
                .size(),
            5u);
}

// For heartbeat and internal triggers, the tool list follows the two-line head at once. A mention
// trigger inserts a blank line and the mandatory-reply block, which names the pool id in the
// channel-binding lookup and as project_id.
TEST(PatrolInstructions, TheMentionBlockOnlyForAMention) {
  const auto c = context(ProjectDecision::kContinue);
  const std::string head =
      "You are reviewing pool 'Harbour' (p1) during a heartbeat scan.\nAssessment: All quiet. | "
      "Decision: Continue\n";
  for (std::string trigger : {"heartbeat", "internal"}) {
    EXPECT_TRUE(
        patrol_instructions(c, trigger).starts_with(head + "Available coordination tools: "))
        << trigger;
  }
  const std::string mention = patrol_instructions(c, "mention");
  EXPECT_TRUE(mention.starts_with(head + "\n## Direct Ondrelle mention (mandatory visible reply)\n"
                                         "A human explicitly @!mentioned you in this project."));
  EXPECT_NE(mention.find("im_channel_binding_lookup(pool_id=\"p1\") before im_send_message."),
            std::string::npos);
  EXPECT_NE(mention.find("Use project_id='p1' when listing"), std::string::npos);
}

TEST(PatrolStateTrigger, ANoteOnlyWhenCoordinationWasNeededAndNotVisible) {
  struct Case {
    std::string name;
    ProjectDecision decision;
    uint64_t blocked;
    std::string trigger;
    std::string reply;
    bool spoke;
    bool note;
  };
  // 288 characters plus the twelve-character token make 300.
  const std::string long_ok = std::string(288, 'x') + "HEARTBEAT_OK";
  // 231 characters plus "no change" make exactly 240.
  const std::string short_240 = std::string(231, 'x') + "no change";
  const auto S = ProjectDecision::kSupervisorDecisionRequired;
  const auto C = ProjectDecision::kContinue;
  const std::vector<Case> cases = {
      {"the coordinator spoke", S, 0, "mention", "HEARTBEAT_OK", true, false},
      {"nothing was needed", C, 0, "heartbeat", "", false, false},
      {"a short no-change reply", S, 0, "heartbeat", "Looked: no change.", false, true},
      {"a long reply ending in the token", S, 0, "heartbeat", long_ok, false, false},
      {"240 characters with a phrase", S, 0, "heartbeat", short_240, false, true},
      {"upper case still counts", S, 0, "heartbeat", "NO INTERVENTION", false, true},
      {"the Chinese phrase", S, 0, "heartbeat", "本轮无需干预", false, true},
      {"a short reply that acted", S, 0, "heartbeat", "Created a rework task.", false, false},
      {"a blocked todo and an empty reply", C, 1, "heartbeat", "  ", false, true},
      {"a mention turn whose reply was not posted", S, 0, "mention", "done", false, true},
  };
  for (const auto& c : cases) {
    ProjectStateDigest d;
    d.decision = c.decision;
    d.blocked_todos = c.blocked;
    d.assessment = "A.";
    d.attention = {"x", "y"};
    auto note = state_trigger_note(d, c.trigger, c.reply, c.spoke);
    EXPECT_EQ(note.has_value(), c.note) << c.name;
    if (note) {
      // The note is a fixed header, the decision name, the assessment, the attention reasons
      // joined by "; " and a fixed closing sentence.
      EXPECT_EQ(*note, "[Heartbeat patrol · state trigger]\nDecision: " +
                           std::string(decision_name(c.decision)) +
                           "\nAssessment: A.\nAttention: x; y\nThis note was posted because the "
                           "heartbeat turn did not produce observable project coordination. "
                           "Compare org_spec against Corbelin task evidence and use "
                           "staff_task_create or staff_task_update as appropriate.")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace vv::pool
