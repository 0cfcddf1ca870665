// Row records of the agent pool: staff agents (Kois), todo cards, pools and pool chat lines.
//
// Plain values owned by the caller; each mirrors its row layout, in order
// (zir_store.hpp). Their JSON forms live with the record layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace vv::store {

struct Zir {
  std::string id;
  std::string name;
  std::string role;
  std::string icon;
  std::string color;
  std::string system_prompt;
  std::string description;
  std::string status;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<std::string> llm_provider_id;
  uint32_t max_iterations = 0;
  uint32_t task_timeout_secs = 0;
};

struct ZirTodo {
  std::string id;
  std::string owner_id;
  std::string title;
  std::string description;
  std::string status;
  std::string priority;
  std::string assigned_by;
  std::optional<std::string> pool_session_id;
  std::optional<std::string> claimed_by;
  std::optional<UtcTime> claimed_at;
  std::optional<std::string> depends_on;
  std::optional<std::string> blocked_reason;
  std::optional<int64_t> result_message_id;
  std::string source_type;
  uint32_t task_timeout_secs = 0;
  std::optional<std::string> git_branch;
  std::optional<std::string> integration_status;
  UtcTime created_at{};
  UtcTime updated_at{};
};

struct PoolSession {
  std::string id;
  std::string name;
  std::string org_spec;
  std::string status;
  std::optional<std::string> project_dir;
  uint32_t task_timeout_secs = 0;
  std::optional<std::string> origin_im_binding_key;
  std::optional<UtcTime> last_active_at;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<std::string> team_id;
  std::optional<std::string> workflow_run_id;
  // Not a column: filled from pool_members in join order by the pool look-ups.
  std::vector<std::string> member_zir_ids;
};

struct PoolMessage {
  int64_t id = 0;
  std::string pool_session_id;
  std::string sender_id;
  std::string content;
  std::string msg_type;
  std::string metadata;  // JSON text as stored
  std::optional<std::string> todo_id;
  std::optional<int64_t> reply_to_message_id;
  std::optional<std::string> event_type;
  UtcTime created_at{};
};

}  // namespace vv::store
