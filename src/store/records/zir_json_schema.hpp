// The Zir's JSON keys, declared once: for the Zir's own JSON form (pool_row_json.hpp) and for
// records that are a Zir with more members (json::extend_schema). Brings in the whole JSON
// record machinery: include it from .cpp files only.
#pragma once

#include "store/pool_records.hpp"
#include "util/json/record.hpp"

namespace vv::store {

inline constexpr auto kZirJsonSchema = json::record_schema<Zir>(
    "Zir", json::field("id", &Zir::id), json::field("name", &Zir::name),
    json::field("role", &Zir::role), json::field("icon", &Zir::icon),
    json::field("color", &Zir::color), json::field("system_prompt", &Zir::system_prompt),
    json::field("description", &Zir::description), json::field("status", &Zir::status),
    json::field("created_at", &Zir::created_at), json::field("updated_at", &Zir::updated_at),
    json::field("llm_provider_id", &Zir::llm_provider_id),
    json::field("max_iterations", &Zir::max_iterations),
    json::field("task_timeout_secs", &Zir::task_timeout_secs));

}  // namespace vv::store
