// JSON records kept by the chat side that are not whole rows: a step of the agent's plan (in
// the plan events stored with a turn and in plan snapshots) and a workspace's token budget
// (a `usage_budgets` row).
//
// Plain values; the JSON forms (keys, order, null versus omitted) are declared once in
// chat_records.cpp. Writers never fail; readers return the JSON reader's error. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/json/record_fwd.hpp"

namespace vv::store {

// One step of the agent's plan.
struct PlanItem {
  std::string id;
  std::string content;
  std::string status;
};
VV_JSON_RECORD(PlanItem);

// A workspace's token budget; 0 means no limit.
struct UsageBudget {
  uint64_t session_tokens = 0;
  uint64_t project_tokens = 0;

  friend bool operator==(const UsageBudget&, const UsageBudget&) = default;
};
VV_JSON_RECORD(UsageBudget);

}  // namespace vv::store
