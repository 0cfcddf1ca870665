// The bodies of the IDE pane's front-end commands: each takes the application handle (its
// runtime, clock, events and state) and the decoded arguments, and answers a record or an
// `IdeError`. Each runs as its own task on the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "ide/file_io.hpp"
#include "ide/file_tree.hpp"
#include "ide/git.hpp"
#include "ide/ide_error.hpp"
#include "ide/search.hpp"
#include "state/app_state.hpp"

namespace vv::ide {

using App = std::reference_wrapper<host::AppHandle>;

// Takes no App, because the tree walk needs neither clock nor events. A missing depth is handed on
// as missing.
[[nodiscard]] async::Task<std::expected<std::vector<FileTreeNode>, IdeError>> ide_list_files(
    std::string project_dir, std::optional<std::uint64_t> depth);
// Path is used exactly as given; it is not joined to any project folder.
[[nodiscard]] async::Task<std::expected<FileContent, IdeError>> ide_read_file(std::string path);
// Both path and content go to write_file unchanged. The result only says whether the write
// succeeded.
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_write_file(std::string path,
                                                                        std::string content);
// new_path is optional because it is passed on only alongside the action; this layer does not
// require it.
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_file_action(
    std::string path, std::string action, std::optional<std::string> new_path);
// case_sensitive defaults to false when absent. file_pattern goes into the SearchQuery unchanged.
[[nodiscard]] async::Task<std::expected<std::vector<SearchResult>, IdeError>> ide_search_files(
    App app, std::string project_dir, std::string query, std::optional<std::string> file_pattern,
    std::optional<bool> case_sensitive);

// Git commands take App for its runtime and clock. project_dir is the folder git runs in, and each
// call stands alone.
[[nodiscard]] async::Task<std::expected<std::vector<GitFileStatus>, IdeError>> ide_git_status(
    App app, std::string project_dir);
// base is an optional revision; one that starts with "-" is refused before git runs.
[[nodiscard]] async::Task<std::expected<GitDiffResult, IdeError>> ide_git_diff(
    App app, std::string project_dir, std::string path, std::optional<std::string> base);
// git_ref is the revision that path is read at; both are passed through to git_file_at_ref.
[[nodiscard]] async::Task<std::expected<FileContent, IdeError>> ide_git_file_at_ref(
    App app, std::string project_dir, std::string path, std::string git_ref);
// path is placed after "--" by the git layer, so it cannot act as a git option.
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_git_add(App app,
                                                                     std::string project_dir,
                                                                     std::string path);
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_git_reset(App app,
                                                                       std::string project_dir,
                                                                       std::string path);
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_git_add_all(App app,
                                                                         std::string project_dir);
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_git_reset_all(App app,
                                                                           std::string project_dir);
// A branch name that starts with "-" is refused before git runs; the answer text comes from
// git_checkout.
[[nodiscard]] async::Task<std::expected<std::string, IdeError>> ide_git_checkout(
    App app, std::string project_dir, std::string branch);
[[nodiscard]] async::Task<std::expected<std::string, IdeError>> ide_git_create_branch(
    App app, std::string project_dir, std::string branch);
// The message reaches git on standard input rather than as an argument.
[[nodiscard]] async::Task<std::expected<std::string, IdeError>> ide_git_commit(
    App app, std::string project_dir, std::string message);
[[nodiscard]] async::Task<std::expected<std::vector<GitBranchInfo>, IdeError>> ide_git_branches(
    App app, std::string project_dir);

using State = std::shared_ptr<state::AppState>;

// Terminal commands take State for the registry it holds; only creation also needs App, for the
// runtime and event sink.
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_terminal_create(
    App app, State state, std::string terminal_id, std::string project_dir,
    std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows);
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_terminal_write(State state,
                                                                            std::string terminal_id,
                                                                            std::string data);
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_terminal_resize(
    State state, std::string terminal_id, std::uint16_t cols, std::uint16_t rows);
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_terminal_destroy(
    State state, std::string terminal_id);
// Starting a watcher needs App for its event sink, while stopping needs only State and the folder.
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_start_watcher(App app, State state,
                                                                           std::string project_dir);
[[nodiscard]] async::Task<std::expected<void, IdeError>> ide_stop_watcher(State state,
                                                                          std::string project_dir);

}  // namespace vv::ide
