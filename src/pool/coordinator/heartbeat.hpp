// The coordinator's heartbeat across all pools. One pass: starts the waiting todos of active
// pools, builds a heartbeat context for every pool that is not archived from what arrived since
// its watermark, then runs one patrol turn per pool with news for the coordinator (oldest news
// first), or, when no pool needs one, one global coordinator turn in
// "tormalind_heartbeat_global".
//
// Paid turns only on news: a pool gets a turn when it has a context and a line of its inbox
// (what the coordinator is to act on) newer than the newest line its last coordinator turn was
// given (that mark is taken at every turn, failed or not, so a failing pool waits for its next
// news instead of coming first at every pass). A plain note or a status line is no news. The
// global turn runs when the heartbeat prompt differs from that of the last global turn that
// succeeded, or when the recovery pass reports lines other than those the last global turn got
// (a line counts only the todos the pass claimed and started; a todo left queued or owned by no
// Zir is no recovery). The watermarks, the marks, the last global prompt and its recovery lines
// are stored (store/heartbeat_store.hpp), so a restart pays nothing for what was seen or
// reported before it. A failing pool turn is logged and the
// later pools still get theirs; the pass then answers the first error.
//
// The database and watermark locks are held for single steps; each turn holds its session's
// turn lock (pool/coordinator/coordinator_run.hpp), so it never overlaps another turn of that
// session.
#pragma once

#include <expected>
#include <string>

#include "async/task.hpp"
#include "state/app_state.hpp"

namespace vv::coordination {

inline constexpr std::string_view kGlobalHeartbeatSession = "tormalind_heartbeat_global";
inline constexpr std::string_view kGlobalHeartbeatTitle = "Ondrelle后台巡检";
inline constexpr std::string_view kGlobalHeartbeatSource = "codex_heartbeat_global";

// A blank prompt does nothing. The trigger is the runs' channel label.
[[nodiscard]] async::Task<std::expected<void, std::string>> run_global_heartbeat(
    state::AppState state, std::string prompt, std::string trigger);

}  // namespace vv::coordination
