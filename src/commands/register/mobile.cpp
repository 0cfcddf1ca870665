// Front-end commands of the mobile bridge subsystem.
#include "account/account_state.hpp"
#include "commands/register/registrations.hpp"
#include "mobile_bridge/attachment_open.hpp"
#include "mobile_bridge/attachment_transfer.hpp"
#include "mobile_bridge/bridge_worker.hpp"
#include "mobile_bridge/pairing_commands.hpp"
#include "mobile_bridge/session_sync.hpp"
#include "mobile_bridge/shared_turns.hpp"
#include "mobile_bridge/task_events.hpp"
#include "mobile_bridge/task_run.hpp"
#include "state/app_state.hpp"

namespace vv::commands {

// Adds the mobile bridge rows. Most rows take the account state. set_device, sign_out, sync,
// unlink and start_worker also take the application state.
void register_mobile_commands(CommandRegistry& r) {
  using account::AccountState;
  using state::AppState;
  namespace mb = mobile_bridge;
  constexpr Owner kOwner = Owner::kMobile;
  // Pairing starts from the account state alone, and the pairing status row then takes a
  // pairingId.
  r.add(kAsync, "mobile_bridge_start_pairing", kOwner, mb::mobile_bridge_start_pairing,
        state<AccountState>("account"));
  r.add(kAsync, "mobile_bridge_set_device", kOwner, mb::mobile_bridge_set_device,
        state<AccountState>("account"), state<AppState>("state"), arg<std::string>("deviceId"),
        arg<std::string>("deviceToken"));
  r.add(kAsync, "mobile_bridge_sign_out", kOwner, mb::mobile_bridge_sign_out,
        state<AccountState>("account"), state<AppState>("state"));
  r.add(kAsync, "mobile_bridge_pairing_status", kOwner, mb::mobile_bridge_pairing_status,
        state<AccountState>("account"), arg<std::string>("pairingId"));
  r.add(kAsync, "mobile_bridge_sync", kOwner, mb::mobile_bridge_sync,
        state<AccountState>("account"), state<AppState>("state"),
        arg<std::string>("desktopDeviceId"));
  r.add(kAsync, "mobile_bridge_active_turn", kOwner, mb::mobile_bridge_active_turn,
        state<AccountState>("account"), arg<std::string>("sessionId"));
  // task_events and changes both take an unsigned 64-bit afterSeq, and signals takes an after
  // value of the same type.
  r.add(kAsync, "mobile_bridge_task_events", kOwner, mb::mobile_bridge_task_events,
        state<AccountState>("account"), arg<std::string>("sessionId"), arg<uint64_t>("afterSeq"));
  r.add(kAsync, "mobile_bridge_attachments", kOwner, mb::mobile_bridge_attachments,
        state<AccountState>("account"), arg<std::string>("sessionId"));
  // Opening an attachment needs only its id and no state. authorize and read_chunk also bind the
  // account state and an offset.
  r.add(kAsync, "mobile_attachment_open", kOwner, mb::mobile_attachment_open,
        arg<std::string>("attachmentId"));
  // authorize takes the mobile device id and a ticket along with the starting offset.
  r.add(kAsync, "mobile_attachment_authorize", kOwner, mb::mobile_attachment_authorize,
        state<AccountState>("account"), arg<std::string>("attachmentId"),
        arg<std::string>("mobileDeviceId"), arg<std::string>("ticket"), arg<uint64_t>("offset"));
  // offset and length are both unsigned 64-bit values.
  r.add(kAsync, "mobile_attachment_read_chunk", kOwner, mb::mobile_attachment_read_chunk,
        state<AccountState>("account"), arg<std::string>("attachmentId"), arg<uint64_t>("offset"),
        arg<uint64_t>("length"));
  // This is one of two synchronous rows in this file, the other being stop_worker. It takes only
  // the attachment id.
  r.add(kSync, "mobile_attachment_cancel", kOwner, mb::mobile_attachment_cancel,
        arg<std::string>("attachmentId"));
  r.add(kAsync, "mobile_bridge_changes", kOwner, mb::mobile_bridge_changes,
        state<AccountState>("account"), arg<uint64_t>("afterSeq"));
  r.add(kAsync, "mobile_bridge_tasks", kOwner, mb::mobile_bridge_tasks,
        state<AccountState>("account"));
  r.add(kAsync, "mobile_bridge_devices", kOwner, mb::mobile_bridge_devices,
        state<AccountState>("account"));
  r.add(kAsync, "mobile_bridge_unlink", kOwner, mb::mobile_bridge_unlink,
        state<AccountState>("account"), state<AppState>("state"),
        arg<std::string>("desktopDeviceId"), arg<std::string>("mobileDeviceId"));
  r.add(kAsync, "mobile_bridge_signals", kOwner, mb::mobile_bridge_signals,
        state<AccountState>("account"), arg<std::string>("deviceId"), arg<uint64_t>("after"));
  // A signal names four device ids and a kind string. Its payload is bound as raw JSON rather than
  // a typed struct.
  r.add(kAsync, "mobile_bridge_send_signal", kOwner, mb::mobile_bridge_send_signal,
        state<AccountState>("account"), arg<std::string>("desktopDeviceId"),
        arg<std::string>("mobileDeviceId"), arg<std::string>("senderDeviceId"),
        arg<std::string>("recipientDeviceId"), arg<std::string>("kind"),
        arg<nlohmann::json>("payload"));
  // Starting the worker is the only row here that takes the app handle together with both states.
  // Stopping it is synchronous and takes no bindings.
  r.add(kAsync, "mobile_bridge_start_worker", kOwner, mb::mobile_bridge_start_worker, app_handle(),
        state<AppState>("state"), state<AccountState>("account"),
        arg<std::string>("desktopDeviceId"));
  r.add(kSync, "mobile_bridge_stop_worker", kOwner, mb::mobile_bridge_stop_worker);
}

}  // namespace vv::commands
