// Front-end commands of the file journal subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_journal_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kJournal;
  r.pending(kAsync, "journal_list_changes", kOwner);
  r.pending(kAsync, "journal_undo_last", kOwner);
  r.pending(kAsync, "journal_review", kOwner);
  r.pending(kAsync, "journal_diff", kOwner);
  r.pending(kAsync, "journal_restore_file", kOwner);
}

}  // namespace vv::commands
