#include "pool/pool_events.hpp"

#include "store/records/pool_row_json.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::pool {

// With kOmitAbsent, a pool without project_dir leaves the key out instead of writing null.
VV_JSON_SCHEMA(PoolSummary, "PoolSummary", json::field("id", &PoolSummary::id),
               json::field("name", &PoolSummary::name), json::field("status", &PoolSummary::status),
               json::field("project_dir", &PoolSummary::project_dir, json::kOmitAbsent),
               json::field("task_timeout_secs", &PoolSummary::task_timeout_secs),
               json::field("member_zir_ids", &PoolSummary::member_zir_ids))

VV_JSON_SCHEMA(PoolMessageView, "PoolMessageView", json::field("id", &PoolMessageView::id),
               json::field("pool_session_id", &PoolMessageView::pool_session_id),
               json::field("sender_id", &PoolMessageView::sender_id),
               json::field("content", &PoolMessageView::content),
               json::field("msg_type", &PoolMessageView::msg_type),
               json::field("metadata", &PoolMessageView::metadata),
               json::field("todo_id", &PoolMessageView::todo_id, json::kOmitAbsent),
               json::field("reply_to_message_id", &PoolMessageView::reply_to_message_id,
                           json::kOmitAbsent),
               json::field("event_type", &PoolMessageView::event_type, json::kOmitAbsent),
               json::field("created_at", &PoolMessageView::created_at))

VV_JSON_SCHEMA(
    ZirTodoView, "ZirTodoView", json::field("id", &ZirTodoView::id),
    json::field("owner_id", &ZirTodoView::owner_id), json::field("title", &ZirTodoView::title),
    json::field("description", &ZirTodoView::description),
    json::field("status", &ZirTodoView::status), json::field("priority", &ZirTodoView::priority),
    json::field("assigned_by", &ZirTodoView::assigned_by),
    json::field("pool_session_id", &ZirTodoView::pool_session_id, json::kOmitAbsent),
    json::field("claimed_by", &ZirTodoView::claimed_by, json::kOmitAbsent),
    json::field("depends_on", &ZirTodoView::depends_on, json::kOmitAbsent),
    json::field("git_branch", &ZirTodoView::git_branch, json::kOmitAbsent),
    json::field("integration_status", &ZirTodoView::integration_status, json::kOmitAbsent),
    json::field("blocked_reason", &ZirTodoView::blocked_reason, json::kOmitAbsent),
    json::field("result_message_id", &ZirTodoView::result_message_id, json::kOmitAbsent),
    json::field("source_type", &ZirTodoView::source_type),
    json::field("task_timeout_secs", &ZirTodoView::task_timeout_secs))

namespace {

using Ordered = nlohmann::ordered_json;

template <class T>
Ordered ordered(const T& record) {
  // Round-trips through the record's JSON text so the ordered_json keeps the schema's key order;
  // plain nlohmann::json would sort the keys.
  return Ordered::parse(json::to_text(record));
}

PoolEvent make_event(std::string kind, Ordered fields, std::string legacy_name,
                     nlohmann::json legacy_payload) {
  // "kind" is inserted first and the fields are appended in their order; a field also named kind
  // would replace that value in place.
  Ordered payload = Ordered::object();
  payload["kind"] = kind;
  for (auto& [key, value] : fields.items()) payload[key] = value;
  // The indent -1 gives compact text, and the replace handler substitutes invalid UTF-8 instead of
  // throwing during dump.
  return PoolEvent{std::move(kind), payload.dump(-1, ' ', false, Ordered::error_handler_t::replace),
                   std::move(legacy_name), std::move(legacy_payload)};
}

std::string pool_of(const store::ZirTodo& todo) {
  return todo.pool_session_id.value_or("");
}

// Dropping emit's result means a failed send never reaches the caller.
void send(EventSink& sink, std::string_view name, const nlohmann::json& payload) {
  (void)sink.emit(name, payload);
}

}  // namespace

PoolSummary pool_summary(const store::PoolSession& pool) {
  return PoolSummary{pool.id,
                     pool.name,
                     pool.status,
                     pool.project_dir,
                     pool.task_timeout_secs,
                     pool.member_zir_ids};
}

PoolMessageView pool_message_view(const store::PoolMessage& m) {
  nlohmann::json metadata = nullptr;
  std::string_view text = utf8::trim_white_space(m.metadata);
  // Metadata "  " or text that is not JSON ends as null; "{\"a\":1}" becomes an object.
  if (!text.empty()) {
    // With exceptions off, bad text gives a discarded value instead of a throw, and the next line
    // maps that value to null.
    metadata = nlohmann::json::parse(text, nullptr, false);
    if (metadata.is_discarded()) metadata = nullptr;
  }
  return PoolMessageView{m.id,         m.pool_session_id,   m.sender_id, m.content,
                         m.msg_type,   std::move(metadata), m.todo_id,   m.reply_to_message_id,
                         m.event_type, m.created_at};
}

ZirTodoView zir_todo_view(const store::ZirTodo& t) {
  return ZirTodoView{t.id,
                     t.owner_id,
                     t.title,
                     t.description,
                     t.status,
                     t.priority,
                     t.assigned_by,
                     t.pool_session_id,
                     t.claimed_by,
                     t.depends_on,
                     t.git_branch,
                     t.integration_status,
                     t.blocked_reason,
                     t.result_message_id,
                     t.source_type,
                     t.task_timeout_secs};
}

