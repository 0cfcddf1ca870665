#include "store/records/zir_json.hpp"

#include "util/json/record.hpp"

namespace vv::store {

// Lists the same keys in the same order as kZirJsonSchema; a key changed in only one of the two
// would give the Zir two different JSON forms.
VV_JSON_SCHEMA(Zir, "Zir", json::field("id", &Zir::id), json::field("name", &Zir::name),
               json::field("role", &Zir::role), json::field("icon", &Zir::icon),
               json::field("color", &Zir::color), json::field("system_prompt", &Zir::system_prompt),
               json::field("description", &Zir::description), json::field("status", &Zir::status),
               json::field("created_at", &Zir::created_at),
               json::field("updated_at", &Zir::updated_at),
               json::field("llm_provider_id", &Zir::llm_provider_id),
               json::field("max_iterations", &Zir::max_iterations),
               json::field("task_timeout_secs", &Zir::task_timeout_secs))

void serialize_zir(json::Writer& w, const Zir& zir) {
  json::Codec<Zir>::encode(w, zir);
}

void pool_event_id_to_value(json::Value& message, int64_t id) {
  // Overwrites any "id" the message already holds.
  message["id"] = id;
}

void zir_todo_claimed_at_to_value(json::Value& todo, const ZirTodo& source) {
  // Converts through json::to_value, so the value follows claimed_at's own JSON form.
  todo["claimed_at"] = json::to_value(source.claimed_at);
}

bool zir_todo_is_open(const ZirTodo& todo) {
  return todo.status == "todo" || todo.status == "in_progress";
}

}  // namespace vv::store
