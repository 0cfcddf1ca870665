/*
 * Runs one synchronisation pass between this desktop's local store and the relay, and the loop
 * that repeats it. run_mobile_sync checks the device id against the current identity and takes the
 * process-wide run claim. It then drives these steps in order: sync_session_pages, which calls
 * sync_session_item and through it import_session and upload_batch for every listed session;
 * remove_vanished_sessions, only after a complete listing; tend_desktop_turns; and claim_tasks. A
 * SyncRun value carries the account, app state, captured identity, stop flag, counters and the ids
 * seen, and the steps check alive() before their items. Import cursors live in a map keyed by
 * session id, so a later run resumes after the last stored sequence.
 */
#include "mobile_bridge/session_sync.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/relay_client.hpp"
#include "mobile_bridge/shared_turns.hpp"
#include "mobile_bridge/task_run.hpp"
#include "platform/clock.hpp"
#include "store/query.hpp"
#include "store/session_store.hpp"
#include "store/shared_message_store.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::mobile_bridge {

namespace {

constexpr auto kLoopPause = std::chrono::seconds(3);

// Last imported relay sequence per session id; a session without an entry asks for messages after
// 0.
struct Cursors {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> by_session;
};
// A function-local static, so the map and its mutex are built on first use and shared by every run
// in the process.
Cursors& cursors() {
  static Cursors c;
  return c;
}
// Answers 0 for a session with no stored cursor, so its first import sends afterSeq=0.
std::uint64_t cursor_of(const std::string& session_id) {
  std::lock_guard lock(cursors().mutex);
  auto it = cursors().by_session.find(session_id);
  return it == cursors().by_session.end() ? 0 : it->second;
}
// Overwrites whatever was stored; import_session calls it once per page, after its store work
// succeeded.
void store_cursor(const std::string& session_id, std::uint64_t seq) {
  std::lock_guard lock(cursors().mutex);
  cursors().by_session[session_id] = seq;
}
// A session listed again after its removal imports its history from the start.
void forget_cursor(const std::string& session_id) {
  std::lock_guard lock(cursors().mutex);
  cursors().by_session.erase(session_id);
}

// At most one run at a time in the process.
std::atomic<bool>& sync_running() {
  // Starts false; exchange(true) lets exactly one claimant see the old false.
  static std::atomic<bool> running{false};
  return running;
}
// Holds the run flag for the life of one run: only the instance that turned it from false to true
// resets it on destruction, so a refused claim never clears the flag of the run that holds it.
class RunClaim {
 public:
  RunClaim() : held_(!sync_running().exchange(true)) {}
  ~RunClaim() {
    if (held_) sync_running().store(false);
  }
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Pointer into `object` for `key`, or null when `object` is not a JSON object or lacks the key;
// the pointer is only good while `object` lives.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Copies the member only when it is a JSON string; a number or null under the key gives nullopt,
// just like absence.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The acknowledged sequence as an out-parameter: g++ 12 takes an optional kept across a
// co_await in this frame for uninitialized.
bool acknowledged_seq(const nlohmann::json& answer, std::uint64_t& out) {
  // Delegates to the relay_client overload; `out` is written only when it answers a sequence.
  auto value = mobile_bridge::acknowledged_seq(answer);
  if (!value) return false;
  out = *value;
  return true;
}

// One parsed relay message; `origin` holds originDeviceId, or an empty string when that member is
// not a text.
struct RelayMessage {
  std::string id, role, content, origin;
  std::uint64_t seq = 0;
};

// An acceptable relay message item: text id (a bridge identifier), role "user" or
// "assistant", text content, non-negative seq; the origin is empty when not a text.
bool read_relay_message(const nlohmann::json& item, RelayMessage& out) {
  auto id = text_member(item, "id");
  auto role = text_member(item, "role");
  auto content = text_member(item, "content");
  const nlohmann::json* seq_value = member(item, "seq");
  auto seq = seq_value ? relay_sequence(*seq_value) : std::nullopt;
  // Any missing or mistyped required member rejects the item; import_session then skips it without
  // moving its cursor.
  if (!id || !role || !content || !seq) return false;
  // Message ids go through the same identifier check that session and task ids go through
  // elsewhere in this file.
  if (!validate_bridge_identifier(*id)) return false;
  if (*role != "user" && *role != "assistant") return false;
  out = RelayMessage{std::move(*id), std::move(*role), std::move(*content),
                     text_member(item, "originDeviceId").value_or(""), *seq};
  return true;
}

// Tallies of one run, answered as the run's JSON result; any() decides whether the update event is
// emitted.
struct Counters {
  std::uint64_t added_sessions = 0;
  std::uint64_t imported_messages = 0;
  std::uint64_t uploaded_messages = 0;
  std::uint64_t claimed_tasks = 0;
  std::uint64_t removed_sessions = 0;