PoolEvent pool_state_event(PoolStateKind kind, const store::PoolSession& pool) {
  // kKinds is indexed by the enum value, so its order must stay kCreated, kUpdated, kPaused,
  // kResumed.
  static constexpr const char* kKinds[] = {"pool_created", "pool_updated", "pool_paused",
                                           "pool_resumed"};
  const PoolSummary summary = pool_summary(pool);
  const bool created = kind == PoolStateKind::kCreated;
  // Only creation uses the legacy name pool_session_created; every other state change goes out as
  // pool_session_updated with the full summary.
  return make_event(kKinds[static_cast<int>(kind)], Ordered{{"pool", ordered(summary)}},
                    created ? "pool_session_created" : "pool_session_updated",
                    json::to_value(summary));
}

PoolEvent pool_archived_event(std::string_view pool_id) {
  // The legacy payload carries only the id and status "archived", not the summary.
  return make_event("pool_archived", Ordered{{"pool_id", pool_id}}, "pool_session_updated",
                    {{"id", pool_id}, {"status", "archived"}});
}

PoolEvent message_appended_event(const store::PoolMessage& message) {
  const PoolMessageView view = pool_message_view(message);
  // The legacy name is per pool: pool "p1" gives "pool_message_p1".
  return make_event("message_appended",
                    Ordered{{"pool_id", message.pool_session_id}, {"message", ordered(view)}},
                    "pool_message_" + message.pool_session_id, json::to_value(view));
}

PoolEvent todo_changed_event(std::string_view action, const store::ZirTodo& todo) {
  const ZirTodoView view = zir_todo_view(todo);
  const std::string pool_id = pool_of(todo);
  return make_event(
      "todo_changed", Ordered{{"pool_id", pool_id}, {"action", action}, {"todo", ordered(view)}},
      "zir_todo_updated",
      {{"id", todo.id}, {"pool_id", pool_id}, {"action", action}, {"todo", json::to_value(view)}});
}

PoolEvent zir_assigned_event(std::string_view pool_id, std::string_view zir_id,
                             std::string_view todo_id) {
  // In legacy form an assignment is reported as a Zir status change to "assigned".
  return make_event(
      "zir_assigned", Ordered{{"pool_id", pool_id}, {"zir_id", zir_id}, {"todo_id", todo_id}},
      "zir_status_changed",
      {{"id", zir_id}, {"pool_id", pool_id}, {"status", "assigned"}, {"todo_id", todo_id}});
}

PoolEvent zir_status_event(std::string_view pool_id, std::string_view zir_id,
                           std::string_view status) {
  return make_event(
      "zir_status_changed", Ordered{{"pool_id", pool_id}, {"zir_id", zir_id}, {"status", status}},
      "zir_status_changed", {{"id", zir_id}, {"pool_id", pool_id}, {"status", status}});
}

PoolEvent zir_stale_recovered_event(std::string_view pool_id, std::string_view zir_id,
                                    uint32_t recovered_todo_count) {
  // In legacy form a recovery is reported as a status change to "idle" with stale_recovered set to
  // true.
  return make_event(
      "zir_stale_recovered",
      Ordered{
          {"pool_id", pool_id}, {"zir_id", zir_id}, {"recovered_todo_count", recovered_todo_count}},
      "zir_status_changed",
      {{"id", zir_id},
       {"pool_id", pool_id},
       {"status", "idle"},
       {"recovered_todo_count", recovered_todo_count},
       {"stale_recovered", true}});
}

PoolEvent coordinator_idle_event(std::string_view pool_id) {
  return make_event("coordinator_idle", Ordered{{"pool_id", pool_id}}, "pool_coordinator_idle",
                    {{"pool_id", pool_id}});
}

// emit_pool_event sends whatever this list holds, in order.
std::vector<std::pair<std::string, nlohmann::json>> legacy_pool_events(const PoolEvent& event) {
  return {{event.legacy_name, event.legacy_payload}};
}

// The typed text, already serialized, goes out first; each legacy pair follows it.
void emit_pool_event(EventSink& sink, const PoolEvent& event) {
  (void)sink.emit_text(kPoolEventName, event.payload_text);
  for (const auto& [name, payload] : legacy_pool_events(event)) send(sink, name, payload);
}

void emit_message_appended(EventSink& sink, const store::PoolMessage& message) {
  emit_pool_event(sink, message_appended_event(message));
}

void emit_todo_changed(EventSink& sink, std::string_view action, const store::ZirTodo& todo) {
  emit_pool_event(sink, todo_changed_event(action, todo));
}

void broadcast_todo_changed(EventSink& sink, std::string_view action, const store::ZirTodo& todo) {
  const nlohmann::json payload = {{"kind", "todo_changed"},
                                  {"pool_id", pool_of(todo)},
                                  {"action", action},
                                  {"todo", json::to_value(todo)}};
  send(sink, "zir_todo_updated", payload);
  send(sink, kPoolEventName, payload);
}

void broadcast_zir_status(EventSink& sink, const std::optional<std::string>& pool_id,
                          std::string_view zir_id, std::string_view status) {
  // An absent pool id is sent as an empty string, and the Zir id appears both as zir_id and as id.
  const nlohmann::json payload = {{"kind", "zir_status_changed"},
                                  {"pool_id", pool_id.value_or("")},
                                  {"zir_id", zir_id},
                                  {"id", zir_id},
                                  {"status", status}};
  send(sink, "zir_status_changed", payload);
  send(sink, kPoolEventName, payload);
}

void broadcast_result_message(EventSink& sink, const store::PoolMessage& message) {
  // The message is serialized from the store record rather than PoolMessageView, and that one
  // value is reused for both sends.
  const nlohmann::json value = json::to_value(message);
  send(sink, "pool_message_" + message.pool_session_id, value);
  send(sink, kPoolEventName,
       {{"kind", "message_appended"}, {"pool_id", message.pool_session_id}, {"message", value}});
}

}  // namespace vv::pool
