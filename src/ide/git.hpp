// The IDE pane's source-control view: every git operation runs the git program in the
// project folder through `run_git` (helper PATH, standard input closed unless a message is
// handed over, 30 seconds, then the whole process group is ended).
//
// Texts the front end sends never become git options: a revision or branch that starts with
// "-" is refused before git runs, and every path goes after "--". The commit message reaches
// git on its standard input. Awaited inside tasks on the runtime; no state between calls.
//
// A repository's own configuration (.git/config, written by whoever made the folder) starts
// no program through these calls: git runs without file-system monitor, hooks, pager, any
// transport (so a partial clone's lazy fetch of a missing object fails instead of starting an
// ext:: command, upload-pack program, ssh command, credential helper or proxy), submodule
// recursion, external diff or textconv driver (of any scope); status and diff compare only
// the commit a nested repository records, never starting its git (which would run its own
// configuration's programs) to look into its work tree; and before each call
// the repository's own filter and signing programs are listed and turned off. The calls that
// write content through the filters (add, checkout) cannot turn them off, or they would store
// or check out unfiltered bytes: there a filter program of the repository's own is refused,
// unless the user's own git configuration sets the same filter. A signed commit (any scope's
// commit.gpgSign) likewise refuses a signing program of the repository's own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "ide/file_io.hpp"
#include "ide/ide_error.hpp"
#include "platform/clock.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::ide {

inline constexpr async::Duration kGitLimit = std::chrono::seconds(30);

struct GitFileStatus {
  std::string path;
  std::string status;
  bool staged = false;
};
VV_JSON_RECORD(GitFileStatus);

struct GitDiffHunk {
  std::uint64_t old_start = 0;
  std::uint64_t old_lines = 0;
  std::uint64_t new_start = 0;
  std::uint64_t new_lines = 0;
  std::string content;
};
VV_JSON_RECORD(GitDiffHunk);

struct GitDiffResult {
  std::string path;
  std::string original;
  std::string modified;
  std::vector<GitDiffHunk> hunks;
};
VV_JSON_RECORD(GitDiffResult);

struct GitBranchInfo {
  std::string name;
  bool is_current = false;
  bool is_zir = false;
  std::optional<std::string> last_commit;
  std::optional<std::string> last_commit_time;
};
VV_JSON_RECORD(GitBranchInfo);

// Where a git command runs and on which runtime and clock it waits.
struct GitContext {
  async::Runtime& runtime;
  platform::Clock& clock;
  std::string project_dir;
};

// Whether a call runs the content filters (clean, smudge) the repository itself configures.
enum class GitFilters : bool { kOff, kOn };

// Git's standard output (lossy UTF-8, untrimmed), or the runner error: "git command failed: "
// + system text, "git command timed out", "git error: " + trimmed standard error, or
// "git error: the repository's own filter " (or "signing program ") + key + ... for a
// refused program.
[[nodiscard]] async::Task<std::expected<std::string, std::string>> run_git(
    const GitContext& git, std::vector<std::string> args,
    std::optional<std::string> input = std::nullopt, GitFilters filters = GitFilters::kOff);

// Pure parsers of git's output.
std::vector<GitFileStatus> parse_git_status(const std::string& output);
std::vector<GitDiffHunk> parse_diff_hunks(const std::string& diff);
std::vector<GitBranchInfo> parse_branch_list(const std::string& output);

[[nodiscard]] async::Task<std::expected<std::vector<GitFileStatus>, IdeError>> git_status(
    GitContext git);
[[nodiscard]] async::Task<std::expected<GitDiffResult, IdeError>> git_diff(
    GitContext git, std::string path, std::optional<std::string> base);
[[nodiscard]] async::Task<std::expected<FileContent, IdeError>> git_file_at_ref(GitContext git,
                                                                                std::string path,
                                                                                std::string ref);

[[nodiscard]] async::Task<std::expected<void, IdeError>> git_add(GitContext git, std::string path);
[[nodiscard]] async::Task<std::expected<void, IdeError>> git_reset(GitContext git,
                                                                   std::string path);
[[nodiscard]] async::Task<std::expected<void, IdeError>> git_add_all(GitContext git);
[[nodiscard]] async::Task<std::expected<void, IdeError>> git_reset_all(GitContext git);
[[nodiscard]] async::Task<std::expected<std::string, IdeError>> git_checkout(GitContext git,
                                                                             std::string branch);
[[nodiscard]] async::Task<std::expected<std::string, IdeError>> git_create_branch(
    GitContext git, std::string branch);
[[nodiscard]] async::Task<std::expected<std::string, IdeError>> git_commit(GitContext git,
                                                                           std::string message);
[[nodiscard]] async::Task<std::expected<std::vector<GitBranchInfo>, IdeError>> git_branches(
    GitContext git);

}  // namespace vv::ide
