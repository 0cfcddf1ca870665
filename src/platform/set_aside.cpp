/*
 * Detects links that lead to no file, and moves unusable files aside under a unique name,
 * returning a log line whether or not the move worked.
 */
#include "platform/set_aside.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/atomic_file.hpp"
#include "util/uuid.hpp"

namespace vv::platform {

std::optional<std::string> broken_link(const std::filesystem::path& path) {
  struct stat st {};
  // lstat examines the link itself, so a path that cannot be read, or that is not a link, gives
  // none.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // stat follows the link; when it succeeds, the target exists and the link is not broken.
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  if (errno == ELOOP) return "a looping link";
  if (errno == ENOENT || errno == ENOTDIR) return "a link to nothing";
  return std::nullopt;  // not ours to follow: whoever reads it reports why
}

std::filesystem::path unusable_name(const std::filesystem::path& path) {
  // The random UUID suffix keeps repeated set-asides of the same path from colliding.
  return path.string() + ".unusable-" + new_uuid_v4();
}

std::string set_aside(const std::filesystem::path& path, std::string_view what,
                      std::string_view why) {
  const auto kept = unusable_name(path);
  std::string line =
      "Unusable " + std::string(what) + " at '" + path.string() + "' (" + std::string(why) + ")";
  // rename moves the directory entry itself, so a link is moved and its target is left in place.
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    return line + " could not be moved aside: " + os_error_text(errno);
  }
  return line + " was moved to '" + kept.string() + "'";
}

}  // namespace vv::platform
