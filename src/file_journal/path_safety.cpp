/*
 * Applies the workspace path rules through POSIX calls. validate_journal_path checks a journal
 * path as text only. resolve_workspace_path splits a relative path, confirms with
 * check_workspace_root that the root is still canonical, then lstats each joined component so that
 * no link is passed. File opens go through checked_open, which checks the link-level status before
 * openat; its callers then check the opened handle again with fstat. Failures become JournalError
 * values built from os_error_text or the fixed texts.
 */
#include "file_journal/path_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vv::file_journal {
namespace fs = std::filesystem;

namespace {

// Names are matched as whole segments and without regard to ASCII case, so a journal path such as
// "Node_Modules/x.js" is rejected.
constexpr std::array<std::string_view, 12> kIgnoredNames = {
    ".git", ".hg",   ".svn",  "node_modules", ".ondrelle", "target",
    "dist", "build", ".next", ".venv",        "venv",      "__pycache__"};

// Only A-Z are folded, so the bytes of multibyte UTF-8 names compare exactly; names of different
// length fail before the loop.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Regular files only, with one name; checked on the status of an open handle or of an entry.
bool is_plain_regular(const struct stat& st) {
  // A link count above one rejects a regular file that has another hard link, whose other name
  // could lie outside the workspace.
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// `known` is the entry's link-level status when the caller has just read it.
JournalResult<platform::UniqueFd> checked_open(int dir_fd, const char* name,
                                               const struct stat* known) {
  // before outlives the branch, so known can point at it for the rest of the call.
  struct stat before {};
  if (known == nullptr) {
    if (::fstatat(dir_fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
      return journal_fail(os_error_text(errno));
    }
    known = &before;
  }
  // Nothing that is not a regular file is opened: a FIFO or device could block or act.
  if (!is_plain_regular(*known))
    return journal_fail(JournalErrorCode::kUnsupported, std::string(kOnlyRegularText));
  // O_NOFOLLOW makes openat fail with ELOOP if the entry became a symbolic link after the status
  // check, and O_NONBLOCK keeps a swapped-in FIFO from blocking the open.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP)
      return journal_fail(JournalErrorCode::kUnsupported, std::string(kOnlyRegularText));
    return journal_fail(os_error_text(errno));
  }
  return platform::UniqueFd(fd);
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // The GNU form may return a static string instead of buf, so its return value is what gets used;
  // for example, error 2 gives "No such file or directory (os error 2)".
  const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU form
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

bool is_ignored_name(std::string_view name) {
  for (auto ignored : kIgnoredNames) {
    if (ascii_iequal(name, ignored)) return true;
  }
  return false;
}

JournalResult<void> validate_journal_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') {
    return journal_fail(JournalErrorCode::kUnsafePath,
                        "UNSAFE_PATH: relative workspace file required");
  }
  size_t start = 0;
  for (;;) {
    // A trailing or doubled "/" yields an empty segment, so "a/b/" and "a//b" are rejected below.
    size_t end = path.find('/', start);
    std::string_view piece =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == ".." || is_ignored_name(piece)) {
      return journal_fail(JournalErrorCode::kUnsafePath,
                          "UNSAFE_PATH: ignored or non-normal workspace path");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

JournalResult<fs::path> canonical_path(const fs::path& path) {
  // With a null buffer, realpath allocates its result, and the unique_ptr frees it; on failure
  // errno holds the cause.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return journal_fail(os_error_text(errno));
  return fs::path(resolved.get());
}

JournalResult<void> check_workspace_root(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return journal_fail(os_error_text(errno));
  // lstat reports the root itself as a link instead of following it.
  if (S_ISLNK(st.st_mode))
    return journal_fail(JournalErrorCode::kWorkspaceMoved, std::string(kWorkspaceMovedText));
  auto canonical = canonical_path(root);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // Any difference from the canonical form, such as a linked parent folder, is reported as a moved
  // workspace.
  if (*canonical != root)
    return journal_fail(JournalErrorCode::kWorkspaceMoved, std::string(kWorkspaceMovedText));
  return {};
}

JournalResult<fs::path> resolve_workspace_path(const fs::path& root, std::string_view relative) {
  if (!relative.empty() && relative.front() == '/')
    return journal_fail(JournalErrorCode::kUnsafePath, "UNSAFE_PATH");
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Using <= also processes the segment after the last "/"; an empty relative path gives one empty
  // segment and resolves to the root.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view piece = relative.substr(start, end - start);
    // "." is rejected only as the first segment: "./a" fails, while "a/./b" becomes a/b; ".."
    // fails anywhere.
    if (piece == ".." || (piece == "." && parts.empty() && start == 0)) {
      return journal_fail(JournalErrorCode::kUnsafePath, "UNSAFE_PATH");
    }
    if (piece.find('\0') != std::string_view::npos)
      return journal_fail(JournalErrorCode::kUnsafePath, "UNSAFE_PATH");
    // Repeated separators and an inner "." name no component.
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    start = end + 1;
  }
  // The root is checked only after the text has parsed, so malformed input touches no disk.
  if (auto ok = check_workspace_root(root); !ok) return std::unexpected(std::move(ok.error()));
  fs::path joined = root;
  for (auto part : parts) {
    joined /= fs::path(std::string(part));
    struct stat st {};
    if (::lstat(joined.c_str(), &st) != 0) {
      // A missing component is allowed so that a file still to be created resolves, and the
      // remaining components are still examined.
      if (errno == ENOENT) continue;
      return journal_fail(os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode))
      return journal_fail(JournalErrorCode::kUnsafePath, std::string(kUnsafeLinkText));
  }
  return joined;
}

bool is_linked(const struct stat& st) {
  return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

JournalResult<platform::UniqueFd> open_regular_file(const fs::path& path) {
  // The path is passed to openat as given, relative to the current directory if it is not
  // absolute.
  auto handle = checked_open(AT_FDCWD, path.c_str(), nullptr);
  if (!handle) return handle;
  struct stat st {};
  // The handle's own status catches a file swapped after the link-level check, for example for one
  // with extra hard links.
  if (::fstat(handle->get(), &st) != 0) return journal_fail(os_error_text(errno));
  if (!is_plain_regular(st))
    return journal_fail(JournalErrorCode::kUnsupported, std::string(kOnlyRegularText));
  return handle;
}

JournalResult<platform::UniqueFd> open_regular_file_at(int dir_fd, const char* name,
                                                       const struct stat& status,
                                                       struct stat& opened) {
  // The caller's status stands in for a fresh fstatat; opened is filled from the handle before the
  // final check.
  auto handle = checked_open(dir_fd, name, &status);
  if (!handle) return handle;
  if (::fstat(handle->get(), &opened) != 0) return journal_fail(os_error_text(errno));
  if (!is_plain_regular(opened))
    return journal_fail(JournalErrorCode::kUnsupported, std::string(kOnlyRegularText));
  return handle;
}

}  // namespace vv::file_journal
