// Files for the attachment tests: pseudo-random content, a sized (sparse) file, a modification
// time set exactly, and the digest `sha256sum` prints for a file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace vv::mobile_bridge::testing {

// `n` bytes of a fixed pseudo-random sequence: content no fixture can line up by chance.
inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A file of `size` bytes that takes no room on disk.
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
  }
}

// Sets the file's modification (and access) time to `seconds` + `nanos` since the epoch.
inline void set_mtime(const std::filesystem::path& path, time_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The hexadecimal digest as the coreutils program prints it.
inline std::string sha256sum_of(const std::filesystem::path& path) {
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::array<char, 65> digest{};
  const std::size_t got = std::fread(digest.data(), 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest.data(), got);
}

}  // namespace vv::mobile_bridge::testing
