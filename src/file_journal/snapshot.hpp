// The state of a workspace's files at one moment: for each file its size, SHA-256 and bytes,
// or why its bytes were not taken.
//
// The walk is depth-first through folder handles opened with O_NOFOLLOW from their verified
// parent, so no link is ever followed and nothing outside the workspace is read. Links (also
// files with more than one hard link) and entries that are not regular files are recorded as
// skipped without being opened; ignored folders and restore temporaries are not entered. A
// snapshot is all or nothing: any failure or exceeded limit fails it. A file that changes
// while it is read fails it with a FILE_CHANGED_DURING_CAPTURE text rather than storing a
// torn state. Nothing is written, created or locked. Blocking; call from the blocking pool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_journal/file_journal_error.hpp"
#include "store/sqlite.hpp"

namespace vv::file_journal {

struct JournalDb;

inline constexpr std::string_view kRestoreTempPrefix = ".velmora-restore-";
inline constexpr uint64_t kMaxFileContent = 1048576;

struct JournalFileState {
  uint64_t size = 0;
  std::optional<std::string> hash;  // 64 lowercase hex digits; absent when skipped
  bool binary = false;              // a NUL byte or not UTF-8
  std::optional<std::string> skipped;
  std::optional<std::vector<std::uint8_t>> content;
};

// Journal path to state, in byte order of the path.
using WorkspaceSnapshot = std::map<std::string, JournalFileState>;

struct SnapshotLimits {
  int max_depth = 64;
  uint64_t max_entries = 10000;
  uint64_t max_files = 2000;
  uint64_t max_total_content = 16777216;
};

// SHA-256 as 64 lowercase hexadecimal digits (OpenSSL EVP).
std::string content_hash_hex(std::span<const std::uint8_t> bytes);

// The state of one file, read at link level; see the header note.
JournalResult<JournalFileState> capture_file_state(const std::filesystem::path& path);
JournalResult<JournalFileState> capture_file_state_at(int dir_fd, const char* name);
// The same, with the entry's link-level status just read by the caller.
JournalResult<JournalFileState> capture_file_state_at(int dir_fd, const char* name,
                                                      const struct stat& status);

// Every file of the canonical workspace folder within the limits.
JournalResult<WorkspaceSnapshot> snapshot_workspace(const std::filesystem::path& root,
                                                    const SnapshotLimits& limits = {});
JournalResult<WorkspaceSnapshot> snapshot_workspace(const JournalDb& db,
                                                    const SnapshotLimits& limits = {});

}  // namespace vv::file_journal
