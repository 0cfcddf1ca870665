// Row records of the tables the MCP host process writes (audit lines, plan snapshots, task
// states) and the raw hit of the global search.
//
// Plain values owned by the caller; each mirrors its row layout, in order
// (audit_store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace vv::store {

struct AuditEntry {
  std::string id;
  std::string session_id;
  UtcTime timestamp{};
  std::string tool_name;
  std::string action;
  std::optional<std::string> input_summary;
  std::optional<std::string> result_summary;
  bool is_error = false;
};

struct PlanSnapshot {
  std::string id;
  std::string session_id;
  std::string label;
  std::string items_json;  // the plan items as a JSON array, as stored
  UtcTime created_at{};
};

struct TaskState {
  std::string id;
  std::string scope_type;
  std::string scope_id;
  std::string goal;
  std::string state_json;  // a JSON object, as stored
  std::string summary;
  std::string status;
  int64_t version = 0;
  UtcTime created_at{};
  UtcTime updated_at{};
};

// One raw hit of the global search, before the search command turns it into a result.
struct GlobalSearchRow {
  std::string kind;  // "session", "artifact" or "workspace"
  std::string title;
  std::string source;
  std::string session_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> workspace_root;
};

}  // namespace vv::store
