/*
 * Reads a whole file into a string. It opens the file once without blocking and uses fstat to
 * check that it is a regular file, so a folder, pipe or device gives a ReadError instead of an
 * open that waits. The buffer starts at the reported size plus one and doubles, capped one byte
 * past max_bytes, until a read returns zero. Reading that spare byte is how growth past the cap is
 * caught.
 */
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"

namespace vv::platform {
namespace {

// Operating-system failures keep strerror's bare text as the reason and os_error_text's decorated
// form as the message.
ReadError os_failure(int code) {
  return ReadError{code, std::strerror(code), os_error_text(code)};
}

// A refusal that is no operating-system error carries the same text in both fields.
ReadError refusal(int code, std::string text) {
  return ReadError{code, text, text};
}

ReadError too_large(std::size_t max_bytes) {
  return refusal(EFBIG, "File is larger than " + std::to_string(max_bytes) + " bytes");
}

}  // namespace

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
  // O_NONBLOCK: opening a pipe nobody writes to must not wait; regular files ignore it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(os_failure(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_failure(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal(EINVAL, "Not a regular file"));
  // A negative st_size is treated as 0, like the unknown size of a /proc file.
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > max_bytes) return std::unexpected(too_large(max_bytes));

  // One byte past the expected end shows a file that grew; files of /proc report size 0.
  const std::size_t limit = max_bytes == kNoSizeCap ? kNoSizeCap : max_bytes + 1;
  // Example: a 100-byte file with max_bytes 4096 starts with 101 bytes. The read returns 100, then
  // 0 at the spare byte, so used ends at 100. A reported size of 0 starts at 64 KiB.
  std::string out(std::min(size == 0 ? std::size_t{65536} : size + 1, limit), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // A buffer full at the limit (max_bytes + 1) means at least one byte past the cap was read.
      if (used >= limit) return std::unexpected(too_large(max_bytes));
      out.resize(std::min(std::max(used * 2, std::size_t{65536}), limit));
    }
    auto got = read_fd(fd.get(), std::span<char>(out.data() + used, out.size() - used));
    if (!got) return std::unexpected(os_failure(got.error()));
    if (*got == 0) break;
    used += *got;
  }
  if (used > max_bytes) return std::unexpected(too_large(max_bytes));
  out.resize(used);
  return out;
}

}  // namespace vv::platform
