// One synchronisation run with the relay for this desktop, and the loop that repeats it.
//
// A run, in order: lists the relay's sessions page by page (each becomes a local session with
// source 'mobile'), imports each session's new messages with their relay sequence numbers and
// uploads its local messages not yet on the relay (at most 100 per session and run); then
// removes the local shared sessions the relay no longer lists (and forgets their import
// cursors), keeps open desktop turns alive or closes the answered ones, claims a task, and
// emits "mobile_bridge_updated" when it changed anything.
//
// Safety rules: removal happens only after every page was listed successfully and completely;
// a listing that goes in circles (a place asked for again, or a full page of nothing new) is
// logged as an error and stopped, and counts as incomplete. A vanished session gets its local
// messages not on the relay uploaded first, one batch a run like every session, and is kept
// while any shareable one is unconfirmed, unless the relay answers its upload with 404 or 410
// (the session is gone there: it is removed, with an error in the log). A permanent refusal
// of an upload (a 4xx status but 408, 425 and 429) ends that session's uploads for the run
// with an error in the log; other failed uploads are skipped. Runs never overlap: a run that
// finds another one going fails at once with "A phone sync is already running"
// (kSyncRunning). Each page of imported messages is written in one transaction, so a run
// stopped between two waits leaves no half-imported message. The identity captured at the start is
// checked before every item; a change ends the run with "Desktop device changed". The database lock
// is held for one statement group at a time, never across a relay request.
//
// Per-session import cursors (the relay sequence after which the next import asks) are
// process-wide, behind their own mutex, held for one lookup or update.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"
#include "state/app_state.hpp"

namespace vv::mobile_bridge {

// A run or loop stops at its next step once this is set.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Relay pages of fewer items than this are the last.
inline constexpr std::size_t kRelayPageSize = 100;
// Local messages uploaded per session and run.
inline constexpr std::int64_t kUploadBatch = 100;

// {"addedSessions", "claimedTasks", "importedMessages", "removedSessions",
// "uploadedMessages"}.
[[nodiscard]] async::Task<std::expected<nlohmann::json, MobileBridgeError>> run_mobile_sync(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string desktop_device_id, StopFlag stop = nullptr);

// Body of `mobile_bridge_sync`.
[[nodiscard]] async::Task<std::expected<nlohmann::json, MobileBridgeError>> mobile_bridge_sync(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string desktop_device_id);

// Runs forever, 3 seconds (of the account's clock) after the end of each run, until `stop`.
[[nodiscard]] async::Task<void> mobile_sync_loop(std::shared_ptr<account::AccountState> account,
                                                 std::shared_ptr<state::AppState> state,
                                                 std::string desktop_device_id, StopFlag stop);

// Forgets every import cursor (identity change, sign-out).
void clear_session_cursors();

// Whether a run is going in this process right now.
bool mobile_sync_in_progress();

}  // namespace vv::mobile_bridge
