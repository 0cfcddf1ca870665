// Front-end commands of the IDE pane subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_ide_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kIde;
  r.pending(kAsync, "ide_list_files", kOwner);
  r.pending(kAsync, "ide_read_file", kOwner);
  r.pending(kAsync, "ide_write_file", kOwner);
  r.pending(kAsync, "ide_file_action", kOwner);
  r.pending(kAsync, "ide_search_files", kOwner);
  r.pending(kAsync, "ide_git_status", kOwner);
  r.pending(kAsync, "ide_git_diff", kOwner);
  r.pending(kAsync, "ide_git_branches", kOwner);
  r.pending(kAsync, "ide_git_file_at_ref", kOwner);
  r.pending(kAsync, "ide_git_add", kOwner);
  r.pending(kAsync, "ide_git_reset", kOwner);
  r.pending(kAsync, "ide_git_add_all", kOwner);
  r.pending(kAsync, "ide_git_reset_all", kOwner);
  r.pending(kAsync, "ide_git_commit", kOwner);
  r.pending(kAsync, "ide_git_checkout", kOwner);
  r.pending(kAsync, "ide_git_create_branch", kOwner);
  r.pending(kAsync, "ide_terminal_create", kOwner);
  r.pending(kAsync, "ide_terminal_write", kOwner);
  r.pending(kAsync, "ide_terminal_resize", kOwner);
  r.pending(kAsync, "ide_terminal_destroy", kOwner);
  r.pending(kAsync, "ide_start_watcher", kOwner);
  r.pending(kAsync, "ide_stop_watcher", kOwner);
  r.pending(kAsync, "ide_lsp_list_languages", kOwner);
  r.pending(kAsync, "ide_lsp_start", kOwner);
  r.pending(kAsync, "ide_lsp_stop", kOwner);
}

}  // namespace vv::commands
