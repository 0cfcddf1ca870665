#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/uuid.hpp"

namespace vv::platform {
namespace {

FileError os_error(int error_number) {
  return FileError{error_number, os_error_text(error_number)};
}

[[nodiscard]] std::expected<void, FileError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

// Flushes the file to disk and closes it (also on failure).
[[nodiscard]] std::expected<void, FileError> flush_and_close(UniqueFd fd) {
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  if (::close(fd.release()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Creates `temp` exclusively, writes and flushes the bytes, closes it.
[[nodiscard]] std::expected<void, FileError> write_exclusive(const std::filesystem::path& temp,
                                                             std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(os_error(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return flush_and_close(std::move(fd));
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

std::expected<AtomicFileWriter, FileError> AtomicFileWriter::create(
    const std::filesystem::path& folder, mode_t mode) {
  std::string name = new_uuid_v4();
  name.insert(0, 1, '.');
  name += ".part";
  std::filesystem::path temp = folder / name;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(os_error(errno));
  return AtomicFileWriter(std::move(temp), std::move(fd));
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)), size_(other.size_) {}

AtomicFileWriter::~AtomicFileWriter() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, FileError> AtomicFileWriter::write(std::string_view bytes) {
  if (!fd_) return std::unexpected(os_error(EBADF));
  auto written = write_all(fd_.get(), bytes);
  if (written) size_ += bytes.size();
  return written;
}

std::expected<void, FileError> AtomicFileWriter::commit(const std::filesystem::path& target) {
  if (!fd_) return std::unexpected(os_error(EBADF));
  if (auto closed = flush_and_close(std::move(fd_)); !closed) return closed;
  if (::rename(temp_.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  temp_.clear();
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
