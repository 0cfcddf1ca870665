// Front-end commands of the skills subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_skills_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kSkills;
  r.pending(kAsync, "list_skills", kOwner);
  r.pending(kAsync, "toggle_skill", kOwner);
  r.pending(kAsync, "scan_skill_catalog", kOwner);
  r.pending(kAsync, "sync_skills_from_disk", kOwner);
  r.pending(kAsync, "verify_skill_runtime", kOwner);
  r.pending(kAsync, "install_skill", kOwner);
  r.pending(kAsync, "uninstall_skill", kOwner);
  r.pending(kAsync, "clawhub_search", kOwner);
  r.pending(kAsync, "clawhub_install", kOwner);
  r.pending(kAsync, "velmora_market_search", kOwner);
  r.pending(kAsync, "velmora_market_install", kOwner);
  r.pending(kAsync, "claude_plugins_list", kOwner);
  r.pending(kAsync, "claude_plugins_detail", kOwner);
  r.pending(kAsync, "claude_plugins_install", kOwner);
  r.pending(kAsync, "openai_skills_list", kOwner);
  r.pending(kAsync, "openai_skills_detail", kOwner);
  r.pending(kAsync, "openai_skills_install", kOwner);
  r.pending(kAsync, "check_skill_compat", kOwner);
  r.pending(kAsync, "promote_skill", kOwner);
  r.pending(kAsync, "discard_draft_skill", kOwner);
  r.pending(kAsync, "lock_skill", kOwner);
  r.pending(kAsync, "unlock_skill", kOwner);
  r.pending(kAsync, "pin_skill", kOwner);
  r.pending(kAsync, "unpin_skill", kOwner);
  r.pending(kAsync, "list_skill_revisions", kOwner);
  r.pending(kAsync, "list_skill_usage", kOwner);
  r.pending(kAsync, "curator_status", kOwner);
  r.pending(kAsync, "curator_run", kOwner);
  r.pending(kAsync, "curator_rollback", kOwner);
  r.pending(kAsync, "restore_archived_skill", kOwner);
}

}  // namespace vv::commands