  bool any() const {
    return added_sessions + imported_messages + uploaded_messages + claimed_tasks +
               removed_sessions >
           0;
  }
  nlohmann::json to_json() const {
    return nlohmann::json{{"addedSessions", added_sessions},
                          {"claimedTasks", claimed_tasks},
                          {"importedMessages", imported_messages},
                          {"removedSessions", removed_sessions},
                          {"uploadedMessages", uploaded_messages}};
  }
};

// State of one run, passed by reference to every step; run_mobile_sync keeps the account and app
// state alive through its shared pointers for the whole run, and `seen` gathers every valid
// session id listed, for remove_vanished_sessions.
struct SyncRun {
  account::AccountState& account;
  state::AppState& state;
  std::string desktop_id;
  DeviceIdentity captured;
  StopFlag stop;
  Counters counters;
  std::unordered_set<std::string> seen;

  // The identity test: the run goes on only for the identity it started with.
  bool alive() const {
    // A null stop flag, the default of a one-off run, never stops the run; only a set flag or a
    // changed identity does.
    if (stop && stop->load()) return false;
    return device_identity_unchanged(captured);
  }
};

// Error with code kDeviceChanged, answered by every step once alive() turns false.
MobileBridgeError device_changed() {
  return MobileBridgeError(MobileBridgeErrorCode::kDeviceChanged, "Desktop device changed");
}

using Step = std::expected<void, MobileBridgeError>;

// Imports the session's relay messages after its cursor, one page and one transaction at a
// time.
async::Task<Step> import_session(SyncRun& run, const std::string& session_id) {
  // The cursor moves to each accepted item's seq, so items skipped as invalid never move it.
  std::uint64_t cursor = cursor_of(session_id);
  for (;;) {
    // afterSeq carries the decimal cursor, encoded like any other query value: cursor 250 gives
    // "?afterSeq=250".
    auto page = co_await mobile_relay_request(run.account, "GET",
                                              session_path(session_id) + "/messages?afterSeq=" +
                                                  encode_path_segment(std::to_string(cursor)),
                                              std::nullopt);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const nlohmann::json* items = member(*page, "messages");
    if (items == nullptr || !items->is_array()) {
      co_return std::unexpected(MobileBridgeError("Invalid message page"));
    }
    // Kept to notice a page that did not move the cursor forward, which ends the loop.
    const std::uint64_t page_start = cursor;
    // A failure found inside the transaction lambda is parked here while the lambda itself returns
    // success, so with_transaction sees no store error; the failure is answered only after the
    // lock is released.
    std::optional<MobileBridgeError> failure;
    {
      // Taken only after the relay request has finished and released at the end of this block, so
      // the lock is never held across the network call.
      auto conn = co_await run.state.db->lock();
      auto written = store::with_transaction(*conn, [&]() -> store::StoreResult<void> {
        auto writer = store::SharedMessageWriter::prepare(*conn);
        if (!writer) return std::unexpected(std::move(writer.error()));
        for (const nlohmann::json& item : *items) {
          // Checked for each item inside the transaction; a change stops writing the rest of this
          // page.
          if (!run.alive()) {
            failure = device_changed();
            return {};
          }
          RelayMessage message;
          if (!read_relay_message(item, message)) continue;
          auto imported = import_shared_message_with(*writer, session_id, message.id, message.role,
                                                     message.content, message.seq, message.origin);
          if (!imported) {
            failure = std::move(imported.error());
            return {};
          }
          // Counted only when the import reports true.
          if (*imported) ++run.counters.imported_messages;
          cursor = message.seq;
        }
        return {};
      });
      if (!written) co_return std::unexpected(MobileBridgeError(written.error()));
    }
    // Answered before store_cursor, so the cursor stays at its old value and the next run asks for
    // this page again.
    if (failure) co_return std::unexpected(std::move(*failure));
    store_cursor(session_id, cursor);
    // A relay that hands back what came before cannot lead anywhere new.
    if (items->size() < kRelayPageSize || cursor <= page_start) co_return Step{};
  }
}

// Counts Unicode scalars after making the content valid UTF-8; a longer message is never uploaded
// and does not keep a vanished session from removal.
bool shareable(const store::UnsentMessage& message) {
  return utf8::count_scalars(utf8::to_valid(message.content)) <= kSharedMessageMaxChars;
}

// A refusal that asking again will not change: a 4xx status other than a time-out (408), "too
// early" (425) and "too many requests" (429). Server errors and failed requests pass.
bool permanent_refusal(const MobileBridgeError& e) {
  // Transport and JSON failures carry other codes, so upload_batch skips them and the message is
  // offered again in a later run.
  if (e.code() != MobileBridgeErrorCode::kRelayStatus) return false;
  const int status = e.http_status();
  // For example, 403 and 404 are permanent, while 429 and 503 are not.
  return status >= 400 && status < 500 && status != 408 && status != 425 && status != 429;
}

// The relay's word that the session itself is not there.
bool session_gone(int refusal) {
  // Applied to the status upload_batch answers, where 0 means the batch met no permanent refusal.
  return refusal == 404 || refusal == 410;
}

// Uploads one batch of the session's local messages not yet on the relay, the oldest first: a
// long backlog drains over several runs. Answers the status of the permanent refusal that
// ended the batch early (logged here), 0 when none did.
async::Task<std::expected<int, MobileBridgeError>> upload_batch(SyncRun& run,
                                                                const std::string& session_id) {
  std::vector<store::UnsentMessage> unsent;
  {
    auto conn = co_await run.state.db->lock();
    // Reads at most kUploadBatch unsent messages after rowid 0 under the lock, then releases it
    // before any request is made.
    auto read = store::db_unsent_shared_messages(*conn, session_id, kUploadBatch, 0);
    if (!read) co_return std::unexpected(MobileBridgeError(read.error()));
    unsent = std::move(*read);
  }
  for (const auto& message : unsent) {
    if (!run.alive()) co_return std::unexpected(device_changed());
    // An over-long message is skipped without a request and stays unsent.
    if (!shareable(message)) continue;
    std::optional<nlohmann::json> body =
        nlohmann::json{{"content", message.content}, {"id", message.id}, {"role", message.role}};
    auto answer = co_await mobile_relay_request(
        run.account, "POST", session_path(session_id) + "/messages", std::move(body));
    if (!answer && permanent_refusal(answer.error())) {
      // The rest of the batch would meet the same answer.
      const int status = answer.error().http_status();
      log::error(kMobileLogTarget,
                 "The relay refuses the messages of a shared session; its uploads stop for this "
                 "run: " +
                     answer.error().text(),
                 {{"session_id", session_id}, {"status", std::to_string(status)}});
      // The status goes back so remove_vanished_sessions can tell a session gone from the relay
      // (404, 410) from other refusals.
      co_return status;
    }
    std::uint64_t number = 0;
    // A failed request that is not a permanent refusal, or an answer without a valid message.seq,
    // skips the message: nothing is recorded locally for it.
    if (!answer || !acknowledged_seq(*answer, number)) continue;
    // Records the upload under the relay's sequence, with this desktop's id as origin; the lock
    // lasts only to the end of this iteration, so it is released before the next request.
    auto conn = co_await run.state.db->lock();
    auto imported = import_shared_message(*conn, session_id, message.id, message.role,
                                          message.content, number, run.desktop_id);
    if (!imported) co_return std::unexpected(std::move(imported.error()));
    ++run.counters.uploaded_messages;
  }
  co_return 0;
}

// One relay session item: the local row, then its messages both ways.
async::Task<Step> sync_session_item(SyncRun& run, const nlohmann::json& item) {
  auto id = text_member(item, "id");
  auto title = text_member(item, "title");
  // Items without a text id and title, or with an invalid id, are skipped without error and never
  // enter `seen`, so a local session with that id can still be removed.
  if (!id || !title || !validate_bridge_identifier(*id)) co_return Step{};
  run.seen.insert(*id);
  {
    auto conn = co_await run.state.db->lock();
    auto existing = store::db_get_session(*conn, *id);
    if (!existing) co_return std::unexpected(MobileBridgeError(existing.error()));
    // Counted as added when no row existed before db_ensure_session.
    if (!*existing) ++run.counters.added_sessions;
    auto ensured = store::db_ensure_session(*conn, *id, *title, "mobile");
    if (!ensured) co_return std::unexpected(MobileBridgeError(ensured.error()));
    // Renames the row when its stored title is absent or differs from the relay's.
    if (!ensured->title || *ensured->title != *title) {
      auto renamed = store::update_session_title(*conn, *id, *title);
      if (!renamed) co_return std::unexpected(MobileBridgeError(renamed.error()));
    }
  }
  // Import comes before upload, so the relay's messages are stored locally before local ones are
  // sent.
  auto imported = co_await import_session(run, *id);
  if (!imported) co_return imported;
  auto uploaded = co_await upload_batch(run, *id);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  co_return Step{};
}

// Every session page. Answers whether the listing was complete: the last page was short, not
// cut off by a full page without a way to ask for the next one.
async::Task<std::expected<bool, MobileBridgeError>> sync_session_pages(SyncRun& run) {
  std::string path = "/sessions?desktopDeviceId=" + encode_path_segment(run.desktop_id);
  // A relay that answers the same place again, or a page of nothing new, would be asked for
  // ever: every id listed and every place asked for in this run.
  std::unordered_set<std::string> listed;
  // Pairs of (cursor, last id) already asked for in this run; asking for the same pair twice means
  // the relay is going in circles.
  std::set<std::pair<std::string, std::string>> asked;
  for (;;) {
    auto page = co_await mobile_relay_request(run.account, "GET", path, std::nullopt);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!run.alive()) co_return std::unexpected(device_changed());
    const nlohmann::json* items = member(*page, "sessions");
    if (items == nullptr || !items->is_array()) {
      co_return std::unexpected(MobileBridgeError("Invalid session page"));
    }
    bool new_ids = false;
    for (const nlohmann::json& item : *items) {
      if (!run.alive()) co_return std::unexpected(device_changed());
      // new_ids turns true once any id on this page was not listed before in this run, and the ||
      // keeps it true.
      if (auto id = text_member(item, "id"))
        new_ids = listed.insert(std::move(*id)).second || new_ids;
      // Each session is synced in full (row, import, upload) before the next item is read.
      auto synced = co_await sync_session_item(run, item);
      if (!synced) co_return std::unexpected(std::move(synced.error()));
    }
    // With kRelayPageSize 100, a page of 99 items is the last one, while a page of 100 needs a
    // cursor to go on.
    bool complete = items->size() < kRelayPageSize;
    std::optional<std::string> cursor, last_id;
    if (!complete) {
      cursor = text_member(items->back(), "cursor");
      last_id = text_member(items->back(), "id");
    }
    // A full page whose last item lacks a text cursor or id cannot be continued, so the listing
    // answers false and removal is skipped.
    if (complete || !cursor || !last_id) {
      // Checked again because the item syncs awaited in between; no result is answered for a
      // changed identity.
      if (!run.alive()) co_return std::unexpected(device_changed());
      co_return complete;
    }
    if (!new_ids || !asked.emplace(*cursor, *last_id).second) {
      log::error(kMobileLogTarget,
                 "The relay's session listing goes in circles; paging stopped, nothing removed",
                 {{"cursor", *cursor}});
      if (!run.alive()) co_return std::unexpected(device_changed());
      co_return false;
    }
    // The next page is asked for before the last item's cursor and id, both encoded.
    path = "/sessions?desktopDeviceId=" + encode_path_segment(run.desktop_id) +
           "&before=" + encode_path_segment(*cursor) + "&beforeId=" + encode_path_segment(*last_id);
  }
}

// Removes the local mobile sessions this complete listing did not name, after one upload batch for
// each.
async::Task<Step> remove_vanished_sessions(SyncRun& run) {
  std::vector<std::string> local;
  {
    auto conn = co_await run.state.db->lock();
    // Read once at the start; a session created later in the run is not considered.
    auto ids = store::db_mobile_session_ids(*conn);
    if (!ids) co_return std::unexpected(MobileBridgeError(ids.error()));
    local = std::move(*ids);
  }
  for (const auto& id : local) {
    if (run.seen.contains(id)) continue;
    if (!run.alive()) co_return std::unexpected(device_changed());
    // What is written here goes to the relay before the session goes, a batch a run.
    auto uploaded = co_await upload_batch(run, id);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    // True only for 404 or 410; a batch that answered 0 leaves the session counted as still on the
    // relay.
    const bool gone = session_gone(*uploaded);
    // Removed only when every shareable message is confirmed on the relay, checked under the
    // lock that deletes, so a message written meanwhile keeps the session too; or when the
    // relay says the session is gone, as nothing can reach it any more.
    auto conn = co_await run.state.db->lock();
    std::size_t unsent = 0;
    // Pages through the unsent messages by rowid; a session still on the relay stops at the first
    // page with a shareable one, since one is enough to keep it, while a gone one counts them all
    // for the log.
    for (std::int64_t after = 0;;) {
      auto page = store::db_unsent_shared_messages(*conn, id, kUploadBatch, after);
      if (!page) co_return std::unexpected(MobileBridgeError(page.error()));
      if (page->empty()) break;
      unsent += static_cast<std::size_t>(std::ranges::count_if(*page, shareable));
      if (unsent > 0 && !gone) break;
      // The next page starts after the last rowid of this one.
      after = page->back().rowid;
    }
    if (unsent > 0 && !gone) {
      log::info(kMobileLogTarget, "Keeping a shared session with messages not yet on the relay");
      continue;
    }
    // Reached with unsent above 0 only when the relay said the session is gone.
    if (unsent > 0) {
      log::error(kMobileLogTarget,
                 "A shared session gone from the relay is removed with messages the relay never "
                 "took",
                 {{"session_id", id}, {"messages", std::to_string(unsent)}});
    }
    // A failed delete ends the run and leaves the cursor in place.
    auto deleted = store::db_delete_chat_session(*conn, id);
    if (!deleted) co_return std::unexpected(MobileBridgeError(deleted.error()));
    forget_cursor(id);
    ++run.counters.removed_sessions;
  }
  co_return Step{};
}

// Keeps desktop turns still pending in the local store alive on the relay, or completes those
// already answered locally.
async::Task<Step> tend_desktop_turns(SyncRun& run) {
  std::vector<store::MobileDesktopTurn> pending;
  {
    auto conn = co_await run.state.db->lock();
    auto rows = store::db_pending_mobile_desktop_turns(*conn);
    if (!rows) co_return std::unexpected(MobileBridgeError(rows.error()));
    pending = std::move(*rows);
  }
  for (const auto& turn : pending) {
    if (!run.alive()) co_return std::unexpected(device_changed());
    auto active = co_await mobile_relay_request(
        run.account, "GET", session_path(turn.session_id) + "/turns/active", std::nullopt);
    // A failed lookup skips the turn for this run.
    if (!active) continue;
    const nlohmann::json* relay_turn = member(*active, "turn");
    auto active_id = relay_turn ? text_member(*relay_turn, "id") : std::nullopt;
    // Acts only when the relay's active turn for the session is this very turn; otherwise the
    // local row stays as it is.
    if (!active_id || *active_id != turn.turn_id) continue;
    bool answered = false;
    {
      auto conn = co_await run.state.db->lock();
      auto read =
          store::db_desktop_turn_answered(*conn, turn.session_id, turn.initiating_message_id);
      if (!read) co_return std::unexpected(MobileBridgeError(read.error()));
      answered = *read;
    }
    const std::string turn_path =
        session_path(turn.session_id) + "/turns/" + encode_path_segment(turn.turn_id);
    // Not answered yet: a heartbeat with an empty object body; its answer is ignored.
    if (!answered) {
      std::optional<nlohmann::json> body = nlohmann::json::object();
      (void)co_await mobile_relay_request(run.account, "POST", turn_path + "/heartbeat",
                                          std::move(body));
      continue;
    }
    std::optional<nlohmann::json> body = nlohmann::json{{"status", "completed"}};
    auto closed = co_await mobile_relay_request(run.account, "POST", turn_path + "/complete",
                                                std::move(body));
    // The local row is marked complete only after the relay accepted the completion, so a refused
    // completion is tried again in a later run.
    if (!closed) continue;
    auto conn = co_await run.state.db->lock();
    auto marked = store::db_complete_mobile_desktop_turn(*conn, turn.turn_id);
    if (!marked) co_return std::unexpected(MobileBridgeError(marked.error()));
  }
  co_return Step{};
}

// Claims at most one actionable task while no phone task runs, and starts its run.
async::Task<Step> claim_tasks(SyncRun& run, std::shared_ptr<account::AccountState> account,
                              std::shared_ptr<state::AppState> state) {
  // Lists this desktop's actionable tasks; a failure here fails the run, unlike a failed claim.
  auto listed = co_await mobile_relay_request(
      run.account, "GET",
      "/tasks?desktopDeviceId=" + encode_path_segment(run.desktop_id) + "&actionable=1",
      std::nullopt);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const nlohmann::json* items = member(*listed, "tasks");
  // A malformed list is not an error: nothing is claimed.
  if (items == nullptr || !items->is_array()) co_return Step{};
  for (const nlohmann::json& item : *items) {
    auto status = text_member(item, "status");
    // Only tasks with status queued or claimed are tried.
    if (!status || (*status != "queued" && *status != "claimed")) continue;
    if (!run.alive()) co_return std::unexpected(device_changed());
    // Dropped on every path below but the start, which gives the slot back.
    TaskSlot::Permit permit = mobile_task_slot().try_take();
    // No free slot: a phone task is already running, so the listing is left.
    if (!permit) break;
    auto id = text_member(item, "id");
    // Checked after the permit is taken; an invalid id drops the permit, and the next item takes
    // it again.
    if (!id || !validate_bridge_identifier(*id)) continue;
    std::optional<nlohmann::json> body = nlohmann::json{{"desktopDeviceId", run.desktop_id}};
    auto claim = co_await mobile_relay_request(
        run.account, "POST", "/tasks/" + encode_path_segment(*id) + "/claim", std::move(body));
    // A refused claim drops the permit and moves on to the next item.
    if (!claim) continue;
    auto lease = text_member(*claim, "leaseToken");
    const nlohmann::json* task = member(*claim, "task");
    auto session = task ? text_member(*task, "sessionId") : std::nullopt;
    auto prompt = task ? text_member(*task, "prompt") : std::nullopt;
    if (!lease || !session || !prompt || !validate_bridge_identifier(*session)) continue;
    // The permit moves into the started task, which holds the slot while it runs.
    start_claimed_task(ClaimedTask{account, state, std::move(*id), std::move(*lease),
                                   std::move(*prompt), std::move(permit)});
    ++run.counters.claimed_tasks;
  }
  co_return Step{};
}

}  // namespace

