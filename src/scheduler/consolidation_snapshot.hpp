// The plain-text snapshots of recent work that a memory consolidation run puts in front of its
// prompt: the consolidation snapshot of the newest sessions, their task spines and the
// assistant's memories linked to them, and the session-focused snapshot of one session.
//
// Both only read the main database, whose lock the caller holds for the whole build. A read
// that fails counts as empty (or absent) and gives the block's fixed line; building never
// fails. `now` decides what is recent (within the last 30 days, never in the future).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/audit_records.hpp"
#include "store/memory_records.hpp"
#include "store/session_records.hpp"
#include "store/sqlite.hpp"
#include "util/time.hpp"

namespace vv::scheduler {

// The first `n` characters and "..." when the text is longer; otherwise the whole text.
std::string clip(std::string_view text, std::size_t n);
// Every line feed replaced by one blank.
std::string one_line(std::string_view text);

// Whether `t` lies between 30 days before `now` and `now`, both ends included.
bool within_thirty_days(UtcTime t, UtcTime now);
// A session that is not a scheduled task's own and was updated recently.
bool recent_non_scheduled_session(const store::ChatSession& session, UtcTime now);
// The memory names the session as its evidence or as its source.
bool memory_linked_to_session(const store::Memory& memory, std::string_view session_id);
// The row's spine; a blank goal or current step is taken from the row's goal or summary.
store::TaskSpine task_spine_from_state(const store::TaskState& state);

// "- <label> [<source>] msgs=<n> status=<s> summary=<...> recent_user=<...>", the recent user
// messages read from the session's newest 8 messages.
std::string session_line(store::Connection& conn, const store::ChatSession& session,
                         std::size_t summary_clip);
std::string spine_line(const store::TaskState& state);
// "- [<category>] <content>", or with `with_kind` "- [<category>/<kind>] <content>".
std::string memory_line(const store::Memory& memory, bool with_kind);

// "## Consolidation Snapshot": up to 6 recent sessions (not scheduled ones), up to 6 of their
// active or completed spines, up to 8 memories linked to them.
std::string build_consolidation_snapshot(store::Connection& conn, UtcTime now);

// "## Session-focused Consolidation Snapshot" of one session: the session (when it is recent
// and not a scheduled one), up to 4 of its recent spines, up to 6 memories linked to it.
std::string build_session_snapshot(store::Connection& conn, std::string_view session_id,
                                   UtcTime now);

}  // namespace vv::scheduler
