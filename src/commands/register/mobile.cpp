// Front-end commands of the mobile bridge subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_mobile_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kMobile;
  r.pending(kAsync, "mobile_bridge_start_pairing", kOwner);
  r.pending(kAsync, "mobile_bridge_set_device", kOwner);
  r.pending(kAsync, "mobile_bridge_sign_out", kOwner);
  r.pending(kAsync, "mobile_bridge_pairing_status", kOwner);
  r.pending(kAsync, "mobile_bridge_sync", kOwner);
  r.pending(kAsync, "mobile_bridge_active_turn", kOwner);
  r.pending(kAsync, "mobile_bridge_task_events", kOwner);
  r.pending(kAsync, "mobile_bridge_attachments", kOwner);
  r.pending(kAsync, "mobile_attachment_open", kOwner);
  r.pending(kAsync, "mobile_attachment_authorize", kOwner);
  r.pending(kAsync, "mobile_attachment_read_chunk", kOwner);
  r.pending(kSync, "mobile_attachment_cancel", kOwner);
  r.pending(kAsync, "mobile_bridge_changes", kOwner);
  r.pending(kAsync, "mobile_bridge_tasks", kOwner);
  r.pending(kAsync, "mobile_bridge_devices", kOwner);
  r.pending(kAsync, "mobile_bridge_unlink", kOwner);
  r.pending(kAsync, "mobile_bridge_signals", kOwner);
  r.pending(kAsync, "mobile_bridge_send_signal", kOwner);
  r.pending(kAsync, "mobile_bridge_start_worker", kOwner);
  r.pending(kSync, "mobile_bridge_stop_worker", kOwner);
}

}  // namespace vv::commands
