/*
 * Binds Memory and TaskSpine to snake_case keys equal to their member names. In Memory, kind, the
 * two evidence ids and last_seen_at carry kDefault, so a stored row written without them still
 * reads. Every TaskSpine key carries kDefault, so {} reads as a spine with empty texts and lists.
 */
#include "store/records/memory_sync_records.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {

// Memory's kind member starts from this value, so a memory whose text names no kind comes back
// with kind "fact".
std::string default_memory_kind() {
  return "fact";
}

// clang-format off
VV_JSON_SCHEMA(Memory, "Memory",
    json::field("id", &Memory::id),
    json::field("content", &Memory::content),
    json::field("category", &Memory::category),
    json::field("confidence", &Memory::confidence),
    json::field("source_session_id", &Memory::source_session_id),
    json::field("memory_type", &Memory::memory_type),
    json::field("owner_id", &Memory::owner_id),
    json::field("scope_type", &Memory::scope_type),
    json::field("scope_id", &Memory::scope_id),
    json::field("project_scope_id", &Memory::project_scope_id),
    json::field("kind", &Memory::kind, json::kDefault),
    json::field("evidence_session_id", &Memory::evidence_session_id, json::kDefault),
    json::field("evidence_tool_use_id", &Memory::evidence_tool_use_id, json::kDefault),
    json::field("last_seen_at", &Memory::last_seen_at, json::kDefault),
    json::field("created_at", &Memory::created_at),
    json::field("updated_at", &Memory::updated_at))

VV_JSON_SCHEMA(TaskSpine, "TaskSpine",
    json::field("goal", &TaskSpine::goal, json::kDefault),
    json::field("current_step", &TaskSpine::current_step, json::kDefault),
    json::field("done", &TaskSpine::done, json::kDefault),
    json::field("pending", &TaskSpine::pending, json::kDefault),
    json::field("blockers", &TaskSpine::blockers, json::kDefault),
    json::field("facts", &TaskSpine::facts, json::kDefault),
    json::field("decisions", &TaskSpine::decisions, json::kDefault),
    json::field("next_questions", &TaskSpine::next_questions, json::kDefault))
// clang-format on

}  // namespace vv::store
