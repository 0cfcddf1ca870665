/*
 * Builds the plain-text snapshots a memory consolidation run is given: one over the newest
 * qualifying sessions and one focused on a single session. Each builder first reads sessions, task
 * states and the assistant's memories through the store, then filters them by recency, scope and
 * links, and renders one line per kept row. The line helpers are shared by both builders. Only the
 * two builders take the connection, and session_line reads messages through it for every session
 * it renders.
 */
#include "scheduler/consolidation_snapshot.hpp"

#include <chrono>
#include <vector>

#include "store/audit_store.hpp"
#include "store/memory_store.hpp"
#include "store/records/memory_sync_records.hpp"
#include "store/session_store.hpp"
#include "util/json/record.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::scheduler {
namespace {

using util::join;
using util::replace_all;

// The window of within_thirty_days: 30 × 86,400 = 2,592,000 seconds.
constexpr std::chrono::seconds kRecent{2'592'000};
constexpr int64_t kSessionPage = 200;
// session_line reads this many newest messages and asks the preview for at most kUserMessagesShown
// user texts from them.
constexpr int64_t kMessagesRead = 8;
constexpr std::size_t kUserMessagesShown = 2;
constexpr std::size_t kStepClip = 80;
constexpr std::size_t kMemoryClip = 160;

// Caps per snapshot kind: how many session, spine and memory lines are kept, and how many scalars
// of a rolling summary are shown.
struct Limits {
  std::size_t sessions;
  std::size_t spines;
  std::size_t memories;
  std::size_t summary_clip;
};
// The consolidation snapshot keeps 6/6/8 lines with 180-scalar summaries; the session-focused one
// keeps 1/4/6 with 320-scalar summaries, since it shows a single session in more detail.
constexpr Limits kConsolidation{6, 6, 8, 180};
constexpr Limits kSessionFocused{1, 4, 6, 320};

// White space alone counts as blank, so a summary of "  \n" is treated as absent.
bool blank(std::string_view text) {
  return utf8::trim_white_space(text).empty();
}

template <class T>
std::vector<T> or_empty(store::StoreResult<std::vector<T>> r) {
  return r ? std::move(*r) : std::vector<T>{};
}

std::string lines_or(const std::vector<std::string>& lines, std::string_view fallback) {
  return lines.empty() ? std::string(fallback) : join(lines, "\n");
}

std::string snapshot_text(std::string_view title, std::string_view sessions_heading,
                          const std::string& sessions, std::string_view spines_heading,
                          const std::string& spines, std::string_view memories_heading,
                          const std::string& memories) {
  // Layout: title, then each heading on its own line followed by its lines, with an empty line
  // between blocks and a final line feed.
  std::string text(title);
  text += "\n" + std::string(sessions_heading) + "\n" + sessions;
  text += "\n\n" + std::string(spines_heading) + "\n" + spines;
  text += "\n\n" + std::string(memories_heading) + "\n" + memories + "\n";
  return text;
}

}  // namespace

// Counts Unicode scalars, not bytes, so a multi-byte character is never split: clip("héllo wörld",
// 5) gives "héllo...", while a 5-scalar text comes back unchanged without "...".
std::string clip(std::string_view text, std::size_t n) {
  if (utf8::count_scalars(text) <= n) return std::string(text);
  return std::string(utf8::take_scalars(text, n)) + "...";
}

std::string one_line(std::string_view text) {
  return replace_all(std::string(text), "\n", " ");
}

bool within_thirty_days(UtcTime t, UtcTime now) {
  // A time after `now` gives a negative age and is refused. With t = now − 31 days the age is
  // 2,678,400 s, above 2,592,000, so it is refused too.
  const auto age = now - t;
  return age >= UtcTime::duration::zero() && age <= kRecent;
}

bool recent_non_scheduled_session(const store::ChatSession& session, UtcTime now) {
  return session.source != "scheduled_task" && within_thirty_days(session.updated_at, now);
}

bool memory_linked_to_session(const store::Memory& memory, std::string_view session_id) {
  return (memory.evidence_session_id && *memory.evidence_session_id == session_id) ||
         (memory.source_session_id && *memory.source_session_id == session_id);
}

store::TaskSpine task_spine_from_state(const store::TaskState& state) {
  // State JSON that does not parse yields a default spine, so the row's goal and summary fill in
  // the blank fields.
  auto read = json::from_text<store::TaskSpine>(state.state_json);
  store::TaskSpine spine = read ? std::move(*read) : store::TaskSpine{};
  if (blank(spine.goal)) spine.goal = state.goal;
  // The summary replaces the step only when the summary itself is not blank, so a blank step with
  // no summary stays blank.
  if (blank(spine.current_step) && !blank(state.summary)) spine.current_step = state.summary;
  return spine;
}

std::string session_line(store::Connection& conn, const store::ChatSession& session,
                         std::size_t summary_clip) {
  // The rolling summary is flattened to one line before clipping, so the line count of the
  // snapshot stays one per session.
  const std::string summary = blank(session.rolling_summary)
                                  ? std::string("no rolling summary")
                                  : clip(one_line(session.rolling_summary), summary_clip);
  auto messages = or_empty(store::db_recent_messages(conn, session.id, kMessagesRead));
  const auto recent_user =
      join(store::last_user_message_preview(std::move(messages), kUserMessagesShown), " | ");
  // A session without a title is labelled by its id.
  return "- " + session.title.value_or(session.id) + " [" + session.source +
         "] msgs=" + std::to_string(session.message_count) + " status=" + session.status +
         " summary=" + summary + " recent_user=" + recent_user;
}

