/*
 * Runs one app-server connection's dispatch loop: each inbound message is taken from the client's
 * queue and fully handled before the next is read. A notification first settles a resolved
 * approval, then becomes a batch of agent events under the thread-progress lock. The batch is
 * routed to the thread's active turn, to be delivered now, buffered until the turn id is known, or
 * dropped. Its token usage is recorded, and then either a detached turn completion is spawned or
 * the active turn is released. The client's generation is compared against every registry entry,
 * so entries left by another connection are never touched.
 */
#include "codex_runtime/dispatch.hpp"

#include "codex_runtime/approvals.hpp"
#include "codex_runtime/notification_batch.hpp"
#include "codex_runtime/payload.hpp"
#include "codex_runtime/provider_watch.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/service_log.hpp"
#include "codex_runtime/turn_completion.hpp"
#include "codex_runtime/turn_processes.hpp"
#include "store/token_usage_store.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {

namespace {

// A "serverRequest/resolved" settles the request on the runtime side: its pending entry goes
// without an answer.
async::Task<void> settle_resolved_request(const CodexRuntime& runtime, const nlohmann::json& params,
                                          std::uint64_t generation) {
  // The key is the request id's text form; an entry registered under a different generation stays
  // pending.
  const std::string key = json_value_text(params.at("requestId"));
  auto pending = co_await runtime.pending_approvals->lock();
  auto it = pending->find(key);
  if (it != pending->end() && it->second.generation == generation) pending->erase(it);
}

// Delivers, buffers or drops the batch; the identity to deliver to when it goes out now.
// The notification also tells the turn's provider watch what the runtime is doing.
async::Task<std::optional<TurnIdentity>> route_batch(const CodexRuntime& runtime,
                                                     std::uint64_t generation,
                                                     const std::string& thread_id,
                                                     const std::optional<std::string>& turn_id,
                                                     const InboundMessage& message,
                                                     const std::vector<AgentEvent>& batch) {
  auto turns = co_await runtime.active_turns->lock();
  auto it = turns->find(thread_id);
  if (it == turns->end() || it->second.generation != generation) co_return std::nullopt;
  ActiveTurn& turn = it->second;
  // The provider watch hears the notification when either side lacks a turn id or both ids match;
  // a notification for another turn leaves the watch alone.
  if (!turn_id || !turn.turn_id || turn.turn_id == turn_id) {
    note_app_server_notification(turn.watch, message.method, message.params,
                                 runtime.clock->steady_now());
  }
  // A batch without a turn id that carries a terminal event is neither delivered nor buffered,
  // even before the turn id is known.
  if (!turn_id) {
    for (const auto& event : batch) {
      if (is_terminal_event(event)) co_return std::nullopt;
    }
  }
  // Once the turn id is known, only notifications without a turn id or with the same one are
  // delivered; any other turn's batch is dropped.
  if (turn.turn_id) {
    if (!turn_id || turn.turn_id == turn_id) co_return turn.identity();
    co_return std::nullopt;
  }
  // The turn start has not answered yet: its owner delivers these once it knows the turn id.
  turn.pending_events.emplace_back(turn_id, batch);
  co_return std::nullopt;
}

async::Task<void> record_usage(const CodexRuntime& runtime, std::uint64_t generation,
                               const std::string& thread_id, const std::vector<AgentEvent>& batch) {
  // Only ContextUsage and Done events carry counts; a batch without them returns before any lock
  // is taken.
  bool reports = false;
  for (const auto& event : batch) {
    reports = reports || std::holds_alternative<store::agent_event::ContextUsage>(event) ||
              std::holds_alternative<store::agent_event::Done>(event);
  }
  if (!reports) co_return;
  // The shared pointer is copied out so the slot lock is released before the database lock is
  // awaited.
  std::shared_ptr<store::MainConnection> db;
  {
    auto slot = co_await runtime.usage_db->lock();
    db = *slot;
  }
  std::optional<std::string> session;
  {
    auto sessions = co_await runtime.thread_sessions->lock();
    // Sessions are keyed by generation and thread id, so a thread id reused by another connection
    // finds nothing.
    auto it = sessions->find({generation, thread_id});
    if (it != sessions->end()) session = it->second;
  }
  // Without a usage database or a bound session, the counts are not stored.
  if (!db || !session) co_return;
  auto conn = co_await db->lock();
  // Every counting event is written in batch order; a failed write is logged and the remaining
  // events are still written.
  for (const auto& event : batch) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> counts;
    if (const auto* usage = std::get_if<store::agent_event::ContextUsage>(&event)) {
      counts.emplace(usage->cumulative_input_tokens, usage->cumulative_output_tokens);
    } else if (const auto* done = std::get_if<store::agent_event::Done>(&event)) {
      counts.emplace(done->total_input_tokens, done->total_output_tokens);
    }
    if (!counts) continue;
    auto recorded =
        store::db_record_codex_usage(*conn, *session, thread_id, counts->first, counts->second);
    if (!recorded) {
      log::error(kServiceLogTarget, "Failed to persist service-reported Codex usage",
                 {{"error", recorded.error().text()}});
    }
  }
}

