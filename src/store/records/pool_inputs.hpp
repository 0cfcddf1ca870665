// The coordinator report and the argument records of the zir, todo and pool-message
// commands, each passed by the front end as the single argument `input` (snake_case keys,
// no camelCase aliases, unknown keys skipped).
//
// Plain values with JSON forms declared in pool_inputs.cpp. Readers return the JSON
// reader's error; writers never fail. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::store {

// The coordinator report that closes one coordinator run; always carried under `summary`.
struct PoolSummary {
  bool completed = false;
  bool timed_out = false;
  std::string closeout_status;
  bool requires_supervisor_closeout = false;
  uint32_t active_todos = 0;
  uint32_t done_todos = 0;
  uint32_t cancelled_todos = 0;
  uint32_t blocked_todos = 0;
  std::vector<std::string> latest_messages;
};
VV_JSON_RECORD(PoolSummary);

// Array form: 6 to 9 elements; the trailing provider is then absent and the counts 0.
struct CreateZirInput {
  std::string name;
  std::string role;
  std::string icon;
  std::string color;
  std::string system_prompt;
  std::string description;
  std::optional<std::string> llm_provider_id;
  uint32_t max_iterations = 0;
  uint32_t task_timeout_secs = 0;
};
VV_JSON_RECORD(CreateZirInput);

// Array form: 7 to 10 elements; missing trailing fields are absent.
struct UpdateZirInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::optional<std::string> system_prompt;
  std::optional<std::string> description;
  std::optional<std::string> llm_provider_id;
  std::optional<uint32_t> max_iterations;
  std::optional<uint32_t> task_timeout_secs;
};
VV_JSON_RECORD(UpdateZirInput);

struct CreateZirTodoInput {
  std::string owner_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> priority;
  std::optional<std::string> assigned_by;
  std::optional<std::string> pool_session_id;
  std::optional<std::string> source_type;
  std::optional<std::string> depends_on;
  std::optional<uint32_t> task_timeout_secs;
};
VV_JSON_RECORD(CreateZirTodoInput);

struct UpdateZirTodoInput {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> priority;
};
VV_JSON_RECORD(UpdateZirTodoInput);

struct GetPoolMessagesInput {
  std::string session_id;
  std::optional<int64_t> offset;
  std::optional<int64_t> limit;
};
VV_JSON_RECORD(GetPoolMessagesInput);

struct SendPoolMessageInput {
  std::string session_id;
  std::string sender_id;
  std::string content;
  std::optional<std::string> msg_type;
  std::optional<std::string> metadata;
};
VV_JSON_RECORD(SendPoolMessageInput);

}  // namespace vv::store
