// Row records of memories, the skill registry, scheduled tasks and IM conversation bindings.
//
// Plain values owned by the caller; each mirrors its row layout (memory_store.hpp for
// memories, skills and IM bindings, scheduled_task_store.hpp for scheduled tasks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/records/memory_sync_records.hpp"
#include "store/records/skill_records.hpp"
#include "util/time.hpp"

namespace vv::store {

// The assistant itself; a Zir's memories carry the Zir id as owner instead.
inline constexpr std::string_view kAssistantOwnerId = "ondrelle";

struct SkillRow {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::string icon;
  std::string config;  // JSON text as stored
};

struct ScheduledTask {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string cron_expression;
  std::string task_prompt;
  std::optional<std::string> notify_targets_json;  // JSON text as stored
  std::string status;
  std::optional<std::string> last_run_status;
  int64_t run_count = 0;
  std::optional<UtcTime> last_run_at;
  std::optional<UtcTime> next_run_at;
  UtcTime created_at{};
};

struct ImSessionBinding {
  std::string binding_key;
  std::string channel;
  std::string external_conversation_key;
  std::string session_id;
  std::string peer_id;
  std::optional<std::string> peer_name;
  bool is_group = false;
  std::optional<std::string> group_name;
  std::string latest_reply_target;
  std::optional<std::string> routing_state_json;  // JSON text as stored
  UtcTime created_at{};
  UtcTime updated_at{};
  UtcTime last_inbound_at{};
};

}  // namespace vv::store
