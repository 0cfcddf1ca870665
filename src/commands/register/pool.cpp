// Front-end commands of the agent pool and coordination subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_pool_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kPool;
  r.pending(kAsync, "get_fish_dir", kOwner);
  r.pending(kAsync, "list_fish", kOwner);
  r.pending(kAsync, "run_collaboration_trial", kOwner);
  r.pending(kAsync, "list_pool_sessions", kOwner);
  r.pending(kAsync, "create_pool_session", kOwner);
  r.pending(kAsync, "delete_pool_session", kOwner);
  r.pending(kAsync, "get_pool_messages", kOwner);
  r.pending(kAsync, "send_pool_message", kOwner);
  r.pending(kAsync, "get_pool_org_spec", kOwner);
  r.pending(kAsync, "update_pool_org_spec", kOwner);
  r.pending(kAsync, "update_pool_session_config", kOwner);
  r.pending(kAsync, "update_pool_session_dir", kOwner);
  r.pending(kAsync, "list_pool_members", kOwner);
  r.pending(kAsync, "add_pool_member", kOwner);
  r.pending(kAsync, "remove_pool_member", kOwner);
  r.pending(kAsync, "dispatch_zir_task", kOwner);
  r.pending(kAsync, "cancel_zir_task", kOwner);
  r.pending(kAsync, "handle_pool_mention", kOwner);
  r.pending(kAsync, "pause_pool_session", kOwner);
  r.pending(kAsync, "resume_pool_session", kOwner);
  r.pending(kAsync, "archive_pool_session", kOwner);
  r.pending(kAsync, "list_kois", kOwner);
  r.pending(kAsync, "get_zir", kOwner);
  r.pending(kAsync, "create_zir", kOwner);
  r.pending(kAsync, "update_zir", kOwner);
  r.pending(kAsync, "delete_zir", kOwner);
  r.pending(kAsync, "get_zir_delete_info", kOwner);
  r.pending(kAsync, "set_zir_active", kOwner);
  r.pending(kAsync, "get_zir_palette", kOwner);
  r.pending(kAsync, "dedup_kois", kOwner);
  r.pending(kAsync, "list_zir_todos", kOwner);
  r.pending(kAsync, "create_zir_todo", kOwner);
  r.pending(kAsync, "update_zir_todo", kOwner);
  r.pending(kAsync, "claim_zir_todo", kOwner);
  r.pending(kAsync, "complete_zir_todo", kOwner);
  r.pending(kAsync, "resume_zir_todo", kOwner);
  r.pending(kAsync, "delete_zir_todo", kOwner);
}

}  // namespace vv::commands
