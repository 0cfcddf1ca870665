/*
 * Implements the write-then-swap helpers with plain POSIX calls. The whole-buffer writers share
 * write_exclusive: it creates the temporary with O_EXCL, writes, fsyncs when asked and closes.
 * rename or link then puts the file in place, and sync_folder fsyncs the parent folder so the new
 * directory entry survives a crash. AtomicFileWriter keeps a descriptor to a hidden UUID-named
 * file across writes and renames it only in commit; its destructor unlinks the file unless commit
 * succeeded.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd_io.hpp"
#include "util/uuid.hpp"

namespace vv::platform {
namespace {

FileError os_error(int error_number) {
  return FileError{error_number, os_error_text(error_number)};
}

// write_fd_all returns 0 on success or the errno of the failure.
[[nodiscard]] std::expected<void, FileError> write_all(int fd, std::string_view bytes) {
  if (int error = write_fd_all(fd, bytes); error != 0) return std::unexpected(os_error(error));
  return {};
}

// Flushes the file to disk (when asked) and closes it (also on failure): 0, or the errno of the
// failure.
[[nodiscard]] int flush_and_close(UniqueFd fd, Flush flush) {
  // If fsync fails, its errno is returned and the descriptor is closed when `fd` is destroyed;
  // with kNone only close can fail.
  if (flush == Flush::kToDisk && ::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

// Creates `temp` exclusively, writes and flushes the bytes, closes it.
[[nodiscard]] std::expected<void, AtomicWriteFailure> write_exclusive(
    const std::filesystem::path& temp, std::string_view bytes, mode_t mode,
    Flush flush = Flush::kToDisk) {
  using Step = AtomicWriteFailure::Step;
  // O_EXCL makes an existing temporary fail at kCreate instead of being overwritten.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(AtomicWriteFailure{Step::kCreate, errno});
  // Write, flush and close failures are all reported as kWrite.
  int error = write_fd_all(fd.get(), bytes);
  if (error == 0) error = flush_and_close(std::move(fd), flush);
  if (error != 0) return std::unexpected(AtomicWriteFailure{Step::kWrite, error});
  return {};
}

void sync_folder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare file name has an empty parent, so the current folder is flushed; failures here are
  // ignored.
  if (folder.empty()) folder = ".";
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

// For example, errno 13 gives strerror's text followed by " (os error 13)".
std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::expected<void, AtomicWriteFailure> replace_via_temp(const std::filesystem::path& temp,
                                                         std::string_view bytes,
                                                         const std::filesystem::path& target,
                                                         mode_t mode, Flush flush) {
  auto written = write_exclusive(temp, bytes, mode, flush);
  // Rename is attempted only after a successful write; until then the target is untouched.
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::kRename, errno});
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // With kNone the folder is not flushed either.
  if (flush == Flush::kToDisk) sync_folder(target);
  return {};
}

std::expected<void, FileError> write_temp_and_rename(const std::filesystem::path& temp,
                                                     std::string_view bytes,
                                                     const std::filesystem::path& target,
                                                     mode_t mode) {
  auto replaced = replace_via_temp(temp, bytes, target, mode);
  // The failing step is dropped and only its errno is kept.
  if (!replaced) return std::unexpected(os_error(replaced.error().error_number));
  return {};
}

std::expected<void, FileError> write_temp_and_link(const std::filesystem::path& temp,
                                                   std::string_view bytes,
                                                   const std::filesystem::path& target,
                                                   mode_t mode) {
  if (auto written = write_exclusive(temp, bytes, mode); !written) {
    return std::unexpected(os_error(written.error().error_number));
  }
  // EEXIST counts as success: an existing target keeps its content, and the temporary stays for
  // the caller to remove.
  if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(errno));
  }
  sync_folder(target);
  return {};
}

std::expected<AtomicFileWriter, FileError> AtomicFileWriter::create(
    const std::filesystem::path& folder, mode_t mode) {
  // "." + 36-character UUID + ".part" gives the fixed 42-byte name.
  std::string name = new_uuid_v4();
  name.insert(0, 1, '.');
  name += ".part";
  std::filesystem::path temp = folder / name;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(os_error(errno));
  return AtomicFileWriter(std::move(temp), std::move(fd));
}

// Emptying the source's temp_ stops its destructor from unlinking the file the new writer now
// owns.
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

// fd_ is moved out either way, so a second commit returns EBADF; on failure temp_ stays set and
// the destructor removes the file.
std::expected<void, FileError> AtomicFileWriter::commit(const std::filesystem::path& target) {
  if (!fd_) return std::unexpected(os_error(EBADF));
  if (int error = flush_and_close(std::move(fd_), Flush::kToDisk); error != 0) {
    return std::unexpected(os_error(error));
  }
  if (::rename(temp_.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  // Clearing temp_ stops the destructor from unlinking the renamed target.
  temp_.clear();
  sync_folder(target);
  return {};
}

// For example, "a/b.tar.gz" with "zip" gives "a/b.tar.zip", and "a/b" gives "a/b.zip".
std::filesystem::path with_extension(const std::filesystem::path& path,
                                     std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

}  // namespace vv::platform
