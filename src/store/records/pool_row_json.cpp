#include "store/records/pool_row_json.hpp"

#include "store/records/zir_json_schema.hpp"
#include "util/json/record.hpp"

namespace vv::store {

// Defines the Zir record's JSON functions from the schema constant in zir_json_schema.hpp rather
// than an inline schema, so every user of that constant sees the same keys.
VV_JSON_DEFINE(Zir, kZirJsonSchema)

// Key order differs from the column order: the branch and integration keys come first.
VV_JSON_SCHEMA(ZirTodo, "ZirTodo", json::field("id", &ZirTodo::id),
               json::field("owner_id", &ZirTodo::owner_id), json::field("title", &ZirTodo::title),
               json::field("description", &ZirTodo::description),
               json::field("status", &ZirTodo::status), json::field("priority", &ZirTodo::priority),
               json::field("assigned_by", &ZirTodo::assigned_by),
               json::field("pool_session_id", &ZirTodo::pool_session_id),
               json::field("claimed_by", &ZirTodo::claimed_by),
               json::field("claimed_at", &ZirTodo::claimed_at),
               json::field("depends_on", &ZirTodo::depends_on),
               json::field("blocked_reason", &ZirTodo::blocked_reason),
               json::field("git_branch", &ZirTodo::git_branch),
               json::field("integration_status", &ZirTodo::integration_status),
               json::field("result_message_id", &ZirTodo::result_message_id),
               json::field("source_type", &ZirTodo::source_type),
               json::field("task_timeout_secs", &ZirTodo::task_timeout_secs),
               json::field("created_at", &ZirTodo::created_at),
               json::field("updated_at", &ZirTodo::updated_at))

VV_JSON_SCHEMA(PoolSession, "PoolSession", json::field("id", &PoolSession::id),
               json::field("name", &PoolSession::name),
               json::field("org_spec", &PoolSession::org_spec),
               json::field("status", &PoolSession::status),
               json::field("project_dir", &PoolSession::project_dir),
               json::field("task_timeout_secs", &PoolSession::task_timeout_secs),
               json::field("origin_im_binding_key", &PoolSession::origin_im_binding_key,
                           json::kOmitAbsent),
               json::field("member_zir_ids", &PoolSession::member_zir_ids),
               json::field("team_id", &PoolSession::team_id, json::kOmitAbsent),
               json::field("workflow_run_id", &PoolSession::workflow_run_id, json::kOmitAbsent),
               json::field("last_active_at", &PoolSession::last_active_at),
               json::field("created_at", &PoolSession::created_at),
               json::field("updated_at", &PoolSession::updated_at))

VV_JSON_SCHEMA(PoolMessage, "PoolMessage", json::field("id", &PoolMessage::id),
               json::field("pool_session_id", &PoolMessage::pool_session_id),
               json::field("sender_id", &PoolMessage::sender_id),
               json::field("content", &PoolMessage::content),
               json::field("msg_type", &PoolMessage::msg_type),
               json::field("metadata", &PoolMessage::metadata),
               json::field("todo_id", &PoolMessage::todo_id),
               json::field("reply_to_message_id", &PoolMessage::reply_to_message_id),
               json::field("event_type", &PoolMessage::event_type),
               json::field("created_at", &PoolMessage::created_at))

bool zir_todo_is_open(const ZirTodo& todo) {
  // Two exact string comparisons, with no trimming or case folding. "in_progress" is open, while
  // "In_Progress", "done" or an empty status all count as closed, so any further open status has
  // to be added here to count.
  return todo.status == "todo" || todo.status == "in_progress";
}

}  // namespace vv::store
