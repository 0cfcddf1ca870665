/*
 * Sends one notification to a list of targets and reports each attempt. notify deduplicates the
 * targets by key and visits them one after another. It emits a front-end event for the UI target
 * and otherwise goes through deliver_im_binding or deliver_im_session. Those two differ only in
 * how deliver_to_binding finds the binding under the database lock. notify_im then sends through
 * the gateway with no lock held and, on success, writes the text into the bound session's chat
 * history.
 */
#include "pool/notify.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "gateway/gateway_manager.hpp"
#include "host/app_handle.hpp"
#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "store/session_store.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::pool {
namespace {

// Per-level presentation: the name put in the toast payload, the prefix put before IM text, and
// the toast duration used when the notification gives none.
struct LevelInfo {
  std::string_view name;
  std::string_view im_prefix;
  std::uint64_t toast_ms;
};

LevelInfo level_info(NotifyLevel level) {
  switch (level) {
    case NotifyLevel::kInfo:
      return {"info", "", 5000};
    case NotifyLevel::kWarning:
      return {"warning", "[WARN] ", 8000};
    case NotifyLevel::kError:
      return {"error", "[ERROR] ", 12000};
    case NotifyLevel::kCritical:
      return {"critical", "[CRITICAL] ", 0};
  }
  // Reached only for a value outside the four enumerators, which is then shown as info.
  return {"info", "", 5000};
}

DeliveryResult failed(NotifyTarget target, std::string detail) {
  return {std::move(target), std::move(detail), false};
}

// The session's most recently updated binding, on any channel.
store::StoreResult<std::optional<store::ImSessionBinding>> db_latest_binding_of_session(
    store::Connection& conn, std::string_view session_id) {
  // Several bindings can share a session. Ordering by updated_at descending and keeping one row
  // picks the most recently updated one.
  return store::query_one(conn, store::kImSessionBindingLayout,
                          "FROM im_session_bindings WHERE session_id = ?1 "
                          "ORDER BY updated_at DESC LIMIT 1",
                          {session_id});
}

// The gateway is checked first, so when both handles are missing the report names the gateway.
std::optional<std::string> missing_im_handles(const NotifyContext& context) {
  if (!context.gateway) return "gateway manager unavailable";
  if (!context.db) return "database handle unavailable";
  return std::nullopt;
}

int64_t unix_millis(UtcTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string notify_delivery_target_key(const NotifyTarget& target) {
  // A UiTarget matches neither alternative and falls through to "ui". notify deduplicates on these
  // keys, so two binding targets with the same key count once.
  if (const auto* b = std::get_if<ImBindingTarget>(&target)) return "im_binding:" + b->binding_key;
  if (const auto* s = std::get_if<ImSessionTarget>(&target)) return "im_session:" + s->session_id;
  return "ui";
}

std::string notify_im_text(const Notification& notification) {
  const std::string_view title = utf8::trim_white_space(notification.title);
  const std::string_view message = utf8::trim_white_space(notification.message);
  std::string body;
  // Title "Build" and message "failed" give "Build\nfailed". Title "Build" with a blank message
  // gives "Build". Both blank give the prefix alone, such as "[WARN] " at warning level.
  if (!title.empty() && !message.empty()) {
    body = std::string(title) + "\n" + std::string(message);
  } else if (message.empty()) {
    body = title;
  } else {
    body = message;
  }
  return std::string(level_info(notification.level).im_prefix) + body;
}

DeliveryResult deliver_ui_toast(const NotifyContext& context, const Notification& notification) {
  if (!context.app) return failed(UiTarget{}, "UI notifier unavailable (no AppHandle)");
  const LevelInfo level = level_info(notification.level);
  const int64_t now = unix_millis(utc_now());
  // The id is "toast_", the millisecond timestamp, "_" and the UUID with its dashes removed, so
  // toasts in the same millisecond still get distinct ids.
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  // Title and message go out untrimmed, unlike the IM text. With no duration_ms an error toast
  // gets 12000, and an absent pool or decision id becomes JSON null.
  const nlohmann::json payload = {
      {"id", "toast_" + std::to_string(now) + "_" + uuid},
      {"title", notification.title},
      {"message", notification.message},
      {"level", level.name},
      {"pool_id", notification.pool_id ? nlohmann::json(*notification.pool_id) : nullptr},
      {"decision_id",
       notification.decision_id ? nlohmann::json(*notification.decision_id) : nullptr},
      {"duration_ms", notification.duration_ms.value_or(level.toast_ms)},
      {"source", notification.source.empty() ? std::string("ondrelle") : notification.source},
      {"ts", now}};
  auto emitted = context.app->events().emit("tormalind_toast", payload);
  if (!emitted) {
    log::warn(kNotifyTarget, "notify: failed to emit tormalind_toast: " + emitted.error());
    return failed(UiTarget{}, "failed to emit tormalind_toast: " + emitted.error());
  }
  log::debug(kNotifyTarget, "notify: ui toast emitted level=" + std::string(level.name) +
                                " title=" + notification.title);
  return {UiTarget{}, "toast emitted", true};
}

namespace {

// The binding `read` finds under the database lock, sent to; `missing` when there is none (a
// read error counts as none).
using BindingRead =
    std::function<store::StoreResult<std::optional<store::ImSessionBinding>>(store::Connection&)>;

async::Task<DeliveryResult> deliver_to_binding(const NotifyContext& context,
                                               const Notification& notification,
                                               NotifyTarget target, BindingRead read,
                                               std::string missing) {
  // Handles are checked before the lock is taken, so a missing gateway or database fails without
  // touching the store.
  if (auto absent = missing_im_handles(context)) co_return failed(std::move(target), *absent);
  std::optional<store::ImSessionBinding> binding;
  {
    auto conn = co_await context.db->lock();
    // A read error and an absent row both leave binding empty, which is reported with the caller's
    // missing text.
    if (auto found = read(*conn)) binding = std::move(*found);
  }
  // The lock scope has ended here, so notify_im's gateway send runs without the database held.
  if (!binding) co_return failed(std::move(target), std::move(missing));
  co_return co_await notify_im(context, std::move(*binding), notification, std::move(target));
}

}  // namespace

async::Task<DeliveryResult> deliver_im_binding(const NotifyContext& context,
                                               const Notification& notification,
                                               std::string binding_key) {
  // Built apart from the co_await: g++ 12 mishandles temporaries made inside it.
  NotifyTarget target = ImBindingTarget{binding_key};
  std::string missing = "binding '" + binding_key + "' not found";
  // The lambda copies the key, because it runs after the coroutine has suspended on the lock.
  BindingRead read = [binding_key](store::Connection& conn) {
    return store::db_get_im_session_binding(conn, binding_key);
  };
  auto result = co_await deliver_to_binding(context, notification, std::move(target),
                                            std::move(read), std::move(missing));
  co_return result;
}

async::Task<DeliveryResult> deliver_im_session(const NotifyContext& context,
                                               const Notification& notification,
                                               std::string session_id) {
  NotifyTarget target = ImSessionTarget{session_id};
  std::string missing = "no IM binding for session '" + session_id + "'";
  // Unlike the binding-key path, this takes the session's most recently updated binding on any
  // channel.
  BindingRead read = [session_id](store::Connection& conn) {
    return db_latest_binding_of_session(conn, session_id);
  };
  auto result = co_await deliver_to_binding(context, notification, std::move(target),
                                            std::move(read), std::move(missing));
  co_return result;
}

async::Task<DeliveryResult> notify_im(const NotifyContext& context, store::ImSessionBinding binding,
                                      const Notification& notification, NotifyTarget target) {
  if (!context.gateway) co_return failed(std::move(target), "gateway manager unavailable");
  const std::string text = notify_im_text(notification);
  gateway::OutboundMessage message;
  message.channel = binding.channel;
  // Replies go to the last reply target when it is not blank, and otherwise to the peer id.
  message.recipient = utf8::trim_white_space(binding.latest_reply_target).empty()
                          ? binding.peer_id
                          : binding.latest_reply_target;
  message.content = text;
  if (binding.routing_state_json) {
    // Parsed without exceptions. Malformed routing JSON is dropped, and the message is sent
    // without routing state instead of failing.
    auto routing = nlohmann::json::parse(*binding.routing_state_json, nullptr, false);
    if (!routing.is_discarded()) message.routing_state = std::move(routing);
  }
  auto sent = co_await context.gateway->send(message);
  // A failed send returns before any history is written, so the chat history records only
  // delivered text.
  if (!sent) {
    const std::string& e = sent.error().text();
    log::warn(kNotifyTarget, "notify: failed to send via channel=" + binding.channel +
                                 " binding_key=" + binding.binding_key + ": " + e);
    co_return failed(std::move(target), "gateway send failed (" + binding.channel + "): " + e);
  }
  if (context.db) {
    const std::string& session = binding.session_id;
    auto conn = co_await context.db->lock();
    // The history session is created if needed. Its title is the channel, " · " and the peer name,
    // or the peer id when there is no name.
    auto ensured = store::db_ensure_session(
        *conn, session, binding.channel + " · " + binding.peer_name.value_or(binding.peer_id),
        "im_" + binding.channel);
    // History failures are only logged. The message already went out, so the result still says
    // delivered, and an ensure failure does not stop the append.
    if (!ensured) {
      log::warn(kNotifyTarget,
                "notify: delivered IM notification but failed to ensure history "
                "session " +
                    session + ": " + ensured.error().text());
    }
    auto appended = store::db_append_message(*conn, session, "assistant", text, std::nullopt,
                                             std::nullopt, std::nullopt);
    if (!appended) {
      log::warn(kNotifyTarget,
                "notify: delivered IM notification but failed to persist history "
                "for session " +
                    session + ": " + appended.error().text());
    }
  }
  co_return DeliveryResult{std::move(target),
                           "sent via " + binding.channel + " to " + message.recipient, true};
}

async::Task<std::vector<DeliveryResult>> notify(const NotifyContext& context,
                                                Notification notification) {
  std::vector<NotifyTarget> targets = notification.targets;
  if (targets.empty()) targets.push_back(UiTarget{});
  std::set<std::string> seen;
  std::vector<DeliveryResult> results;
  for (auto& target : targets) {
    // The first target with a given key wins, and a later duplicate gets no result.
    if (!seen.insert(notify_delivery_target_key(target)).second) continue;
    if (std::holds_alternative<UiTarget>(target)) {
      results.push_back(deliver_ui_toast(context, notification));
    } else if (auto* b = std::get_if<ImBindingTarget>(&target)) {
      // Each IM delivery is awaited before the next target starts, so results follow target order
      // and sends never overlap.
      results.push_back(co_await deliver_im_binding(context, notification, b->binding_key));
    } else {
      auto& s = std::get<ImSessionTarget>(target);
      results.push_back(co_await deliver_im_session(context, notification, s.session_id));
    }
  }
  co_return results;
}

}  // namespace vv::pool
