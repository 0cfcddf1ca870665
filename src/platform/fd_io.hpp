// Blocking reads and writes on a raw descriptor that retry on EINTR. Any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <span>
#include <string_view>

namespace vv::platform {

// What one read gives (0 at the end of the file), or the errno of its failure.
inline std::expected<std::size_t, int> read_fd(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Writes every byte: 0, or the errno of the failure.
inline int write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vv::platform
