/*
 * Computes SHA-256 digests as lower-case hex, either of a byte string in one update or of a file
 * streamed through one 64 KiB buffer into an incremental Sha256 object. sha256_of_file opens the
 * path and hands the descriptor to the streaming reader.
 */
#include "util/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vv {

namespace {
constexpr std::size_t kBlock = 65536;
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

std::expected<std::string, int> sha256_of_fd(int fd, const std::function<bool()>& go_on) {
  Sha256 hash;
  std::string buffer(kBlock, '\0');
  for (;;) {
    if (go_on && !go_on()) return std::unexpected(ECANCELED);
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return hash.hex();
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

std::expected<std::string, int> sha256_of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  // The descriptor is closed whether hashing succeeded or failed, and the result is returned as it
  // came.
  auto digest = sha256_of_fd(fd);
  ::close(fd);
  return digest;
}

}  // namespace vv
