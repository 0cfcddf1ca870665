// Front-end commands of the IDE pane subsystem.
#include "commands/register/registrations.hpp"
#include "ide/file_io.hpp"
#include "ide/ide_commands.hpp"
#include "ide/lsp_commands.hpp"

namespace vv::commands {

// Adds the IDE rows, all asynchronous. File reads and writes take only front-end arguments, and
// the search and git rows add the app handle. Terminal, watcher and language-server rows take the
// application state, and the rows that create or start something take the app handle as well.
void register_ide_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kIde;
  // depth is optional and unsigned, so a caller may leave it out.
  r.add(kAsync, "ide_list_files", kOwner, ide::ide_list_files, arg<std::string>("projectDir"),
        arg<std::optional<std::uint64_t>>("depth"));
  r.add(kAsync, "ide_read_file", kOwner, ide::ide_read_file, arg<std::string>("path"));
  r.add(kAsync, "ide_write_file", kOwner, ide::ide_write_file, arg<std::string>("path"),
        arg<std::string>("content"));
  // one_of checks action against ide::kFileActions, the only argument in the whole table with such
  // a constraint. newPath is optional.
  r.add(kAsync, "ide_file_action", kOwner, ide::ide_file_action, arg<std::string>("path"),
        arg<std::string>("action").one_of(ide::kFileActions),
        arg<std::optional<std::string>>("newPath"));
  // filePattern and caseSensitive are both optional, while projectDir and query must be sent.
  r.add(kAsync, "ide_search_files", kOwner, ide::ide_search_files, app_handle(),
        arg<std::string>("projectDir"), arg<std::string>("query"),
        arg<std::optional<std::string>>("filePattern"), arg<std::optional<bool>>("caseSensitive"));
  r.add(kAsync, "ide_git_status", kOwner, ide::ide_git_status, app_handle(),
        arg<std::string>("projectDir"));
  // Only base is optional here; projectDir and path are required.
  r.add(kAsync, "ide_git_diff", kOwner, ide::ide_git_diff, app_handle(),
        arg<std::string>("projectDir"), arg<std::string>("path"),
        arg<std::optional<std::string>>("base"));
  r.add(kAsync, "ide_git_branches", kOwner, ide::ide_git_branches, app_handle(),
        arg<std::string>("projectDir"));
  r.add(kAsync, "ide_git_file_at_ref", kOwner, ide::ide_git_file_at_ref, app_handle(),
        arg<std::string>("projectDir"), arg<std::string>("path"), arg<std::string>("gitRef"));
  r.add(kAsync, "ide_git_add", kOwner, ide::ide_git_add, app_handle(),
        arg<std::string>("projectDir"), arg<std::string>("path"));
  r.add(kAsync, "ide_git_reset", kOwner, ide::ide_git_reset, app_handle(),
        arg<std::string>("projectDir"), arg<std::string>("path"));
  r.add(kAsync, "ide_git_add_all", kOwner, ide::ide_git_add_all, app_handle(),
        arg<std::string>("projectDir"));
  r.add(kAsync, "ide_git_reset_all", kOwner, ide::ide_git_reset_all, app_handle(),
        arg<std::string>("projectDir"));
  r.add(kAsync, "ide_git_commit", kOwner, ide::ide_git_commit, app_handle(),
        arg<std::string>("projectDir"), arg<std::string>("message"));
  r.add(kAsync, "ide_git_checkout", kOwner, ide::ide_git_checkout, app_handle(),
        arg<std::string>("projectDir"), arg<std::string>("branch"));
  r.add(kAsync, "ide_git_create_branch", kOwner, ide::ide_git_create_branch, app_handle(),
        arg<std::string>("projectDir"), arg<std::string>("branch"));
  // terminalId comes from the caller and is the same key the write, resize and destroy rows take.
  // cols and rows are optional 16-bit values at creation.
  r.add(kAsync, "ide_terminal_create", kOwner, ide::ide_terminal_create, app_handle(),
        state<state::AppState>("state"), arg<std::string>("terminalId"),
        arg<std::string>("projectDir"), arg<std::optional<std::uint16_t>>("cols"),
        arg<std::optional<std::uint16_t>>("rows"));
  r.add(kAsync, "ide_terminal_write", kOwner, ide::ide_terminal_write,
        state<state::AppState>("state"), arg<std::string>("terminalId"), arg<std::string>("data"));
  // Unlike creation, resize requires both cols and rows.
  r.add(kAsync, "ide_terminal_resize", kOwner, ide::ide_terminal_resize,
        state<state::AppState>("state"), arg<std::string>("terminalId"), arg<std::uint16_t>("cols"),
        arg<std::uint16_t>("rows"));
  r.add(kAsync, "ide_terminal_destroy", kOwner, ide::ide_terminal_destroy,
        state<state::AppState>("state"), arg<std::string>("terminalId"));
  // Watchers are started and stopped by projectDir, the only front-end argument either row takes.
  r.add(kAsync, "ide_start_watcher", kOwner, ide::ide_start_watcher, app_handle(),
        state<state::AppState>("state"), arg<std::string>("projectDir"));
  r.add(kAsync, "ide_stop_watcher", kOwner, ide::ide_stop_watcher, state<state::AppState>("state"),
        arg<std::string>("projectDir"));
  // The only IDE row with no bindings at all.
  r.add(kAsync, "ide_lsp_list_languages", kOwner, ide::ide_lsp_list_languages);
  // Language servers are started and stopped by the projectDir and language pair.
  r.add(kAsync, "ide_lsp_start", kOwner, ide::ide_lsp_start, app_handle(),
        state<state::AppState>("state"), arg<std::string>("projectDir"),
        arg<std::string>("language"));
  r.add(kAsync, "ide_lsp_stop", kOwner, ide::ide_lsp_stop, state<state::AppState>("state"),
        arg<std::string>("projectDir"), arg<std::string>("language"));
}

}  // namespace vv::commands
