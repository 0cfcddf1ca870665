// Pool announcements to the front end: the typed "host://pool_event" (its payload tagged by
// "kind", keys in a fixed order) followed by its one legacy event, and the direct broadcasts
// of todo and Zir changes (legacy name first, then the same object as "host://pool_event").
//
// Sending never fails for the caller: the shell's errors are dropped. Call with no lock held.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/pool_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv {
class EventSink;
}

namespace vv::pool {

inline constexpr std::string_view kPoolEventName = "host://pool_event";

struct PoolSummary {
  std::string id;
  std::string name;
  std::string status;
  std::optional<std::string> project_dir;
  uint32_t task_timeout_secs = 0;
  std::vector<std::string> member_zir_ids;
};
VV_JSON_RECORD(PoolSummary);

// The metadata text parsed: blank or not JSON gives null.
struct PoolMessageView {
  int64_t id = 0;
  std::string pool_session_id;
  std::string sender_id;
  std::string content;
  std::string msg_type;
  nlohmann::json metadata;
  std::optional<std::string> todo_id;
  std::optional<int64_t> reply_to_message_id;
  std::optional<std::string> event_type;
  UtcTime created_at{};
};
VV_JSON_RECORD(PoolMessageView);

struct ZirTodoView {
  std::string id;
  std::string owner_id;
  std::string title;
  std::string description;
  std::string status;
  std::string priority;
  std::string assigned_by;
  std::optional<std::string> pool_session_id;
  std::optional<std::string> claimed_by;
  std::optional<std::string> depends_on;
  std::optional<std::string> git_branch;
  std::optional<std::string> integration_status;
  std::optional<std::string> blocked_reason;
  std::optional<int64_t> result_message_id;
  std::string source_type;
  uint32_t task_timeout_secs = 0;
};
VV_JSON_RECORD(ZirTodoView);

PoolSummary pool_summary(const store::PoolSession& pool);
PoolMessageView pool_message_view(const store::PoolMessage& message);
ZirTodoView zir_todo_view(const store::ZirTodo& todo);

// One typed event: its kind, its payload as written ("kind" first) and its legacy event.
struct PoolEvent {
  std::string kind;
  std::string payload_text;
  std::string legacy_name;
  nlohmann::json legacy_payload;
};

enum class PoolStateKind { kCreated, kUpdated, kPaused, kResumed };
PoolEvent pool_state_event(PoolStateKind kind, const store::PoolSession& pool);
PoolEvent pool_archived_event(std::string_view pool_id);
PoolEvent message_appended_event(const store::PoolMessage& message);
PoolEvent todo_changed_event(std::string_view action, const store::ZirTodo& todo);
PoolEvent zir_assigned_event(std::string_view pool_id, std::string_view zir_id,
                             std::string_view todo_id);
PoolEvent zir_status_event(std::string_view pool_id, std::string_view zir_id,
                           std::string_view status);
PoolEvent zir_stale_recovered_event(std::string_view pool_id, std::string_view zir_id,
                                    uint32_t recovered_todo_count);
PoolEvent coordinator_idle_event(std::string_view pool_id);

// The legacy events of one typed event, in sending order (always one).
std::vector<std::pair<std::string, nlohmann::json>> legacy_pool_events(const PoolEvent& event);

// "host://pool_event", then the legacy event.
void emit_pool_event(EventSink& sink, const PoolEvent& event);
void emit_message_appended(EventSink& sink, const store::PoolMessage& message);
// The typed todo_changed; `action` is one of created, updated, claimed, completed,
// cancelled, blocked, resumed, replaced, deleted.
void emit_todo_changed(EventSink& sink, std::string_view action, const store::ZirTodo& todo);

// Direct broadcasts: "zir_todo_updated" / "zir_status_changed", then "host://pool_event".
void broadcast_todo_changed(EventSink& sink, std::string_view action, const store::ZirTodo& todo);
void broadcast_zir_status(EventSink& sink, const std::optional<std::string>& pool_id,
                          std::string_view zir_id, std::string_view status);
// The result line of a run: "pool_message_" + pool id with the stored message, then
// "host://pool_event" as message_appended carrying the same value.
void broadcast_result_message(EventSink& sink, const store::PoolMessage& message);

}  // namespace vv::pool
