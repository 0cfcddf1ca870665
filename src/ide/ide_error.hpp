// The error of the IDE pane's commands: a code that fixes the message's fixed parts and the
// variable text that goes between them (a path, an id, the system's error text). Plain value,
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vv::ide {

enum class IdeErrorCode : std::uint8_t {
  kDirectoryNotFound,   // "Directory not found: " + folder
  kFileNotFound,        // "File not found: " + path
  kSystem,              // the system's error text alone
  kCreateDirectories,   // "Failed to create directories: " + error
  kWrite,               // "Failed to write: " + error
  kCreateFile,          // "Failed to create file: " + error
  kCreateDirectory,     // "Failed to create directory: " + error
  kDeleteDirectory,     // "Failed to delete directory: " + error
  kDeleteFile,          // "Failed to delete file: " + error
  kRename,              // "Failed to rename: " + error
  kRenameNeedsNewPath,  // "rename requires 'new_path' parameter"
  kUnknownAction,       // "Unknown action: " + action
  kGitStatus,           // "git status failed: " + runner error
  kGitShow,             // "git show failed: " + runner error
  kGitDiff,             // "git diff failed: " + runner error (a refused revision only)
  kGitAdd,              // "git add failed: " + runner error
  kGitReset,            // "git reset failed: " + runner error
  kGitAddAll,           // "git add -A failed: " + runner error
  kGitResetAll,         // "git reset all failed: " + runner error
  kGitCheckout,         // "git checkout failed: " + runner error
  kGitCreateBranch,     // "git create branch failed: " + runner error
  kGitCommit,           // "git commit failed: " + runner error
  kGitBranchList,       // "git branch list failed: " + runner error
  kGitRunner,           // the runner error alone (the commit's staged-changes probe)
  kNotARepository,      // "Not a git repository"
  kEmptyCommitMessage,  // "Commit message cannot be empty"
  kNothingStaged,       // "Nothing staged to commit. Stage files with + in the Changes list first."
  kTerminalNotFound,    // "Terminal '" + id + "' not found"
  kOpenPty,             // "Failed to open PTY: " + error
  kSpawnShell,          // "Failed to spawn shell: " + error
  kTerminalWrite,       // "Write failed: " + error
  kTerminalFlush,       // "Flush failed: " + error
  kCreateWatcher,       // "Failed to create watcher: " + error
  kWatch,               // "Failed to watch: " + error
  kNoLspServer,         // "No available LSP server for language: " + language
  kLspPort,             // "Failed to allocate a TCP port for LSP bridge"
  kLspSpawn,            // "Failed to spawn '" + command + "': " + error (detail holds both)
  kLspStdin,            // "Failed to take LSP stdin handle"
  kLspStdout,           // "Failed to take LSP stdout handle"
  kNoLspSession,        // "No active LSP session for " + folder + "/" + language
  kSearchTimedOut,      // "Search timed out"
};

class [[nodiscard]] IdeError {
 public:
  explicit IdeError(IdeErrorCode code, std::string detail = {})
      : code_(code), detail_(std::move(detail)) {}

  IdeErrorCode code() const { return code_; }
  const std::string& detail() const { return detail_; }
  // The one line shown to the user.
  std::string text() const;

 private:
  IdeErrorCode code_;
  std::string detail_;
};

}  // namespace vv::ide
