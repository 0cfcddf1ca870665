// Blocking system calls on raw descriptors that retry on EINTR: reads, writes, waits and the
// kernel's random source. Any thread. Failures come back as the errno value.
#pragma once

#include <poll.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <span>
#include <string_view>

namespace vv::platform {

// Calls `op` (a system call answering -1 with errno set on failure) again while it fails with
// EINTR; its last answer, errno as it left it.
template <class Op>
auto retry_on_eintr(Op&& op) -> decltype(op()) {
  for (;;) {
    auto result = op();
    if (result != -1 || errno != EINTR) return result;
  }
}

// What one read gives (0 at the end of the file), or the errno of its failure.
inline std::expected<std::size_t, int> read_fd(int fd, std::span<char> buffer) {
  ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

// Reads until `buffer` is full or the file ends: the bytes read (fewer only at the end), or
// the errno of a failure.
inline std::expected<std::size_t, int> read_fd_full(int fd, std::span<char> buffer) {
  std::size_t used = 0;
  while (used < buffer.size()) {
    auto got = read_fd(fd, buffer.subspan(used));
    if (!got) return got;
    if (*got == 0) break;
    used += *got;
  }
  return used;
}

// As `read_fd_full`, from `offset` on (pread: the descriptor's position stays).
inline std::expected<std::size_t, int> read_fd_full_at(int fd, std::span<char> buffer,
                                                       off_t offset) {
  std::size_t used = 0;
  while (used < buffer.size()) {
    ssize_t n = retry_on_eintr([&] {
      return ::pread(fd, buffer.data() + used, buffer.size() - used,
                     offset + static_cast<off_t>(used));
    });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

// Writes every byte: 0, or the errno of the failure.
inline int write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Waits up to `timeout_ms` (negative: without limit) for the events of `fds`; a signal does
// not restart the wait from the beginning. The number of descriptors with events (0: the time
// ran out), or the errno of a failure.
inline std::expected<int, int> poll_fds(std::span<pollfd> fds, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait_ms = timeout_ms;
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n >= 0) return n;
    if (errno != EINTR) return std::unexpected(errno);
    if (timeout_ms < 0) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait_ms = left > 0 ? static_cast<int>(left) : 0;
  }
}

// Fills `out` from the kernel's random source (blocking until it is seeded): 0, or the errno
// of the failure.
inline int fill_random(std::span<unsigned char> out) {
  while (!out.empty()) {
    ssize_t n = retry_on_eintr([&] { return ::getrandom(out.data(), out.size(), 0); });
    if (n < 0) return errno;
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vv::platform