// Reads the same flag RunClaim sets; the answer can already be stale when the caller uses it.
bool mobile_sync_in_progress() {
  return sync_running().load();
}

// Takes the cursor mutex, so a concurrent store_cursor lands either before or after the clear.
void clear_session_cursors() {
  std::lock_guard lock(cursors().mutex);
  cursors().by_session.clear();
}

async::Task<std::expected<nlohmann::json, MobileBridgeError>> run_mobile_sync(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string desktop_device_id, StopFlag stop) {
  // The id is checked before it goes into query strings, then compared with the current identity,
  // so a stale id fails with kDeviceChanged.
  if (auto valid = validate_bridge_identifier(desktop_device_id); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto identity = current_device_identity();
  if (!identity || identity->device_id != desktop_device_id) {
    co_return std::unexpected(device_changed());
  }
  // Claimed after the cheap checks and released when the coroutine frame ends, on every co_return
  // path.
  RunClaim claim;
  if (!claim.held()) {
    co_return std::unexpected(
        MobileBridgeError(MobileBridgeErrorCode::kSyncRunning, "A phone sync is already running"));
  }

  // The identity is copied into `captured`, and alive() compares the current identity with this
  // copy.
  SyncRun run{*account, *state, desktop_device_id, *identity, std::move(stop), {}, {}};
  auto listed = co_await sync_session_pages(run);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // Removal runs only after a complete listing, since an incomplete one would make the unlisted
  // sessions look vanished.
  if (*listed) {
    auto removed = co_await remove_vanished_sessions(run);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }
  // Each step runs only if the ones before it succeeded; a failure answers the error, drops the
  // counters gathered so far and emits no event.
  auto turns = co_await tend_desktop_turns(run);
  if (!turns) co_return std::unexpected(std::move(turns.error()));
  auto claimed = co_await claim_tasks(run, account, state);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));

  // Emitted only when a counter moved and an app handle exists; the emit result is ignored.
  if (run.counters.any() && state->app_handle != nullptr) {
    (void)state->app_handle->events().emit("mobile_bridge_updated", nullptr);
  }
  co_return run.counters.to_json();
}

async::Task<std::expected<nlohmann::json, MobileBridgeError>> mobile_bridge_sync(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string desktop_device_id) {
  // A one-off run without a stop flag, so only an identity change ends it early.
  co_return co_await run_mobile_sync(std::move(account), std::move(state),
                                     std::move(desktop_device_id));
}

async::Task<void> mobile_sync_loop(std::shared_ptr<account::AccountState> account,
                                   std::shared_ptr<state::AppState> state,
                                   std::string desktop_device_id, StopFlag stop) {
  // Errors of a run, kSyncRunning during an overlapping manual sync among them, are ignored; the
  // loop waits and tries again.
  while (!stop->load()) {
    (void)co_await run_mobile_sync(account, state, desktop_device_id, stop);
    // Checked again so that a stop set during a run skips the pause.
    if (stop->load()) break;
    co_await account->clock->sleep_for(kLoopPause);
  }
}

}  // namespace vv::mobile_bridge
