// Where a pool's project stands, condensed from its todos and chat: counts, attention reasons,
// a short English assessment and one decision. A pure computation over the two lists: no store,
// no lock, no log, no failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/pool_records.hpp"

namespace vv::pool {

enum class ProjectDecision : std::uint8_t {
  kContinue = 0,
  kSupervisorDecisionRequired = 1,
  kEscalateToHuman = 2,
  kReadyForCoordinatorReview = 3,
};

// The variant's name, as prompts and notes print it.
std::string_view decision_name(ProjectDecision decision);

struct ProjectStateDigest {
  std::vector<std::string> attention;
  std::string assessment;
  std::uint64_t active_todos = 0;
  std::uint64_t blocked_todos = 0;
  std::uint64_t review_todos = 0;
  std::uint64_t task_failed_events = 0;
  std::uint64_t follow_up_signals = 0;
  std::uint64_t ready_signals = 0;
  std::uint64_t coordinator_handoffs = 0;
  std::uint64_t integration_ready_branches = 0;
  std::uint64_t dependency_blocked_todos = 0;
  ProjectDecision decision = ProjectDecision::kContinue;
};

// Both lists are read only, in any order.
ProjectStateDigest project_state_digest(const std::vector<store::PoolMessage>& messages,
                                        const std::vector<store::ZirTodo>& todos);

}  // namespace vv::pool
