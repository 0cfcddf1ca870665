// The rules that keep every journal read and write inside its workspace.
//
// Journal paths are workspace-relative, "/"-separated and byte-compared. Nothing here follows
// a symbolic link: every component is examined at link level, and files are opened with
// O_NOFOLLOW|O_NONBLOCK and checked with fstat after opening, so a link, a FIFO, a socket or
// a device is never read and never blocks. A file with more than one hard link counts as
// linked: its other names may lie outside the workspace. Linux path rules apply; the rules
// that exist only for Windows path syntax (drive letters, "\" separators, names ending in "."
// or " ") do not. Pure functions without state; any thread; failures carry their texts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "file_journal/file_journal_error.hpp"
#include "platform/unique_fd.hpp"

namespace vv::file_journal {

inline constexpr std::string_view kUnsafeLinkText =
    "UNSAFE_PATH: symbolic links/reparse points are not supported";
inline constexpr std::string_view kWorkspaceMovedText =
    "WORKSPACE_MOVED: workspace root changed; reopen the session";
inline constexpr std::string_view kOnlyRegularText =
    "UNSUPPORTED: only regular unlinked files may be opened";

// The operating system's text for an errno value.
std::string os_error_text(int err);

// True for the names no walk enters and no journal path may hold (".git", "node_modules",
// ...), compared without regard to ASCII letter case.
bool is_ignored_name(std::string_view name);

// A journal path: relative, non-empty, no NUL, no empty, ".", ".." or ignored segment.
JournalResult<void> validate_journal_path(std::string_view path);

// The path with every link resolved; the operating system's text on failure.
JournalResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The root must still be the canonical, unlinked folder it was when the journal was opened.
JournalResult<void> check_workspace_root(const std::filesystem::path& root);

// Joins a relative path onto the root without following links; components that do not exist
// yet are allowed. An empty relative path gives the root.
JournalResult<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root,
                                                            std::string_view relative);

// True when the link-level status names a linked entry: a symbolic link, or a regular file
// with more than one hard link.
bool is_linked(const struct stat& st);

// Opens a regular, unlinked file for reading (O_RDONLY|O_NOFOLLOW|O_NONBLOCK). Anything else
// fails with the UNSUPPORTED text before it is opened, or after fstat when it changed.
JournalResult<platform::UniqueFd> open_regular_file(const std::filesystem::path& path);
// The same, relative to an open folder, for an entry whose link-level status the caller has
// just read; `opened` receives the status of the open handle.
JournalResult<platform::UniqueFd> open_regular_file_at(int dir_fd, const char* name,
                                                       const struct stat& status,
                                                       struct stat& opened);

}  // namespace vv::file_journal
