// JSON forms of the chat-side rows (sessions, messages, turn execution events, artifacts,
// audit lines, plan snapshots, scheduled tasks) as
// command replies and the artifact event carry them: keys in column order, date-times in UTC
// with Z, absent values as null; only a session leaves out its absent workspace, pin,
// archive, pool and policy keys.
//
// Writers append to a writer in progress and never fail. Any thread.
#pragma once

#include <vector>

#include "store/audit_records.hpp"
#include "store/memory_records.hpp"
#include "store/session_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::store {

VV_JSON_RECORD(ChatSession);
VV_JSON_RECORD(ChatMessage);
// `payload` is written as the JSON value itself (null when the stored text was not JSON).
VV_JSON_RECORD(TurnExecutionEvent);
VV_JSON_RECORD(SessionArtifact);
VV_JSON_RECORD(AuditEntry);
// `items_json` stays the stored text, not parsed.
VV_JSON_RECORD(PlanSnapshot);
VV_JSON_RECORD(ScheduledTask);

}  // namespace vv::store
