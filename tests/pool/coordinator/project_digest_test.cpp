// The project-state digest: decision, attention reasons and assessment over small boards.
#include "pool/coordinator/project_digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pool/coordinator/coordinator_records.hpp"

namespace vv::pool {
namespace {

using testing::message;
using testing::Msg;
using testing::todo;
using testing::Todo;

const std::string kExhausted =
    "worker-visible work appears exhausted; Ondrelle must make the next global decision";
const std::string kUnresolved =
    "an unresolved failure requires human judgment before the project can continue";
const std::string kFailedOpen =
    "1 task_failed event(s) were observed without a later resolution signal";
const std::string kFailedSuperseded =
    "1 task_failed event(s) were observed (superseded by a later resolution signal)";
const std::string kBranchReason =
    "1 branch(es) are done on the board but not merged into main — prefer incremental "
    "merge_branches, not end-of-project batch merge";
const std::string kDependencyReason =
    "1 todo(s) are waiting on an upstream branch merge (depends_on gate)";

// A task_failed system event at the given time; the time, not the id, decides whether a later
// signal resolves it.
Msg failure(int64_t id, int time) {
  return {
      .id = id, .sender = "system", .content = "boom", .event_type = "task_failed", .time = time};
}
// A ready-for-review marker from z2 that also mentions @ondrelle, so it counts as a hand-off. It
// resolves a failure only when its time is strictly later: 6 against 5 does, 5 against 5 does not.
Msg ready_to_coordinator(int64_t id, int time) {
  return {.id = id,
          .sender = "z2",
          .content = "[ProjectStatus] ready_for_ondrelle_review @ondrelle",
          .time = time};
}
Todo upstream(std::string id, std::optional<std::string> branch = std::nullopt,
              std::optional<std::string> integration = std::nullopt) {
  return {.id = std::move(id),
          .status = "done",
          .git_branch = std::move(branch),
          .integration_status = std::move(integration)};
}
Todo downstream(std::string ref, std::string status = "todo",
                std::optional<std::string> claimed = std::nullopt) {
  return {.id = "bbbbbbbb-0000",
          .status = std::move(status),
          .claimed_by = std::move(claimed),
          .depends_on = std::move(ref)};
}

// One board and what the digest must make of it; the decision is compared by name.
struct Case {
  std::string name;
  std::vector<Msg> messages;
  std::vector<Todo> todos;
  ProjectDecision decision;
  std::vector<std::string> attention;
  std::string assessment = "";  // checked when not empty
  int dependency_blocked = -1;  // checked when not negative
};

TEST(ProjectDigest, DecisionAttentionAndAssessmentFollowTheBoard) {
  const std::vector<Case> cases = {
      {"nothing at all",
       {},
       {},
       ProjectDecision::kContinue,
       {},
       "Project state is fully quiescent: no todos, no signals, and no observed coordination "
       "pressure."},
      {"chat without todos or signals",
       {{.id = 1}},
       {},
       ProjectDecision::kSupervisorDecisionRequired,
       {kExhausted},
       "Project state shows no unfinished todos, but there is still no explicit "
       "ready-for-review handoff to @ondrelle. Ondrelle must inspect the project and decide "
       "what happens next."},
      {"work in progress and a failure",
       {failure(1, 5)},
       {{.id = "a", .status = "in_progress"},
        {.id = "b", .status = "in_progress"},
        {.id = "c", .status = "in_progress"}},
       ProjectDecision::kContinue,
       {"3 unfinished todo(s) remain", kFailedOpen, kUnresolved},
       "Project state shows 3 unfinished todo(s) (1 task_failed event(s) — a Zir may have timed "
       "out or crashed). More work is still in progress."},
      {"all done after an unresolved failure",
       {failure(1, 5)},
       {{.id = "a", .status = "done"}},
       ProjectDecision::kEscalateToHuman,
       {kFailedOpen, kUnresolved},
       "Project state shows no unfinished todos, but 1 task_failed event(s) still have no later "
       "resolution signal. This should be escalated to the user for a human decision."},
      {"a later hand-off supersedes the failure",
       {failure(1, 5), ready_to_coordinator(2, 6)},
       {{.id = "a", .status = "done"}},
       ProjectDecision::kReadyForCoordinatorReview,
       {kFailedSuperseded},
       "Project state shows 1 ready-for-review handoff(s) to @ondrelle and no unfinished "
       "todos."},
      {"a hand-off at the very time of the failure does not",
       {failure(1, 5), ready_to_coordinator(2, 5)},
       {{.id = "a", .status = "done"}},
       ProjectDecision::kEscalateToHuman,
       {kFailedOpen, kUnresolved}},
      {"a review updated after the failure resolves it",
       {failure(1, 5)},
       {{.id = "a", .status = "done"}, {.id = "r", .status = "needs_review", .updated = 9}},
       ProjectDecision::kReadyForCoordinatorReview,
       {"1 todo(s) are waiting for review", kFailedSuperseded},
       "Project state shows 1 todo(s) waiting for review and no unfinished implementation "
       "work."},
      {"a sender's latest signal wins",
       {{.id = 1,
         .sender = "z2",
         .content = "[ProjectStatus] ready_for_ondrelle_review",
         .time = 1},
        {.id = 2, .sender = "z2", .content = "[ProjectStatus] waiting", .time = 2}},
       {{.id = "a", .status = "done"}},
       ProjectDecision::kContinue,
       {"1 follow-up/waiting signal(s) request more work"},
       "Project state shows no unfinished todos, but 1 sender(s) are still asking for follow-up "
       "or waiting."},
      {"a sender counts once however often it signals",
       {{.id = 1, .sender = "z2", .content = "[ProjectStatus] waiting", .time = 1},
        {.id = 2, .sender = "z2", .content = "[ProjectStatus] follow_up_needed", .time = 2}},
       {},
       ProjectDecision::kContinue,
       {"1 follow-up/waiting signal(s) request more work"}},
      {"a ready signal that does not hand off",
       {{.id = 1, .sender = "z2", .content = "[ProjectStatus] ready_for_ondrelle_review"}},
       {},
       ProjectDecision::kSupervisorDecisionRequired,
       {"1 ready-for-review signal(s) did not explicitly hand off to @ondrelle", kExhausted},
       "Project state shows 1 ready-for-review signal(s), but there is still no explicit "
       "handoff to @ondrelle. Ondrelle must inspect the project and make the next global "
       "decision."},
      {"a metadata signal with its own mention flag",
       {{.id = 1,
         .sender = "z2",
         .content = "done",
         .metadata = R"({"coordination":{"signal":"[projectstatus] ready_for_ondrelle_review"},)"
                     R"("mentions":{"ondrelle":true}})"}},
       {},
       ProjectDecision::kReadyForCoordinatorReview,
       {}},
      {"an upper-case metadata signal is no signal",
       {{.id = 1,
         .sender = "z2",
         .content = "plain",
         .metadata = R"({"coordination":{"signal":"[ProjectStatus] waiting"}})"}},
       {},
       ProjectDecision::kSupervisorDecisionRequired,
       {kExhausted}},
      {"but its content may still carry the marker",
       {{.id = 1,
         .sender = "z2",
         .content = "[ProjectStatus] waiting",
         .metadata = R"({"coordination":{"signal":"[ProjectStatus] waiting"}})"}},
       {},
       ProjectDecision::kContinue,
       {"1 follow-up/waiting signal(s) request more work"}},
      {"upstream done without a branch",
       {},
       {upstream("aaaaaaaa-1111"), downstream("aaaaaaaa-1111")},
       ProjectDecision::kContinue,
       {"1 unfinished todo(s) remain"},
       "",
       0},
      {"upstream branch merged, any case, blanks around",
       {},
       {upstream("aaaaaaaa-1111", "feat", " MeRgEd "), downstream(" aaaaaaaa-1111 ")},
       ProjectDecision::kContinue,
       {"1 unfinished todo(s) remain"},
       "",
       0},
      {"upstream branch not merged yet",
       {},
       {upstream("aaaaaaaa-1111", "feat"), downstream("aaaaaaaa-1111")},
       ProjectDecision::kContinue,
       {"1 unfinished todo(s) remain", kBranchReason, kDependencyReason},
       "",
       1},
      {"a reference that names no todo",
       {},
       {upstream("aaaaaaaa-1111"), downstream("zzzz")},
       ProjectDecision::kContinue,
       {"1 unfinished todo(s) remain", kDependencyReason},
       "",
       1},
      {"a prefix that names two todos",
       {},
       {upstream("aaaaaaaa-1111"), upstream("aaaaaaaa-2222"), downstream("aaaaaaaa")},
       ProjectDecision::kContinue,
       {"1 unfinished todo(s) remain", kDependencyReason},
       "",
       1},
      {"a claimed todo waits on nothing",
       {},
       {upstream("aaaaaaaa-1111", "feat"), downstream("aaaaaaaa-1111", "todo", "z1")},
       ProjectDecision::kContinue,
       {"1 unfinished todo(s) remain", kBranchReason},
       "",
       0},
      {"a running todo waits on nothing",
       {},
       {upstream("aaaaaaaa-1111", "feat"), downstream("aaaaaaaa-1111", "in_progress")},
       ProjectDecision::kContinue,
       {"1 unfinished todo(s) remain", kBranchReason},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::PoolMessage> messages;
    for (const auto& m : c.messages) messages.push_back(message(m));
    std::vector<store::ZirTodo> todos;
    for (const auto& t : c.todos) todos.push_back(todo(t));
    const auto d = project_state_digest(messages, todos);
    // Decisions are compared through decision_name so a mismatch reports names rather than enum
    // values.
    EXPECT_EQ(decision_name(d.decision), decision_name(c.decision));
    EXPECT_EQ(d.attention, c.attention);
    if (!c.assessment.empty()) {
      EXPECT_EQ(d.assessment, c.assessment);
    }
    if (c.dependency_blocked >= 0) {
      EXPECT_EQ(d.dependency_blocked_todos, static_cast<uint64_t>(c.dependency_blocked));
    }
    // The order of the messages handed in changes nothing.
    std::reverse(messages.begin(), messages.end());
    const auto reversed = project_state_digest(messages, todos);
    EXPECT_EQ(reversed.attention, d.attention);
    EXPECT_EQ(reversed.assessment, d.assessment);
    EXPECT_EQ(reversed.decision, d.decision);
  }
}

TEST(ProjectDigest, CountsStayWhateverRuleDecides) {
  const auto d = project_state_digest(
      {message(failure(1, 5)), message(ready_to_coordinator(2, 6)),
       message({.id = 3, .sender = "z3", .content = "[ProjectStatus] waiting", .time = 7})},
      {todo({.id = "a", .status = "blocked"}), todo({.id = "b", .status = "needs_review"}),
       todo({.id = "c", .status = "done", .git_branch = "f"})});
  EXPECT_EQ(d.decision, ProjectDecision::kContinue);
  EXPECT_EQ(d.active_todos, 2u);
  EXPECT_EQ(d.blocked_todos, 1u);
  EXPECT_EQ(d.review_todos, 1u);
  EXPECT_EQ(d.task_failed_events, 1u);
  EXPECT_EQ(d.follow_up_signals, 1u);
  EXPECT_EQ(d.ready_signals, 1u);
  EXPECT_EQ(d.coordinator_handoffs, 1u);
  EXPECT_EQ(d.integration_ready_branches, 1u);
  // The assessment lists the blocked, needs_review and task_failed counts inside the parentheses
  // after the unfinished total.
  EXPECT_EQ(d.assessment,
            "Project state shows 1 unfinished todo(s) (1 blocked, 1 needs_review, 1 task_failed "
            "event(s) — a Zir may have timed out or crashed). More work is still in progress.");
}

}  // namespace
}  // namespace vv::pool
