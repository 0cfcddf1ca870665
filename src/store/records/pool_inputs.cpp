#include "store/records/pool_inputs.hpp"

#include "util/json/record.hpp"

namespace vv::store {

VV_JSON_SCHEMA(PoolSummary, "PoolSummary", json::field("completed", &PoolSummary::completed),
               json::field("timed_out", &PoolSummary::timed_out),
               json::field("closeout_status", &PoolSummary::closeout_status),
               json::field("requires_supervisor_closeout",
                           &PoolSummary::requires_supervisor_closeout),
               json::field("active_todos", &PoolSummary::active_todos),
               json::field("done_todos", &PoolSummary::done_todos),
               json::field("cancelled_todos", &PoolSummary::cancelled_todos),
               json::field("blocked_todos", &PoolSummary::blocked_todos),
               json::field("latest_messages", &PoolSummary::latest_messages))

VV_JSON_SCHEMA(CreateZirInput, "CreateZirInput", json::field("name", &CreateZirInput::name),
               json::field("role", &CreateZirInput::role),
               json::field("icon", &CreateZirInput::icon),
               json::field("color", &CreateZirInput::color),
               json::field("system_prompt", &CreateZirInput::system_prompt),
               json::field("description", &CreateZirInput::description),
               json::field("llm_provider_id", &CreateZirInput::llm_provider_id, json::kDefault),
               json::field("max_iterations", &CreateZirInput::max_iterations, json::kDefault),
               json::field("task_timeout_secs", &CreateZirInput::task_timeout_secs, json::kDefault))

VV_JSON_SCHEMA(UpdateZirInput, "UpdateZirInput", json::field("id", &UpdateZirInput::id),
               json::field("name", &UpdateZirInput::name),
               json::field("role", &UpdateZirInput::role),
               json::field("icon", &UpdateZirInput::icon),
               json::field("color", &UpdateZirInput::color),
               json::field("system_prompt", &UpdateZirInput::system_prompt),
               json::field("description", &UpdateZirInput::description),
               json::field("llm_provider_id", &UpdateZirInput::llm_provider_id, json::kDefault),
               json::field("max_iterations", &UpdateZirInput::max_iterations, json::kDefault),
               json::field("task_timeout_secs", &UpdateZirInput::task_timeout_secs, json::kDefault))

VV_JSON_SCHEMA(CreateZirTodoInput, "CreateZirTodoInput",
               json::field("owner_id", &CreateZirTodoInput::owner_id),
               json::field("title", &CreateZirTodoInput::title),
               json::field("description", &CreateZirTodoInput::description),
               json::field("priority", &CreateZirTodoInput::priority),
               json::field("assigned_by", &CreateZirTodoInput::assigned_by),
               json::field("pool_session_id", &CreateZirTodoInput::pool_session_id),
               json::field("source_type", &CreateZirTodoInput::source_type),
               json::field("depends_on", &CreateZirTodoInput::depends_on),
               json::field("task_timeout_secs", &CreateZirTodoInput::task_timeout_secs))

VV_JSON_SCHEMA(UpdateZirTodoInput, "UpdateZirTodoInput", json::field("id", &UpdateZirTodoInput::id),
               json::field("title", &UpdateZirTodoInput::title),
               json::field("description", &UpdateZirTodoInput::description),
               json::field("status", &UpdateZirTodoInput::status),
               json::field("priority", &UpdateZirTodoInput::priority))

VV_JSON_SCHEMA(GetPoolMessagesInput, "GetPoolMessagesInput",
               json::field("session_id", &GetPoolMessagesInput::session_id),
               json::field("offset", &GetPoolMessagesInput::offset),
               json::field("limit", &GetPoolMessagesInput::limit))

VV_JSON_SCHEMA(SendPoolMessageInput, "SendPoolMessageInput",
               json::field("session_id", &SendPoolMessageInput::session_id),
               json::field("sender_id", &SendPoolMessageInput::sender_id),
               json::field("content", &SendPoolMessageInput::content),
               json::field("msg_type", &SendPoolMessageInput::msg_type),
               json::field("metadata", &SendPoolMessageInput::metadata))

}  // namespace vv::store
