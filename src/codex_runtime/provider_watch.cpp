/*
 * Implements the provider watch and the task that ends a turn whose provider went silent. The two
 * `note_` functions turn app-server notifications or headless event lines into calls on a
 * `ProviderWatch`. `watch_turn_provider` polls the watch kept in the thread's active-turn route,
 * and once `silent` holds it takes that route and ends the turn.
 */
#include "codex_runtime/provider_watch.hpp"

#include <algorithm>
#include <optional>

#include "codex_runtime/registry.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/service_log.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {

namespace {

// Gives the "item.id" string, or "" when any part is missing or has the wrong type, so items
// without an id share one "" entry in the open set.
std::string item_id(const nlohmann::json& holder) {
  if (!holder.is_object()) return {};
  auto item = holder.find("item");
  if (item == holder.end() || !item->is_object()) return {};
  auto id = item->find("id");
  return id != item->end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

void ProviderWatch::arm(Time now) {
  armed_ = true;
  last_sign_ = now;
  // Arming drops items left from an earlier try, so a stale open item cannot keep the watch quiet.
  open_items_.clear();
}

void ProviderWatch::item_started(std::string id, Time now) {
  last_sign_ = now;
  open_items_.insert(std::move(id));
}

void ProviderWatch::item_completed(const std::string& id, Time now) {
  last_sign_ = now;
  open_items_.erase(id);
}

void ProviderWatch::retrying(Time now) {
  last_sign_ = now;
  open_items_.clear();
}

bool ProviderWatch::silent(Time now, async::Duration limit) const {
  // For example, with a 90 s limit, the last sign at 0 s and no open item, the watch is silent
  // from 90 s on. One open item keeps it false however long it lasts.
  return armed_ && open_items_.empty() && now - last_sign_ >= limit;
}

std::string provider_silence_text(async::Duration limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "the model provider did not answer within " + std::to_string(seconds) + " seconds";
}

void note_app_server_notification(ProviderWatch& watch, std::string_view method,
                                  const nlohmann::json& params, ProviderWatch::Time now) {
  if (method == "item/started") {
    watch.item_started(item_id(params), now);
  } else if (method == "item/completed") {
    watch.item_completed(item_id(params), now);
  } else if (method == "error" && params.is_object() && params.value("willRetry", false)) {
    watch.retrying(now);
  } else {
    watch.on_sign(now);
  }
}

// Unlike app-server notifications, these events also arm and disarm the watch, at turn start and
// at completion or failure.
void note_exec_event(ProviderWatch& watch, const nlohmann::json& event, ProviderWatch::Time now) {
  const std::string type = event.is_object() ? event.value("type", "") : std::string();
  if (type == "turn.started") {
    watch.arm(now);
  } else if (type == "turn.completed" || type == "turn.failed") {
    watch.disarm();
  } else if (type == "item.started") {
    watch.item_started(item_id(event), now);
  } else if (type == "item.completed") {
    watch.item_completed(item_id(event), now);
  } else if (type == "error") {
    // The runtime's retry notice; its final error ends the turn right after.
    watch.retrying(now);
  } else {
    watch.on_sign(now);
  }
}

async::Task<void> watch_turn_provider(CodexRuntime runtime, std::string thread_id,
                                      TurnIdentity identity) {
  const async::Duration limit = runtime.provider_silence_limit;
  // Polls at a tenth of the limit, kept between 10 ms and 1 s: a 90 s limit gives 1 s, and 50 ms
  // gives 10 ms.
  const async::Duration poll = std::clamp<async::Duration>(
      limit / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
  std::optional<async::Sender<AgentEvent>> silenced;
  std::string turn_id;
  while (!silenced) {
    co_await runtime.clock->sleep_for(poll);
    // While the user is asked, the turn waits for the user, not for the provider.
    bool asking = false;
    {
      // The approvals lock is released before the routes lock is taken, so the two are never held
      // together.
      auto pending = co_await runtime.pending_approvals->lock();
      for (const auto& [key, approval] : *pending) {
        asking = asking || approval.turn_state == identity.turn_state;
      }
    }
    auto routes = co_await runtime.active_turns->lock();
    auto it = routes->find(thread_id);
    // A removed route, or one that now holds another turn's identity, ends the task without
    // touching anything.
    if (it == routes->end() || !(it->second.identity() == identity)) co_return;
    ActiveTurn& route = it->second;
    const auto now = runtime.clock->steady_now();
    if (asking) route.watch.on_sign(now);
    // Before its id is known the turn start's own limit and safety stop hold.
    if (!route.turn_id || !route.watch.silent(now, limit)) continue;
    turn_id = *route.turn_id;
    silenced = std::move(route.events_tx);
    routes->erase(it);
  }
  log::warn(kServiceLogTarget, "The model provider did not answer; the turn is stopped",
            {{"thread_id", thread_id}, {"turn_id", turn_id}});
  // The runtime's turn ends first, so that the session's next message finds the thread free.
  co_await release_turn_routes(runtime, thread_id, identity.turn_state);
  // A failed interrupt is only logged. The error event is sent either way, and its send result is
  // ignored.
  auto interrupted = co_await interrupt_turn(runtime, thread_id, turn_id, identity.turn_state,
                                             identity.generation);
  if (!interrupted) {
    log::warn(kServiceLogTarget, "Interrupting the unanswered turn failed",
              {{"error", interrupted.error().text()}});
  }
  (void)silenced->send(store::agent_event::Error{provider_silence_text(limit)});
}

}  // namespace vv::codex_runtime