std::string spine_line(const store::TaskState& state) {
  const auto spine = task_spine_from_state(state);
  return "- " + state.scope_type + ":" + state.scope_id + " status=" + state.status +
         " goal=" + clip(spine.goal, kStepClip) +
         " current_step=" + clip(spine.current_step, kStepClip) +
         " pending=" + std::to_string(spine.pending.size()) +
         " done=" + std::to_string(spine.done.size());
}

std::string memory_line(const store::Memory& memory, bool with_kind) {
  const std::string label = with_kind ? memory.category + "/" + memory.kind : memory.category;
  return "- [" + label + "] " + clip(one_line(memory.content), kMemoryClip);
}

std::string build_consolidation_snapshot(store::Connection& conn, UtcTime now) {
  // Only the first 200 sessions of the first page are looked at; among them the first 6 recent,
  // non-scheduled ones are kept, in page order.
  const auto page = or_empty(store::db_list_sessions_page(conn, kSessionPage, 0, false));
  std::vector<const store::ChatSession*> selected;
  for (const auto& s : page) {
    // The check comes before the filter, so the loop stops as soon as the sixth session is taken.
    if (selected.size() == kConsolidation.sessions) break;
    if (recent_non_scheduled_session(s, now)) selected.push_back(&s);
  }
  const auto states = or_empty(store::db_list_task_states(conn));
  const auto memories = or_empty(store::db_list_memories_by_owner(conn, store::kAssistantOwnerId));
  // A linear scan over at most 6 pointers; the pointers stay valid because `page` lives until the
  // function returns.
  const auto is_selected = [&](std::string_view id) {
    for (const auto* s : selected) {
      if (s->id == id) return true;
    }
    return false;
  };

  std::vector<std::string> session_lines;
  for (const auto* s : selected) {
    session_lines.push_back(session_line(conn, *s, kConsolidation.summary_clip));
  }
  std::vector<std::string> spine_lines;
  for (const auto& st : states) {
    // Spines must be recent, scoped to one of the selected sessions and either active or
    // completed; states of other scopes are skipped.
    if (spine_lines.size() == kConsolidation.spines) break;
    if (within_thirty_days(st.updated_at, now) && st.scope_type == "session" &&
        is_selected(st.scope_id) && (st.status == "active" || st.status == "completed")) {
      spine_lines.push_back(spine_line(st));
    }
  }
  std::vector<std::string> memory_lines;
  for (const auto& m : memories) {
    if (memory_lines.size() == kConsolidation.memories) break;
    // The break makes a memory linked to several selected sessions appear only once, and each
    // appearance uses up one of the 8 slots.
    for (const auto* s : selected) {
      if (memory_linked_to_session(m, s->id)) {
        memory_lines.push_back(memory_line(m, false));
        break;
      }
    }
  }
  return snapshot_text("## Consolidation Snapshot", "### Recent Sessions",
                       lines_or(session_lines, "- No recent sessions"), "### Task Spine Snapshot",
                       lines_or(spine_lines, "- No recent task spines"),
                       "### Recent Stored Memories",
                       lines_or(memory_lines, "- No memories linked to recent sessions"));
}

std::string build_session_snapshot(store::Connection& conn, std::string_view session_id,
                                   UtcTime now) {
  auto session = store::db_get_session(conn, session_id);
  const auto states = or_empty(store::db_list_task_states(conn));
  const auto memories = or_empty(store::db_list_memories_by_owner(conn, store::kAssistantOwnerId));

  std::string target;
  // The outer check is the read's success and the inner one is the row's presence; an old or
  // scheduled session is reported as not found as well.
  if (session && *session && recent_non_scheduled_session(**session, now)) {
    target = session_line(conn, **session, kSessionFocused.summary_clip);
  } else {
    target = "- session " + std::string(session_id) + " not found";
  }
  std::string spines;
  // An empty list (no rows or a failed read) gets its own text, which differs from the one for
  // "rows exist but none match".
  if (states.empty()) {
    spines = "- No persisted task spines";
  } else {
    std::vector<std::string> lines;
    for (const auto& st : states) {
      if (lines.size() == kSessionFocused.spines) break;
      if (st.scope_type == "session" && st.scope_id == session_id &&
          within_thirty_days(st.updated_at, now)) {
        lines.push_back(spine_line(st));
      }
    }
    spines = join(lines, "\n");
  }
  std::string linked;
  if (memories.empty()) {
    linked = "- No stored memories";
  } else {
    std::vector<std::string> lines;
    for (const auto& m : memories) {
      if (lines.size() == kSessionFocused.memories) break;
      // Memories here also show their kind, e.g. "- [fact/preference] …", unlike the consolidation
      // snapshot.
      if (memory_linked_to_session(m, session_id)) lines.push_back(memory_line(m, true));
    }
    linked = lines_or(lines, "- No memories linked to this session");
  }
  return snapshot_text("## Session-focused Consolidation Snapshot",
                       "### Target Session (" + std::string(session_id) + ")", target,
                       "### Related Task Spines", spines, "### Related Stored Memories", linked);
}

}  // namespace vv::scheduler
