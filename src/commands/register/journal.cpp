// Front-end commands of the file journal subsystem.
#include "commands/register/registrations.hpp"
#include "file_journal/journal_commands.hpp"

namespace vv::commands {

// Adds the file journal rows, all asynchronous and all bound to the application state and a
// sessionId. Going down the rows, the arguments narrow from a session to a workspace root, then a
// turn key, then a single path.
void register_journal_commands(CommandRegistry& r) {
  namespace fj = file_journal;
  constexpr Owner kOwner = Owner::kJournal;
  r.add(kAsync, "journal_list_changes", kOwner, fj::journal_list_changes,
        state<state::AppState>("state"), arg<std::string>("sessionId"));
  r.add(kAsync, "journal_undo_last", kOwner, fj::journal_undo_last, state<state::AppState>("state"),
        arg<std::string>("sessionId"));
  // turnKey is optional here but required by the diff and restore rows.
  r.add(kAsync, "journal_review", kOwner, fj::journal_review, state<state::AppState>("state"),
        arg<std::string>("sessionId"), arg<std::string>("workspaceRoot"),
        arg<std::optional<std::string>>("turnKey"));
  r.add(kAsync, "journal_diff", kOwner, fj::journal_diff, state<state::AppState>("state"),
        arg<std::string>("sessionId"), arg<std::string>("workspaceRoot"),
        arg<std::string>("turnKey"), arg<std::string>("path"));
  // Restore is the only journal row that also takes expectedAfterHash and a required confirmed
  // flag.
  r.add(kAsync, "journal_restore_file", kOwner, fj::journal_restore_file,
        state<state::AppState>("state"), arg<std::string>("sessionId"),
        arg<std::string>("workspaceRoot"), arg<std::string>("turnKey"), arg<std::string>("path"),
        arg<std::string>("expectedAfterHash"), arg<bool>("confirmed"));
}

}  // namespace vv::commands
