/*
 * Sends a desktop turn of a session shared with the phone to the relay and stores it locally,
 * imports relay-numbered messages, and reports or queries turns on the relay. Each relay request
 * finishes before the database lock is taken, and every stored step takes the lock again, so no
 * await on the relay happens while the database is held. Both import functions go through one
 * writer call, whose outcome becomes stored, already present, or an error.
 */
#include "mobile_bridge/shared_turns.hpp"

#include <limits>
#include <vector>

#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/relay_client.hpp"
#include "store/query.hpp"
#include "store/session_store.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::mobile_bridge {

// Maps the writer's outcome: kStored gives true, kConflict becomes an error, and any other outcome
// gives false, meaning the row was already there.
std::expected<bool, MobileBridgeError> import_shared_message_with(
    store::SharedMessageWriter& writer, std::string_view session_id, std::string_view message_id,
    std::string_view role, std::string_view content, std::uint64_t seq,
    std::string_view origin_device_id) {
  // The store keeps sequences as signed 64-bit values, so an unsigned value such as 2^63 is
  // refused before the cast could turn it negative.
  if (seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(MobileBridgeError("shared sequence out of range"));
  }
  auto done = writer.import(session_id, message_id, role, content, static_cast<std::int64_t>(seq),
                            origin_device_id);
  if (!done) return std::unexpected(MobileBridgeError(done.error()));
  if (*done == store::SharedMessageImport::kConflict) {
    return std::unexpected(MobileBridgeError("shared message ID conflicts with local content"));
  }
  return *done == store::SharedMessageImport::kStored;
}

std::expected<bool, MobileBridgeError> import_shared_message(
    store::Connection& conn, std::string_view session_id, std::string_view message_id,
    std::string_view role, std::string_view content, std::uint64_t seq,
    std::string_view origin_device_id) {
  // Checked here too, so an out-of-range value fails before a transaction is opened.
  if (seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(MobileBridgeError("shared sequence out of range"));
  }
  // The transaction body can only return a store status, so the import's own result comes out
  // through this variable; a failure of the transaction itself is returned instead of it.
  std::expected<bool, MobileBridgeError> out = false;
  auto done = store::with_transaction(conn, [&]() -> store::StoreResult<void> {
    // The writer is prepared inside the transaction so that its statements run as part of it.
    auto writer = store::SharedMessageWriter::prepare(conn);
    if (!writer) return std::unexpected(std::move(writer.error()));
    out = import_shared_message_with(*writer, session_id, message_id, role, content, seq,
                                     origin_device_id);
    return {};
  });
  if (!done) return std::unexpected(MobileBridgeError(done.error()));
  return out;
}

async::Task<std::expected<void, MobileBridgeError>> mirror_turn_to_phone(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string session_id, std::string content) {
  using Result = std::expected<void, MobileBridgeError>;
  if (auto valid = validate_bridge_identifier(session_id); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // Counts Unicode scalars after invalid UTF-8 is repaired, so the limit is in characters, not
  // bytes: 8000 Chinese characters (24000 bytes) pass, 8001 fail.
  const auto chars = utf8::count_scalars(utf8::to_valid(content));
  // Content made only of white space is refused even though its character count is above zero.
  if (utf8::trim_white_space(content).empty() || chars > kSharedMessageMaxChars) {
    co_return std::unexpected(
        MobileBridgeError("Shared conversation messages must contain 1–8000 characters"));
  }
  auto identity = current_device_identity();
  if (!identity) co_return std::unexpected(MobileBridgeError("Please reconnect this desktop"));
  if (!account) co_return std::unexpected(MobileBridgeError("Mobile relay unavailable"));

  // The same message id is used later for the local row, so the relay's copy and the stored one
  // carry one id.
  const std::string turn_id = new_uuid_v4();
  const std::string message_id = new_uuid_v4();
  std::optional<nlohmann::json> body =
      nlohmann::json{{"turnId", turn_id}, {"message", {{"id", message_id}, {"content", content}}}};
  auto answer = co_await mobile_relay_request(
      *account, "POST", session_path(session_id) + "/turns/start", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The relay's acknowledgement carries the sequence it assigned, and the local row is stored with
  // that number rather than one chosen here.
  const auto seq = acknowledged_seq(*answer);
  if (!seq) co_return std::unexpected(MobileBridgeError("Invalid shared message acknowledgement"));

  // The lock is taken only after the relay has answered, so the request never waits while the
  // database is held.
  auto conn = co_await state->db->lock();
  auto imported = import_shared_message(*conn, session_id, message_id, "user", content, *seq,
                                        identity->device_id);
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  // The open desktop turn is recorded only after the message was imported; a failed import leaves
  // no turn row behind.
  auto recorded = store::db_insert_mobile_desktop_turn(*conn, session_id, turn_id, message_id);
  if (!recorded) co_return std::unexpected(MobileBridgeError(recorded.error()));
  co_return Result{};
}

async::Task<void> report_failed_phone_turns(std::shared_ptr<account::AccountState> account,
                                            std::shared_ptr<state::AppState> state,
                                            std::string session_id) {
  // Pending turns are read under the lock in their own scope, which releases it before any relay
  // request.
  std::vector<store::MobileDesktopTurn> pending;
  {
    auto conn = co_await state->db->lock();
    // A failed read counts as no pending turns, so the function ends quietly.
    pending = store::db_pending_mobile_desktop_turns(*conn).value_or(
        std::vector<store::MobileDesktopTurn>{});
  }
  for (const auto& turn : pending) {
    // Pending turns of every session come back; only the ones of this session are handled.
    if (turn.session_id != session_id) continue;
    // Without an account the relay is not told, but the turn is still completed locally.
    if (account) {
      std::optional<nlohmann::json> body = nlohmann::json{{"status", "failed"}};
      (void)co_await mobile_relay_request(
          *account, "POST",
          session_path(session_id) + "/turns/" + encode_path_segment(turn.turn_id) + "/complete",
          std::move(body));
    }
    // The lock is taken again for each turn, after that turn's relay request, and the local
    // completion happens whether or not the post succeeded.
    auto conn = co_await state->db->lock();
    (void)store::db_complete_mobile_desktop_turn(*conn, turn.turn_id);
  }
}

async::Task<std::expected<nlohmann::json, MobileBridgeError>> mobile_bridge_active_turn(
    std::shared_ptr<account::AccountState> account, std::string session_id) {
  // The session id is checked before it becomes part of a relay path.
  if (auto valid = validate_bridge_identifier(session_id); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  co_return co_await mobile_relay_request(*account, "GET",
                                          session_path(session_id) + "/turns/active", std::nullopt);
}

}  // namespace vv::mobile_bridge
