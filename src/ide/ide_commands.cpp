/*
 * Bridges each IDE front-end command to the code that does its work. File tree, read, write and
 * file-action calls are moved onto the blocking pool. Search and git calls are given the
 * application's runtime and clock. Terminal and watcher calls reach the registries held in the
 * shared application state. Every git command builds a fresh GitContext for the project folder
 * through git_in, so nothing about git is kept between calls. Each body awaits exactly one callee
 * and hands back its record or IdeError unchanged.
 */
#include "ide/ide_commands.hpp"

#include "async/task.hpp"
#include "ide/terminal.hpp"
#include "ide/watcher.hpp"

namespace vv::ide {

namespace {

// GitContext holds the handle's runtime and clock by reference, so it must not outlive the handle.
// The folder is moved into the context.
GitContext git_in(host::AppHandle& app, std::string project_dir) {
  return GitContext{app.runtime(), app.clock(), std::move(project_dir)};
}

}  // namespace

// File walks, reads and writes run on the blocking pool: a large tree or a slow disk must not
// hold the bridge thread that delivered the call, and with it every other call on that thread.
async::Task<std::expected<std::vector<FileTreeNode>, IdeError>> ide_list_files(
    std::string project_dir, std::optional<std::uint64_t> depth) {
  // The lambda captures the coroutine's parameters by reference. This holds because project_dir
  // and depth live in the coroutine frame, which stays alive while the coroutine is suspended on
  // run_blocking.
  co_return co_await async::run_blocking([&] { return list_files(project_dir, depth); });
}

async::Task<std::expected<FileContent, IdeError>> ide_read_file(std::string path) {
  // The same reference capture as the tree walk: path stays in the coroutine frame until the
  // blocking call returns.
  co_return co_await async::run_blocking([&] { return read_file(path); });
}

async::Task<std::expected<void, IdeError>> ide_write_file(std::string path, std::string content) {
  // Capturing by reference means the file body is not copied into the lambda before it reaches
  // write_file.
  co_return co_await async::run_blocking([&] { return write_file(path, content); });
}

async::Task<std::expected<void, IdeError>> ide_file_action(std::string path, std::string action,
                                                           std::optional<std::string> new_path) {
  // Action and new_path are not checked here; all three values are handed on to file_action as
  // they are.
  co_return co_await async::run_blocking([&] { return file_action(path, action, new_path); });
}

async::Task<std::expected<std::vector<SearchResult>, IdeError>> ide_search_files(
    App app, std::string project_dir, std::string query, std::optional<std::string> file_pattern,
    std::optional<bool> case_sensitive) {
  // A missing case_sensitive flag becomes false; for example, a front end that sends no flag gets
  // a case-insensitive search.
  SearchQuery q{std::move(project_dir), std::move(query), std::move(file_pattern),
                case_sensitive.value_or(false)};
  // Unlike the file calls, search is not wrapped in run_blocking. It is given the runtime and
  // clock and awaited directly.
  co_return co_await search_files(app.get().runtime(), app.get().clock(), std::move(q));
}

async::Task<std::expected<std::vector<GitFileStatus>, IdeError>> ide_git_status(
    App app, std::string project_dir) {
  // Each call gets its own context. The handle's runtime and clock stay borrowed only for the
  // duration of this await.
  co_return co_await git_status(git_in(app, std::move(project_dir)));
}

async::Task<std::expected<GitDiffResult, IdeError>> ide_git_diff(App app, std::string project_dir,
                                                                 std::string path,
                                                                 std::optional<std::string> base) {
  // A missing base is passed on as a missing value; no default revision is chosen here.
  co_return co_await git_diff(git_in(app, std::move(project_dir)), std::move(path),
                              std::move(base));
}

async::Task<std::expected<FileContent, IdeError>> ide_git_file_at_ref(App app,
                                                                      std::string project_dir,
                                                                      std::string path,
                                                                      std::string git_ref) {
  // No check is made on git_ref here. As git.hpp states, a revision that starts with "-" is
  // refused before git runs.
  co_return co_await git_file_at_ref(git_in(app, std::move(project_dir)), std::move(path),
                                     std::move(git_ref));
}

async::Task<std::expected<void, IdeError>> ide_git_add(App app, std::string project_dir,
                                                       std::string path) {
  // Path is not checked here, because the git layer places every path after "--".
  co_return co_await git_add(git_in(app, std::move(project_dir)), std::move(path));
}

async::Task<std::expected<void, IdeError>> ide_git_reset(App app, std::string project_dir,
                                                         std::string path) {
  co_return co_await git_reset(git_in(app, std::move(project_dir)), std::move(path));
}

async::Task<std::expected<void, IdeError>> ide_git_add_all(App app, std::string project_dir) {
  co_return co_await git_add_all(git_in(app, std::move(project_dir)));
}

async::Task<std::expected<void, IdeError>> ide_git_reset_all(App app, std::string project_dir) {
  co_return co_await git_reset_all(git_in(app, std::move(project_dir)));
}

async::Task<std::expected<std::string, IdeError>> ide_git_checkout(App app, std::string project_dir,
                                                                   std::string branch) {
  // A branch name that starts with "-" is refused inside the git layer before git runs, so it is
  // passed on unchecked.
  co_return co_await git_checkout(git_in(app, std::move(project_dir)), std::move(branch));
}

async::Task<std::expected<std::string, IdeError>> ide_git_create_branch(App app,
                                                                        std::string project_dir,
                                                                        std::string branch) {
  co_return co_await git_create_branch(git_in(app, std::move(project_dir)), std::move(branch));
}

async::Task<std::expected<std::string, IdeError>> ide_git_commit(App app, std::string project_dir,
                                                                 std::string message) {
  // The message goes on unchanged. As git.hpp states, it reaches git on standard input, never as
  // an option.
  co_return co_await git_commit(git_in(app, std::move(project_dir)), std::move(message));
}

async::Task<std::expected<std::vector<GitBranchInfo>, IdeError>> ide_git_branches(
    App app, std::string project_dir) {
  co_return co_await git_branches(git_in(app, std::move(project_dir)));
}

async::Task<std::expected<void, IdeError>> ide_terminal_create(App app, State state,
                                                               std::string terminal_id,
                                                               std::string project_dir,
                                                               std::optional<std::uint16_t> cols,
                                                               std::optional<std::uint16_t> rows) {
  // Creation dereferences the shared state's terminal registry, so state must hold it. Missing
  // cols and rows are passed on as missing values.
  co_return co_await create_terminal(app.get().runtime(), app.get().events(), *state->terminals,
                                     std::move(terminal_id), std::move(project_dir), cols, rows);
}

async::Task<std::expected<void, IdeError>> ide_terminal_write(State state, std::string terminal_id,
                                                              std::string data) {
  // Writing needs only the registry, not the App handle; the data goes on as one string.
  co_return co_await write_terminal(*state->terminals, std::move(terminal_id), std::move(data));
}

async::Task<std::expected<void, IdeError>> ide_terminal_resize(State state, std::string terminal_id,
                                                               std::uint16_t cols,
                                                               std::uint16_t rows) {
  co_return co_await resize_terminal(*state->terminals, std::move(terminal_id), cols, rows);
}

async::Task<std::expected<void, IdeError>> ide_terminal_destroy(State state,
                                                                std::string terminal_id) {
  co_return co_await destroy_terminal(*state->terminals, std::move(terminal_id));
}

async::Task<std::expected<void, IdeError>> ide_start_watcher(App app, State state,
                                                             std::string project_dir) {
  // Only starting a watcher takes App, for its event sink.
  co_return co_await start_watcher(app.get().events(), *state->watchers, std::move(project_dir));
}

async::Task<std::expected<void, IdeError>> ide_stop_watcher(State state, std::string project_dir) {
  // Stopping receives only the folder, so a watcher is found again by the project_dir it was
  // started with.
  co_return co_await stop_watcher(*state->watchers, std::move(project_dir));
}

}  // namespace vv::ide