async::Task<void> handle_notification(const CodexRuntime& runtime,
                                      const std::shared_ptr<AppServerClient>& client,
                                      InboundMessage message) {
  const std::uint64_t generation = client->generation;
  const nlohmann::json& params = message.params;
  if (message.method == "serverRequest/resolved" && params.is_object() &&
      params.contains("requestId")) {
    // Settling a resolved request does not end handling: the same notification still goes through
    // the batch path below.
    co_await settle_resolved_request(runtime, params, generation);
  }

  const auto thread_id = json_str_field(params, "threadId");
  std::vector<AgentEvent> batch;
  {
    auto progress = co_await runtime.thread_progress->lock();
    // The batch is built before the thread id is checked, so notifications without a thread id
    // still update the progress state.
    batch = notification_batch(message.method, params, thread_id, *progress);
  }
  // Notifications without a thread id stop here: they are not routed and their usage is not
  // recorded.
  if (!thread_id) co_return;
  co_await note_turn_commands(runtime, generation, message.method, params);

  const auto turn_id = notification_turn_id(params);
  const auto identity =
      co_await route_batch(runtime, generation, *thread_id, turn_id, message, batch);
  // Usage of a known session counts whatever became of the batch.
  co_await record_usage(runtime, generation, *thread_id, batch);

  // A completed turn whose id is under params.turn.id hands the batch and delivery identity to a
  // detached completion. Release is then skipped, and the loop does not wait for the completion.
  if (message.method == "turn/completed") {
    if (auto completed = json_str_field(
            params.is_object() ? params.value("turn", nlohmann::json()) : nlohmann::json(), "id")) {
      async::spawn_detached(*runtime.runtime,
                            complete_runtime_turn(runtime, *thread_id, std::move(*completed),
                                                  generation, std::move(batch), identity));
      co_return;
    }
  }
  // Otherwise a batch routed for delivery is passed to release_active_turn; buffered or dropped
  // batches end here.
  if (identity) co_await release_active_turn(runtime, *thread_id, std::move(batch), *identity);
}

}  // namespace

async::Task<void> dispatch_app_server_message(CodexRuntime runtime,
                                              std::shared_ptr<AppServerClient> client) {
  for (;;) {
    std::optional<InboundMessage> message;
    {
      // The inbound lock is held only across one receive and is released before the message is
      // handled.
      auto inbound = co_await client->inbound.lock();
      message = co_await inbound->recv();
    }
    if (!message) co_return;  // the queue closed without a closing message: no stop
    switch (message->kind) {
      case InboundMessage::Kind::kMalformed:
      case InboundMessage::Kind::kReadFailure:
        (void)co_await stop_runtime_for_safety(runtime, client, message->text);
        break;
      case InboundMessage::Kind::kConnectionClosed:
        (void)co_await stop_runtime_for_safety(runtime, client, kReasonConnectionClosed);
        co_return;
      case InboundMessage::Kind::kNotification:
        // The handler is awaited before the next receive, which keeps notifications in arrival
        // order.
        co_await handle_notification(runtime, client, std::move(*message));
        break;
      case InboundMessage::Kind::kServerRequest:
        co_await handle_server_request(runtime, client, *message);
        break;
    }
  }
}

void spawn_dispatch_task(const CodexRuntime& runtime, std::shared_ptr<AppServerClient> client) {
  // The task receives its own copy of the runtime handle, because dispatch_app_server_message
  // takes it by value.
  async::spawn_detached(*runtime.runtime, dispatch_app_server_message(runtime, std::move(client)));
}

}  // namespace vv::codex_runtime
