/*
 * Consumes inbound IM messages one at a time. Each message is checked against the seen store,
 * bound to a chat session and stored as a user message. It is then either queued behind the
 * session's running drain or started at once after cancelling the session's current run.
 * Per-session state lives behind the ImSessions work lock: the busy set, the waiting queues and
 * the cancel counts. Taking that lock lets a message either be appended to a queue or mark the
 * session busy and spawn a drain. On start the consumer resumes an earlier run's queued messages
 * before reading new ones.
 */
#include "gateway/im_inbound.hpp"

#include <deque>
#include <map>
#include <set>

#include "codex_runtime/run_cancel.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "config/app_config.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/im_binding_store.hpp"
#include "gateway/im_outbox.hpp"
#include "gateway/im_queue_store.hpp"
#include "gateway/im_reply.hpp"
#include "gateway/im_seen_store.hpp"
#include "host/app_handle.hpp"
#include "host/overlay_placement.hpp"
#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "store/memory_store.hpp"
#include "store/session_store.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::gateway {
namespace {

// `ahead` is the queue's size after this message was pushed, so the first message waiting behind a
// running one reports 1. Language "zh" gets the Chinese text and any other value the English one.
std::string queued_reply(std::string_view language, std::size_t ahead) {
  const std::string n = std::to_string(ahead);
  if (language == "zh") {
    return "当前任务处理中，您的新消息已加入队列（前面还有 " + n +
           " 条）。发送「取消」可终止当前任务并清空队列。";
  }
  return "Current task is still running. Your new message has been queued (" + n +
         " ahead). Send 'cancel' to abort.";
}

std::string cancel_reply(std::string_view language) {
  return language == "zh" ? "已取消当前任务并清空消息队列。"
                          : "Current task cancelled and message queue cleared.";
}

// Surrounding whitespace is ignored. The Chinese word must match exactly and "cancel" may be in
// any letter case, so " Cancel " counts but "cancel now" does not.
bool is_cancel_command(std::string_view text) {
  const auto trimmed = utf8::trim_white_space(text);
  return trimmed == "取消" || utf8::ascii_iequals(trimmed, "cancel");
}

// For a group with a non-blank name this is the group name; otherwise it is the sender name,
// falling back to the sender id. It becomes part of the session title.
std::string display_name(const InboundMessage& m) {
  if (m.is_group && m.group_name && !utf8::trim_white_space(*m.group_name).empty()) {
    return *m.group_name;
  }
  return m.sender_name.value_or(m.sender_id);
}

// Holds the settings lock only long enough to copy the language.
async::Task<std::string> read_language(const state::AppState& state) {
  auto settings = co_await state.settings->lock();
  co_return settings->language;
}

// Answers on the message's own reply target, with its id as reply_to and its routing state; the
// send's result is ignored.
async::Task<void> acknowledge(const state::AppState& state, const InboundMessage& m,
                              std::string content) {
  OutboundMessage out{m.channel,    m.reply_target, std::move(content),
                      m.message_id, std::nullopt,   m.routing_state};
  (void)co_await gateway_send_kept(state, out);
}

// The bound session's id, or the failure's text. One hold of the database lock.
async::Task<std::expected<std::string, std::string>> resolve_binding(const state::AppState& state,
                                                                     const InboundMessage& m) {
  // The binding key joins channel and conversation key, e.g. channel "wecom" and key "abc" give
  // "wecom::abc", so the same key on two channels gets two bindings.
  const std::string key = conversation_key(m);
  const std::string binding_key = m.channel + "::" + key;
  const std::string source = "im_" + m.channel;
  const std::string title = m.channel + " \u00B7 " + display_name(m);
  std::optional<std::string> routing;
  if (m.routing_state) routing = m.routing_state->dump();

  auto conn = co_await state.db->lock();
  auto existing = store::db_get_im_session_binding(*conn, binding_key);
  if (!existing) co_return std::unexpected(existing.error().text());
  // A known conversation keeps its session; a new one gets an id such as "im_wecom_" followed by a
  // fresh UUID.
  const std::string session_id =
      *existing ? (*existing)->session_id : "im_" + m.channel + "_" + new_uuid_v4();
  // Makes the session when absent. The title is then rewritten on every message, so a changed
  // group or sender name shows up; that rewrite's failure is ignored.
  if (auto ensured = store::db_ensure_session(*conn, session_id, title, source); !ensured) {
    co_return std::unexpected(ensured.error().text());
  }
  (void)store::update_session_title(*conn, session_id, title);
  store::ImSessionBinding row;
  row.binding_key = binding_key;
  row.channel = m.channel;
  row.external_conversation_key = key;
  row.session_id = session_id;
  row.peer_id = m.sender_id;
  row.peer_name = m.sender_name;
  row.is_group = m.is_group;
  row.group_name = m.group_name;
  row.latest_reply_target = m.reply_target;
  row.routing_state_json = routing;
  // Through the upsert this time becomes updated_at and last_inbound_at, and created_at too on
  // first insert.
  row.updated_at = utc_now();
  if (auto upserted = db_upsert_im_session_binding(*conn, row); !upserted) {
    co_return std::unexpected(upserted.error().text());
  }
  // The id returned is the one read back after the upsert, and a row absent at that point is
  // reported as a failure.
  auto back = store::db_get_im_session_binding(*conn, binding_key);
  if (!back) co_return std::unexpected(back.error().text());
  if (!*back) {
    co_return std::unexpected("IM session binding '" + binding_key + "' missing after upsert");
  }
  co_return (*back)->session_id;
}

// Cancels what runs in the session and counts the cut for the run's reply.
// `line` is logged when a run of the session is registered, or always with `log_always`.
async::Task<void> cut_short(const state::AppState& state, ImSessions& sessions,
                            const std::string& session_id, std::string line, bool log_always) {
  {
    // The count is raised before the cancel goes out, so it is already in place when the run sees
    // the cancel.
    auto work = co_await sessions.work.lock();
    ++work->cancels[session_id];
  }
  // `registered` tells whether a run of the session was found. Interrupt mode logs only then,
  // while the queue-mode cancel command always logs.
  const auto found = co_await codex_runtime::cancel_session_run(state, session_id);
  if (found.registered || log_always) log::info(kImTarget, line);
}

async::Task<void> queue_mode(std::shared_ptr<state::AppState> state,
                             std::shared_ptr<ImSessions> sessions, const std::string& session_id,
                             InboundMessage m) {
  // A cancel command with nothing running or waiting falls through and is handled like an ordinary
  // message.
  if (is_cancel_command(m.text)) {
    bool has_work;
    {
      auto work = co_await sessions->work.lock();
      auto q = work->queues.find(session_id);
      // Work means either the busy mark or a non-empty queue. The queue is erased in the same hold
      // as the check, so the messages waiting at that moment are dropped.
      has_work = work->busy.contains(session_id) || (q != work->queues.end() && !q->second.empty());
      if (has_work) work->queues.erase(session_id);
    }
    if (has_work) {
      {
        // The waiting messages and the one cut short: a restart must run none of them.
        auto conn = co_await state->db->lock();
        // A failure here is only logged; the cancel and its acknowledgement still go out.
        if (auto gone = db_forget_session_queued_im_messages(*conn, session_id); !gone) {
          log::warn(kImTarget, "Failed to remove queued IM messages: " + gone.error().text());
        }
      }
      co_await cut_short(
          *state, *sessions, session_id,
          "Cancelling current agent for session " + session_id + " due to cancel command", true);
      const std::string language = co_await read_language(*state);
      co_await acknowledge(*state, m, cancel_reply(language));
      co_return;
    }
  }
  // Kept in the database until its run starts, so that a restart runs it if this one cannot
  // (stored with the user message already unless it reads as a cancel command).
  if (!m.queued_row) m.queued_row = co_await keep_queued_im_message(*state->db, session_id, m);
  // Set only when the message was queued. It stays empty when this call took the busy mark and
  // must start the drain itself.
  std::optional<std::size_t> ahead;
  {
    // The busy mark and the queue are decided together: a drain that is letting go takes
    // this same lock, so the message is either queued behind it or starts a new one.
    auto work = co_await sessions->work.lock();
    if (work->busy.contains(session_id)) {
      auto& queue = work->queues[session_id];
      queue.push_back(m);
      // For example, a session with two messages already waiting reports 3.
      ahead = queue.size();
    } else {
      // This caller now owns the session's drain and starts it below with the message as its first
      // item.
      work->busy.insert(session_id);
    }
  }
  if (ahead) {
    const std::string language = co_await read_language(*state);
    co_await acknowledge(*state, m, queued_reply(language, *ahead));
    co_return;
  }
  // Detached, so the consumer reads the next inbound message while the drain runs.
  async::spawn_detached(state->app_handle->runtime(),
                        drain_im_session_queue(state, sessions, session_id, std::move(m)));
}

async::Task<void> interrupt_mode(std::shared_ptr<state::AppState> state,
                                 std::shared_ptr<ImSessions> sessions,
                                 const std::string& session_id, InboundMessage m) {
  // Interrupt mode uses no busy mark or queue: the new run is spawned right after the cancel,
  // whether or not a run was found.
  co_await cut_short(
      *state, *sessions, session_id,
      "Cancelling previous agent for session " + session_id + " due to new inbound message", false);
  async::spawn_detached(state->app_handle->runtime(),
                        run_im_message_task(state, sessions, session_id, std::move(m)));
}

// The messages an earlier run of the program had queued and not started: each session's run
// in their order, before any new message is handled.
async::Task<void> resume_queued_im_messages(std::shared_ptr<state::AppState> state,
                                            std::shared_ptr<ImSessions> sessions) {
  std::vector<QueuedImMessage> queued;
  {
    auto conn = co_await state->db->lock();
    auto read = db_queued_im_messages(*conn);
    if (!read) {
      log::warn(kImTarget, "Failed to read the queued IM messages: " + read.error().text());
      co_return;
    }
    queued = std::move(*read);
  }
  // `order` keeps each session at its first appearance in the read order, since the map alone
  // would sort by session id.
  std::vector<std::string> order;
  std::map<std::string, std::deque<InboundMessage>> by_session;
  for (auto& q : queued) {
    auto& list = by_session[q.session_id];
    if (list.empty()) order.push_back(q.session_id);
    // Within a session, messages keep the order in which db_queued_im_messages returned them.
    list.push_back(std::move(q.message));
  }
  for (const auto& session_id : order) {
    auto& list = by_session[session_id];
    log::info(kImTarget, "Resuming " + std::to_string(list.size()) +
                             " queued IM message(s) for session " + session_id);
    // The list holds at least one message, because a session enters `order` only together with its
    // first message.
    InboundMessage first = std::move(list.front());
    list.pop_front();
    {
      // The rest go into the waiting queue under the busy mark before the drain is spawned, so a
      // new queue-mode message for the session lines up behind them.
      auto work = co_await sessions->work.lock();
      work->busy.insert(session_id);
      auto& waiting = work->queues[session_id];
      for (auto& m : list) waiting.push_back(std::move(m));
    }
    async::spawn_detached(state->app_handle->runtime(),
                          drain_im_session_queue(state, sessions, session_id, std::move(first)));
  }
}

// Whether the message was accepted before, also by an earlier run of the program; a failed
// look counts as new.
async::Task<bool> seen_before(const state::AppState& state, const InboundMessage& m) {
  auto conn = co_await state.db->lock();
  auto seen = db_im_message_seen(*conn, m);
  // A lookup error is logged and answered as not seen, so the message is handled rather than
  // dropped.
  if (!seen) {
    log::warn(kImTarget,
              "Failed to look up IM message " + m.message_id + ": " + seen.error().text());
    co_return false;
  }
  co_return *seen;
}

async::Task<void> handle_message(std::shared_ptr<state::AppState> state,
                                 std::shared_ptr<ImSessions> sessions, InboundMessage m) {
  // Only the first 80 scalars of the text are logged.
  log::info(kImTarget, "Inbound IM message from " + m.sender_id + " via " + m.channel + ": " +
                           std::string(utf8::take_scalars(m.text, 80)));
  bool unattended;
  std::string mode;
  {
    // Both settings are copied in one hold. Mode "queue" picks queue mode and any other value
    // interrupt mode.
    auto settings = co_await state->settings->lock();
    unattended = settings->im_auto_minimal_mode;
    mode = settings->im_message_mode;
  }
  // A failure to enter unattended mode is only logged, and the message is still handled.
  if (unattended) {
    if (auto entered = co_await enter_unattended_im_mode(state); !entered) {
      log::warn(kImTarget, "Failed to enter unattended IM mode: " + entered.error().text());
    }
  }
  auto bound = co_await resolve_binding(*state, m);
  // The message is dropped after logging. It was never remembered, so a later post of the same id
  // is handled again.
  if (!bound) {
    log::warn(kImTarget, "Failed to resolve IM session binding for channel=" + m.channel +
                             " sender=" + m.sender_id + ": " + bound.error());
    co_return;
  }
  const std::string session_id = *bound;
  const bool queued = mode == "queue";
  {
    // One hold: a message accepted is stored, queued and remembered together, so that a kill
    // leaves either all of it or none for the peer's post of it again.
    auto conn = co_await state->db->lock();
    auto stored = store::db_append_message(*conn, session_id, "user", m.text, std::nullopt,
                                           std::nullopt, std::nullopt);
    // When the append fails, stored_message_id stays unset and handling goes on; the status
    // update's result is ignored.
    if (stored) m.stored_message_id = stored->id;
    (void)store::db_set_session_status(*conn, session_id, "running");
    // Cancel commands are not queued here. queue_mode keeps one later if it turns out to have
    // nothing to cancel.
    if (queued && !is_cancel_command(m.text)) {
      auto row = db_queue_im_message(*conn, session_id, m);
      if (row) {
        m.queued_row = *row;
      } else {
        log::warn(kImTarget, "Failed to keep the queued IM message of session " + session_id +
                                 ": " + row.error().text());
      }
    }
    // Remembering comes last in the hold, after the message is stored and queued; its failure is
    // only logged.
    if (auto remembered = db_remember_im_message(*conn, m); !remembered) {
      log::warn(kImTarget,
                "Failed to remember IM message " + m.message_id + ": " + remembered.error().text());
    }
  }
  // Without an app handle no event is emitted.
  if (state->app_handle) {
    auto emitted =
        state->app_handle->events().emit("im_session_updated", nlohmann::json(session_id));
    if (emitted) {
      log::info(kImTarget, "Emitted im_session_updated for session=" + session_id);
    } else {
      log::warn(kImTarget, "Failed to emit im_session_updated: " + emitted.error());
    }
  }
  if (queued) {
    co_await queue_mode(state, sessions, session_id, std::move(m));
  } else {
    co_await interrupt_mode(state, sessions, session_id, std::move(m));
  }
}

}  // namespace

