/*
 * Collects the activity of the most recently active sessions: their audit rows, plan snapshots,
 * artifacts and skill revisions, gathered into SessionActivity records that the schema above turns
 * into JSON. One database connection stays locked for the whole read, so every listing comes from
 * the same state. Heartbeat patrol sessions and the scheduled memory-consolidation sessions are
 * skipped. Sessions whose four lists are all empty are skipped too, so fewer entries than the
 * limit may come back.
 */
#include "chat/activity_log.hpp"

#include <algorithm>
#include <array>

#include "skills/skill_rows.hpp"
#include "store/audit_store.hpp"
#include "store/records/chat_row_json.hpp"
#include "store/session_store.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::chat {

VV_JSON_SCHEMA(SessionActivity, "SessionActivity",
               json::field("session_id", &SessionActivity::session_id),
               json::field("session_title", &SessionActivity::session_title),
               json::field("session_updated_at", &SessionActivity::session_updated_at),
               json::field("audits", &SessionActivity::audits),
               json::field("plan_snapshots", &SessionActivity::plan_snapshots),
               json::field("artifacts", &SessionActivity::artifacts),
               json::field("skill_revisions", &SessionActivity::skill_revisions))

namespace {

// The session count defaults to 30 and is clamped to the range 1 to 100. The other four constants
// cap each list per session.
constexpr int64_t kDefaultSessions = 30;
constexpr int64_t kMaxSessions = 100;
constexpr int64_t kAuditRows = 200;
constexpr int64_t kPlanSnapshots = 50;
constexpr int64_t kArtifacts = 50;
constexpr int64_t kSkillRevisions = 30;

// Sources and ids of the heartbeat patrols (exact, case-sensitive).
constexpr std::array<std::string_view, 7> kHiddenSources = {"heartbeat",
                                                            "heartbeat_pool",
                                                            "nerivo_internal",
                                                            "codex_heartbeat_pool",
                                                            "nerivo_heartbeat_pool",
                                                            "codex_heartbeat_global",
                                                            "nerivo_heartbeat_global"};
constexpr std::array<std::string_view, 3> kHiddenIds = {"tormalind_heartbeat_global",
                                                        "nerivo_heartbeat_global", "heartbeat"};
// The title the scheduled-task runner gives the nightly memory consolidation's sessions.
constexpr std::string_view kConsolidationSessionTitle = "[定时] Memory Consolidation";

template <class Range>
bool contains(const Range& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// A list read that may fail: its failure shows as an empty list.
template <class T>
std::vector<T> or_empty(store::StoreResult<std::vector<T>> read) {
  return read ? std::move(*read) : std::vector<T>{};
}

}  // namespace

bool is_hidden_activity_session(std::string_view session_id,
                                const std::optional<store::ChatSession>& session) {
  // Ids are checked first, so a listed id is hidden even when it has no session row.
  if (contains(kHiddenIds, session_id)) return true;
  if (!session) return false;
  if (contains(kHiddenSources, session->source)) return true;
  // Both the source and the exact title must match, so other scheduled-task sessions stay visible.
  return session->source == "scheduled_task" && session->title == kConsolidationSessionTitle;
}

async::Task<ChatResult<std::vector<SessionActivity>>> get_session_activity_log(
    std::shared_ptr<state::AppState> state, std::optional<int64_t> limit_sessions) {
  // For example, a limit of 0 becomes 1, a limit of 500 becomes 100, and no limit gives 30.
  const int64_t limit =
      std::clamp<int64_t>(limit_sessions.value_or(kDefaultSessions), 1, kMaxSessions);
  std::vector<SessionActivity> entries;
  // The guard is held across the whole loop, and every store call below uses this same connection.
  auto conn = co_await state->db->lock();
  auto ids = store::db_recent_activity_session_ids(*conn, limit);
  // A failed id query or session lookup ends the call with that error. The four list reads below
  // instead turn a failure into an empty list.
  if (!ids) co_return std::unexpected(ChatError(ids.error()));
  for (auto& id : *ids) {
    auto session = store::db_get_session(*conn, id);
    if (!session) co_return std::unexpected(ChatError(session.error()));
    if (is_hidden_activity_session(id, *session)) continue;
    SessionActivity entry;
    const auto& row = *session;
    // The title falls back to the id when the row is missing, the title is null, or the title is
    // only white space.
    entry.session_title =
        row && row->title && !utf8::trim_white_space(*row->title).empty() ? *row->title : id;
    // A session without a row gets an empty timestamp.
    entry.session_updated_at = row ? db_time_text(row->updated_at) : std::string();
    entry.audits = or_empty(store::query_audit_log(*conn, id, std::nullopt, kAuditRows, 0));
    entry.plan_snapshots = or_empty(store::db_list_plan_snapshots(*conn, id, kPlanSnapshots));
    entry.artifacts = or_empty(store::db_list_session_artifacts(*conn, id, kArtifacts));
    entry.skill_revisions = or_empty(skills::db_list_skill_revisions(*conn, id, kSkillRevisions));
    // An empty list may also come from a failed read, so a session whose reads all failed is
    // dropped here too.
    if (entry.audits.empty() && entry.plan_snapshots.empty() && entry.artifacts.empty() &&
        entry.skill_revisions.empty()) {
      continue;
    }
    // The id is moved only after the skip checks, because those checks and the list reads above
    // still use it.
    entry.session_id = std::move(id);
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

}  // namespace vv::chat
