#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vv::platform {
namespace {

FileError os_error(int error_number) {
  return FileError{os_error_text(error_number)};
}

// Creates `temp` exclusively, writes and flushes the bytes, closes it.
[[nodiscard]] std::expected<void, FileError> write_exclusive(const std::filesystem::path& temp,
                                                             std::string_view bytes, mode_t mode) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e));
    }
    bytes.remove_prefix(size_t(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

void sync_folder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::expected<void, FileError> write_temp_and_rename(const std::filesystem::path& temp,
                                                     std::string_view bytes,
                                                     const std::filesystem::path& target,
                                                     mode_t mode) {
  auto written = write_exclusive(temp, bytes, mode);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = std::unexpected(os_error(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(target);
  return {};
}

std::expected<void, FileError> write_temp_and_link(const std::filesystem::path& temp,
                                                   std::string_view bytes,
                                                   const std::filesystem::path& target,
                                                   mode_t mode) {
  if (auto written = write_exclusive(temp, bytes, mode); !written) return written;
  if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(errno));
  }
  sync_folder(target);
  return {};
}

std::filesystem::path with_extension(const std::filesystem::path& path,
                                     std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

}  // namespace vv::platform
