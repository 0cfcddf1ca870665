/*
 * Opens a path below a folder descriptor without following links. It first tries openat2 with
 * RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, retried on EAGAIN. When the kernel or a sandbox rejects
 * that call, it falls back to a walk that opens each middle component as an O_PATH descriptor and
 * checks it is a real folder. Both paths add O_CLOEXEC and O_NOFOLLOW to the caller's flags. The
 * overload taking a path only opens the root folder and delegates.
 */
#include "platform/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fd_io.hpp"

namespace vv::platform {

namespace fs = std::filesystem;

namespace {

// A rename racing the kernel's lookup answers EAGAIN; a few tries, then the walk.
constexpr int kOpenat2Tries = 8;

// The components to walk; EXDEV for an absolute path or a "..".
std::expected<std::vector<std::string>, int> components(const fs::path& relative) {
  if (relative.is_absolute()) return std::unexpected(EXDEV);
  std::vector<std::string> out;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // Empty and "." parts are dropped, so "a/./b/" walks a, then b.
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EXDEV);
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::expected<UniqueFd, int> open_beneath_by_walk(int root_fd, const fs::path& relative,
                                                  int flags) {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  // The walk starts from a duplicate, so moving the next folder into current never closes the
  // caller's root_fd.
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  if (parts->empty()) {
    // The root itself, opened again with the caller's flags.
    UniqueFd self(
        retry_on_eintr([&] { return ::openat(root_fd, ".", flags | O_CLOEXEC | O_NOFOLLOW); }));
    if (!self) return std::unexpected(errno);
    return self;
  }
  // Every component but the last must be a folder; the last is opened below with the caller's
  // flags.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    // O_PATH with O_NOFOLLOW opens a link itself, so it can be told apart from a file.
    UniqueFd next(retry_on_eintr([&] {
      return ::openat(current.get(), (*parts)[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!next) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
    // Example: for a/b where a is a link to /etc, this gives ELOOP instead of opening /etc/b.
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    current = std::move(next);
  }
  UniqueFd file(retry_on_eintr([&] {
    return ::openat(current.get(), parts->back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  }));
  if (!file) return std::unexpected(errno);
  return file;
}

std::expected<UniqueFd, int> open_beneath(int root_fd, const fs::path& relative, int flags) {
  if (relative.is_absolute()) return std::unexpected(EXDEV);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An empty path becomes "." so openat2 reopens the root itself, matching the walk's empty case.
  const std::string text = relative.empty() ? std::string(".") : relative.string();
  for (int tries = 0; tries < kOpenat2Tries; ++tries) {
    const long fd = retry_on_eintr(
        [&] { return ::syscall(SYS_openat2, root_fd, text.c_str(), &how, sizeof(how)); });
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Only EAGAIN is retried; once the tries run out, the walk is used.
    if (errno == EAGAIN) continue;
    // Kernels before 5.6, and sandboxes that filter the call out.
    if (errno == ENOSYS || errno == EPERM) break;
    return std::unexpected(errno);
  }
  return open_beneath_by_walk(root_fd, relative, flags);
}

std::expected<UniqueFd, int> open_beneath(const fs::path& root, const fs::path& relative,
                                          int flags) {
  UniqueFd folder(
      retry_on_eintr([&] { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!folder) return std::unexpected(errno);
  return open_beneath(folder.get(), relative, flags);
}

}  // namespace vv::platform
