// Posting into a pool chat, and the coordinator's status notices.
//
// The database lock is held around the insert only; the message is announced before any
// dispatch it causes starts, and the dispatches run in tasks of their own.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "store/pool_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::pool {

// The argument of a post (snake_case keys or an array of five).
struct SendPoolMessageInput {
  std::string session_id;
  std::string sender_id;
  std::string content;
  std::optional<std::string> msg_type;
  std::optional<std::string> metadata;
};
VV_JSON_RECORD(SendPoolMessageInput);

inline constexpr const char* kUserSenderRefused =
    "Pool chat no longer accepts sender_id \"user\". Humans act as the Ondrelle coordinator "
    "(sender_id \"ondrelle\") and delegate to Zir via @!mentions.";
inline constexpr const char* kCoordinatorSelfMentionRefused =
    "Cannot @!mention Ondrelle from a coordinator-role message. Delegate to staff with "
    "@!PersonName, or use Ondrelle CLI for a direct conversation.";

// Stores the message (sender "nerivo" as "ondrelle"; "user" and a coordinator addressing
// itself are refused), announces it, and starts the Zir mention dispatch when the text holds
// "@" and the sender is not "system".
[[nodiscard]] async::Task<std::expected<store::PoolMessage, PoolError>> send_pool_message(
    std::shared_ptr<state::AppState> state, SendPoolMessageInput input);

inline constexpr const char* kCoordinatorStatusMetadata =
    R"({"event":"coordinator_status","controlled_by":"mention_ack"})";

// Posts `text` as the coordinator's status line and announces it; the pool's status is not
// consulted.
[[nodiscard]] async::Task<std::expected<store::PoolMessage, PoolError>>
post_coordinator_status_notice(std::shared_ptr<state::AppState> state, std::string pool_id,
                               std::string text);

}  // namespace vv::pool