async::Task<std::expected<void, GatewayError>> enter_unattended_im_mode(
    std::shared_ptr<state::AppState> state) {
  // Any missing window or failed window call is reported as "not found". A failed settings save
  // returns after the overlay has already moved but before the main window is hidden.
  if (!state->app_handle) co_return fail("Main window not found");
  auto& app = *state->app_handle;
  auto& windows = app.windows();
  if (!windows.get(config::kMainWindow)) co_return fail("Main window not found");
  if (!windows.get(config::kOverlayWindow)) co_return fail("Overlay window not found");
  // The default position is clamped to the screen and then compared with the saved one, so an
  // unchanged position writes no file.
  const auto [x, y] = host::clamp_overlay_position(app, host::default_overlay_position(app).first,
                                                   host::default_overlay_position(app).second);
  if (!windows.set_position(config::kOverlayWindow, x, y)) {
    co_return fail("Overlay window not found");
  }
  {
    auto settings = co_await state->settings->lock();
    if (settings->overlay_x != x || settings->overlay_y != y) {
      settings->overlay_x = x;
      settings->overlay_y = y;
      if (auto saved = settings::save_settings_file(*settings, settings::SaveReason::kAutomatic);
          !saved) {
        co_return fail(saved.error().text());
      }
    }
  }
  (void)windows.hide(config::kMainWindow);
  // Hiding the main window goes unchecked, but showing the overlay and pinning it on top must both
  // succeed.
  if (!windows.show(config::kOverlayWindow) ||
      !windows.set_always_on_top(config::kOverlayWindow, true)) {
    co_return fail("Overlay window not found");
  }
  log::info(kImTarget,
            "Entered unattended IM mode at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
  co_return std::expected<void, GatewayError>{};
}

// The result of connecting is ignored.
async::Task<void> auto_connect_im_channels(std::shared_ptr<state::AppState> state) {
  (void)co_await gateway_connect_all(state);
}

async::Task<void> im_inbound_consumer(std::shared_ptr<state::AppState> state,
                                      std::shared_ptr<ImSessions> sessions) {
  // A second consumer finds the receiver already taken and ends at once.
  auto receiver = state->gateway->take_inbound_receiver();
  if (!receiver) co_return;
  log::info(kImTarget, "Gateway inbound consumer started");
  // The resumed messages are in place before the first new message is read.
  co_await resume_queued_im_messages(state, sessions);
  for (;;) {
    auto next = co_await receiver->recv();
    // An empty receive means the inbound queue closed, which ends the consumer.
    if (!next) co_return;
    if (co_await seen_before(*state, *next)) {
      log::info(kImTarget,
                "Dropping repeated IM message " + next->message_id + " via " + next->channel);
      continue;
    }
    // Awaited, not spawned: the next message is read only after this one is bound, stored and
    // queued or started, which keeps arrival order.
    co_await handle_message(state, sessions, std::move(*next));
  }
}

}  // namespace vv::gateway
