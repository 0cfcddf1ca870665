/*
 * Stores pool chat lines and announces them. The shared post step inserts under the database lock,
 * releases it, and then emits message_appended. send_pool_message applies its sender rules before
 * posting and starts mention dispatch tasks only after the insert succeeded. The coordinator
 * status notice goes through the same post step with fixed metadata and event type. The lock is
 * never held while an event is sent or a dispatch is spawned.
 */
#include "pool/pool_chat.hpp"

#include "host/app_handle.hpp"
#include "pool/coordinator/coordinator_mention.hpp"
#include "pool/mentions.hpp"
#include "pool/pool_events.hpp"
#include "pool/zir_roster.hpp"
#include "store/zir_store.hpp"
#include "util/json/record.hpp"

namespace vv::pool {

VV_JSON_SCHEMA(SendPoolMessageInput, "SendPoolMessageInput",
               json::field("session_id", &SendPoolMessageInput::session_id),
               json::field("sender_id", &SendPoolMessageInput::sender_id),
               json::field("content", &SendPoolMessageInput::content),
               json::field("msg_type", &SendPoolMessageInput::msg_type, json::kDefault),
               json::field("metadata", &SendPoolMessageInput::metadata, json::kDefault))

namespace {

// Common insert path: pool_write turns a refused pool reference into "Pool '<id>' not found", and
// the event is skipped when no app handle is attached.
async::Task<std::expected<store::PoolMessage, PoolError>> post(
    state::AppState& state, const std::string& pool_id, const std::string& sender,
    const std::string& content, const std::string& msg_type, const std::string& metadata,
    const std::optional<std::string>& event_type) {
  std::optional<store::StoreResult<store::PoolMessage>> stored;
  {
    auto conn = co_await state.db->lock();
    stored = store::db_insert_pool_message(*conn, pool_id, sender, content, msg_type, metadata,
                                           std::nullopt, std::nullopt, event_type);
  }
  if (!*stored) co_return std::unexpected(PoolError::pool_write(stored->error(), pool_id));
  if (state.app_handle) emit_message_appended(state.app_handle->events(), **stored);
  co_return std::move(**stored);
}

}  // namespace

async::Task<std::expected<store::PoolMessage, PoolError>> send_pool_message(
    std::shared_ptr<state::AppState> state, SendPoolMessageInput input) {
  std::string sender = std::move(input.sender_id);
  if (sender == "user") co_return std::unexpected(PoolError{kUserSenderRefused});
  // The rename comes before the self-mention check, so a "nerivo" sender is held to the
  // coordinator's rule too.
  if (sender == "nerivo") sender = "ondrelle";
  if (sender == "ondrelle" && has_direct_coordinator_mention(input.content)) {
    co_return std::unexpected(PoolError{kCoordinatorSelfMentionRefused});
  }
  auto message =
      co_await post(*state, input.session_id, sender, input.content,
                    input.msg_type.value_or("text"), input.metadata.value_or("{}"), std::nullopt);
  // A failed insert returns here, so a dispatch never starts for a message that was not stored.
  if (!message) co_return message;
  if (input.content.find('@') != std::string::npos && sender != "system") {
    spawn_zir_mention_dispatch(state, sender, input.session_id, input.content);
    // The coordinator's own dispatch runs only for other senders, because a coordinator line that
    // mentions the coordinator was already refused above.
    if (sender != "ondrelle" && has_direct_coordinator_mention(input.content)) {
      spawn_mention_dispatch(state, input.session_id);
    }
  }
  co_return message;
}

async::Task<std::expected<store::PoolMessage, PoolError>> post_coordinator_status_notice(
    std::shared_ptr<state::AppState> state, std::string pool_id, std::string text) {
  co_return co_await post(*state, pool_id, "ondrelle", text, "status_update",
                          kCoordinatorStatusMetadata, std::string("coordinator_status"));
}

}  // namespace vv::pool
