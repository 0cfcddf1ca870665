/*
 * Implements the pairing and device commands on top of mobile_relay_request. Most of them validate
 * their identifiers with check_ids, percent-encode them into the relay path, and return the
 * relay's JSON or error unchanged. mobile_bridge_set_device and mobile_bridge_sign_out hold
 * identity_change_lock for their whole run and discard local state tied to the old identity:
 * shared sessions, session cursors, attachment transfers and the mobile worker. Starting a pairing
 * first offers the stored device identity and falls back to a pairing without it when the relay
 * refuses that identity with 403. mobile_bridge_unlink drops local transfers for a phone only
 * after the relay confirms the unlink.
 */
#include "mobile_bridge/pairing_commands.hpp"

#include <cstdlib>

#include "host/app_handle.hpp"
#include "mobile_bridge/attachment_transfer.hpp"
#include "mobile_bridge/bridge_worker.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/relay_client.hpp"
#include "mobile_bridge/session_sync.hpp"
#include "store/session_store.hpp"
#include "store/shared_message_store.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::mobile_bridge {

namespace {

// Used when COMPUTERNAME is unset or not valid UTF-8, when it cannot be split into scalars, and
// when nothing is left after filtering.
constexpr std::string_view kDefaultDesktopName = "Velmora Vido Windows";
// The limit counts Unicode scalars, not bytes.
constexpr std::size_t kDesktopNameChars = 80;

// Does nothing when no app handle is attached, so these commands also work without a window.
void emit(state::AppState& state, std::string_view name) {
  if (state.app_handle != nullptr) (void)state.app_handle->events().emit(name, nullptr);
}

// Deletes every local shared session, in the database's order; the first failure stops.
async::Task<std::expected<void, MobileBridgeError>> delete_mobile_sessions(state::AppState& state) {
  // The database connection is held across every delete. The first failure returns at once, and
  // sessions already deleted stay deleted.
  auto conn = co_await state.db->lock();
  auto ids = store::db_mobile_session_ids(*conn);
  if (!ids) co_return std::unexpected(MobileBridgeError(ids.error()));
  for (const auto& id : *ids) {
    auto deleted = store::db_delete_chat_session(*conn, id);
    if (!deleted) co_return std::unexpected(MobileBridgeError(deleted.error()));
  }
  co_return std::expected<void, MobileBridgeError>{};
}

// Returns the error of the first id that fails validation; later ids are not checked.
std::expected<void, MobileBridgeError> check_ids(std::initializer_list<std::string_view> ids) {
  for (auto id : ids) {
    if (auto valid = validate_bridge_identifier(id); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  return {};
}

}  // namespace

std::string desktop_pairing_name(const char* computer_name) {
  // A null name or one with invalid UTF-8 gets the default name without any trimming.
  if (computer_name == nullptr || !utf8::is_valid(computer_name)) {
    return std::string(kDefaultDesktopName);
  }
  // Only the ends are trimmed. For "  Office\tPC  " this leaves "Office\tPC", and the tab is then
  // dropped below, giving "OfficePC".
  auto scalars = utf8::scalars_of(utf8::trim_white_space(computer_name));
  std::string out;
  std::size_t kept = 0;
  // If splitting into scalars fails, the loop sees an empty string and the default name is
  // returned.
  for (char32_t c : scalars.value_or(std::u32string{})) {
    // Drops C0 controls, DEL and the C1 range. Dropped characters do not count toward the
    // 80-character limit.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    // The limit is checked before appending, so at most exactly 80 scalars are kept.
    if (kept == kDesktopNameChars) break;
    utf8::append_scalar(out, c);
    ++kept;
  }
  return out.empty() ? std::string(kDefaultDesktopName) : out;
}

async::Task<RelayJson> mobile_bridge_start_pairing(std::shared_ptr<account::AccountState> account) {
  const std::string name = desktop_pairing_name(std::getenv("COMPUTERNAME"));
  // With a stored identity, the pairing names this desktop's existing device id so the relay can
  // reuse it.
  if (auto identity = current_device_identity()) {
    std::optional<nlohmann::json> body =
        nlohmann::json{{"desktopDeviceId", identity->device_id}, {"desktopName", name}};
    auto answer = co_await mobile_relay_request(*account, "POST", "/pairings", std::move(body));
    // A success, or any error other than HTTP 403, is returned as is; only 403 discards the
    // identity and retries.
    if (answer || !answer.error().relay_status_is(403)) co_return answer;
    // The relay no longer accepts this identity: pair afresh without it.
    set_device_identity(std::nullopt);
    // Failing to delete the stored identity is only logged; the pairing still goes ahead without
    // it.
    if (auto forgotten = forget_device_identity(account->data_dir()); !forgotten) {
      log::warn(kMobileLogTarget,
                "Unable to remove the stored mobile device identity: " + forgotten.error().text());
    }
  }
  // A fresh pairing sends only the name, so the relay assigns the device.
  std::optional<nlohmann::json> body = nlohmann::json{{"desktopName", name}};
  co_return co_await mobile_relay_request(*account, "POST", "/pairings", std::move(body));
}

async::Task<RelayJson> mobile_bridge_pairing_status(std::shared_ptr<account::AccountState> account,
                                                    std::string pairing_id) {
  // The pairing id is validated before it is placed in the path.
  if (auto valid = check_ids({pairing_id}); !valid) co_return std::unexpected(valid.error());
  co_return co_await mobile_relay_request(
      *account, "GET", "/pairings/" + encode_path_segment(pairing_id), std::nullopt);
}

async::Task<std::expected<void, MobileBridgeError>> mobile_bridge_set_device(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::string device_id, std::string device_token) {
  using Result = std::expected<void, MobileBridgeError>;
  if (auto valid = check_ids({device_id}); !valid) co_return std::unexpected(valid.error());
  // Rejected before the lock is taken, so a bad token changes nothing.
  if (!is_valid_device_token(device_token)) {
    co_return std::unexpected(MobileBridgeError("Invalid device token"));
  }
  // The guard lives until the coroutine returns, so no other identity change or sign-out can
  // interleave with this one.
  auto change = co_await identity_change_lock().lock();
  const DeviceIdentity next{std::move(device_id), std::move(device_token)};
  // Setting the same id and token again skips every clearing step and only re-sets the identity in
  // memory.
  const bool changed = current_device_identity() != next;
  if (changed) {
    // Sessions are deleted before the new identity is saved. If deletion fails, the new identity
    // is neither saved nor set.
    auto cleared = co_await delete_mobile_sessions(*state);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    clear_session_cursors();
    // If saving fails, the sessions are already deleted and the cursors cleared, but the in-memory
    // identity is left as it was.
    if (auto saved = save_device_identity(account->data_dir(), next); !saved) {
      co_return std::unexpected(
          MobileBridgeError("Unable to store the device identity: " + saved.error().text()));
    }
  }
  // The in-memory identity is switched only after the stored one has been saved.
  set_device_identity(next);
  if (changed) {
    // Transfers are cleared and the worker stopped only on a real change, after the new identity
    // is in place.
    clear_attachment_transfers();
    stop_mobile_worker();
    emit(*state, "mobile_bridge_link_changed");
    emit(*state, "mobile_bridge_updated");
  }
  co_return Result{};
}

async::Task<std::expected<void, MobileBridgeError>> mobile_bridge_sign_out(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state) {
  using Result = std::expected<void, MobileBridgeError>;
  auto change = co_await identity_change_lock().lock();
  // The worker is stopped before the identity is cleared.
  stop_mobile_worker();
  set_device_identity(std::nullopt);
  clear_attachment_transfers();
  // As with pairing, failing to delete the stored identity is only logged; the sign-out continues.
  if (auto forgotten = forget_device_identity(account->data_dir()); !forgotten) {
    log::warn(kMobileLogTarget,
              "Unable to remove the stored mobile device identity: " + forgotten.error().text());
  }
  // A database failure here returns an error, but the identity, transfers and worker have already
  // been discarded.
  auto cleared = co_await delete_mobile_sessions(*state);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  clear_session_cursors();
  emit(*state, "mobile_bridge_updated");
  co_return Result{};
}

async::Task<RelayJson> mobile_bridge_devices(std::shared_ptr<account::AccountState> account) {
  co_return co_await mobile_relay_request(*account, "GET", "/devices", std::nullopt);
}

async::Task<RelayJson> mobile_bridge_unlink(std::shared_ptr<account::AccountState> account,
                                            std::shared_ptr<state::AppState> state,
                                            std::string desktop_device_id,
                                            std::string mobile_device_id) {
  // Both ids are checked before the request; the first invalid one is reported.
  if (auto valid = check_ids({desktop_device_id, mobile_device_id}); !valid) {
    co_return std::unexpected(valid.error());
  }
  auto answer = co_await mobile_relay_request(*account, "DELETE",
                                              "/links/" + encode_path_segment(desktop_device_id) +
                                                  "/" + encode_path_segment(mobile_device_id),
                                              std::nullopt);
  // If the relay refuses or fails, no local state is touched.
  if (!answer) co_return answer;
  // Local transfers for that phone are dropped only once the relay has confirmed the unlink.
  drop_transfers_for_mobile_device(mobile_device_id);
  emit(*state, "mobile_bridge_link_changed");
  emit(*state, "mobile_bridge_updated");
  co_return answer;
}

async::Task<RelayJson> mobile_bridge_signals(std::shared_ptr<account::AccountState> account,
                                             std::string device_id, std::uint64_t after) {
  // The device id is percent-encoded as a query value; `after` is a plain decimal number.
  if (auto valid = check_ids({device_id}); !valid) co_return std::unexpected(valid.error());
  co_return co_await mobile_relay_request(
      *account, "GET",
      "/signals?deviceId=" + encode_path_segment(device_id) +
          "&after=" + encode_path_segment(std::to_string(after)),
      std::nullopt);
}

async::Task<RelayJson> mobile_bridge_send_signal(std::shared_ptr<account::AccountState> account,
                                                 std::string desktop_device_id,
                                                 std::string mobile_device_id,
                                                 std::string sender_device_id,
                                                 std::string recipient_device_id, std::string kind,
                                                 nlohmann::json payload) {
  if (auto valid =
          check_ids({desktop_device_id, mobile_device_id, sender_device_id, recipient_device_id});
      !valid) {
    co_return std::unexpected(valid.error());
  }
  // Only the three signalling kinds are accepted, and the payload must be a JSON object; anything
  // else is refused before any request.
  if ((kind != "offer" && kind != "answer" && kind != "candidate") || !payload.is_object()) {
    co_return std::unexpected(MobileBridgeError("Invalid signal"));
  }
  // All four device ids and the payload are forwarded exactly as given; the relay decides who may
  // send to whom.
  std::optional<nlohmann::json> body = nlohmann::json{
      {"desktopDeviceId", desktop_device_id},     {"kind", kind},
      {"mobileDeviceId", mobile_device_id},       {"payload", std::move(payload)},
      {"recipientDeviceId", recipient_device_id}, {"senderDeviceId", sender_device_id}};
  co_return co_await mobile_relay_request(*account, "POST", "/signals", std::move(body));
}

async::Task<RelayJson> mobile_bridge_changes(std::shared_ptr<account::AccountState> account,
                                             std::uint64_t after_seq) {
  // The sequence is sent in decimal as the afterSeq query value.
  co_return co_await mobile_relay_request(
      *account, "GET", "/changes?afterSeq=" + encode_path_segment(std::to_string(after_seq)),
      std::nullopt);
}

}  // namespace vv::mobile_bridge
