// The session activity log: per recently active session, what the agent did there (its audit
// lines, plan snapshots, artifacts and skill revisions).
//
// Reads only, under one hold of the main database lock so that the answer shows one state.
// Internal sessions (heartbeat patrols, the nightly memory consolidation) are left out so the
// log shows the user's own work. A failure of the session pick or of a session row read fails
// the whole answer; a failure of one of a session's four lists reads as an empty list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "state/app_state.hpp"
#include "store/audit_records.hpp"
#include "store/records/skill_records.hpp"
#include "store/session_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::chat {

struct SessionActivity {
  std::string session_id;
  std::string session_title;       // the id when the row or a non-blank title is missing
  std::string session_updated_at;  // stored form (+00:00); empty without a row
  std::vector<store::AuditEntry> audits;
  std::vector<store::PlanSnapshot> plan_snapshots;
  std::vector<store::SessionArtifact> artifacts;
  std::vector<store::SkillRevision> skill_revisions;
};
VV_JSON_RECORD(SessionActivity);

// Whether a session is one the system runs for itself; `session` is its row, if any.
bool is_hidden_activity_session(std::string_view session_id,
                                const std::optional<store::ChatSession>& session);

// The sessions with the latest activity (default 30, kept within 1..100, internal ones
// counted before they are left out), latest first; sessions whose four lists are all empty
// are dropped.
[[nodiscard]] async::Task<ChatResult<std::vector<SessionActivity>>> get_session_activity_log(
    std::shared_ptr<state::AppState> state, std::optional<int64_t> limit_sessions);

}  // namespace vv::chat
