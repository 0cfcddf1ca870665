/*
 * Declares the JSON schemas of `PlanItem` and `UsageBudget`.
 */
#include "store/records/chat_records.hpp"

#include "util/json/record.hpp"

namespace vv::store {

// `PlanItem`'s keys are written as id, content, status.
VV_JSON_SCHEMA(PlanItem, "PlanItem", json::field("id", &PlanItem::id),
               json::field("content", &PlanItem::content), json::field("status", &PlanItem::status))

VV_JSON_SCHEMA(UsageBudget, "UsageBudget",
               json::field("session_tokens", &UsageBudget::session_tokens),
               json::field("project_tokens", &UsageBudget::project_tokens))

}  // namespace vv::store
