#include "codex_runtime/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomic_file.hpp"
#include "util/uuid.hpp"

namespace vv::codex_runtime {

std::expected<std::optional<std::string>, std::string> read_config_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(platform::os_error_text(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(platform::os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<bool, std::string> write_config_file_if_changed(const std::filesystem::path& path,
                                                              std::string_view bytes) {
  auto current = read_config_file(path);
  if (current && *current && **current == bytes) return false;
  auto temp = path;
  temp += ".tmp-" + new_uuid_v4();
  auto written = platform::write_temp_and_rename(temp, bytes, path, 0600);
  if (!written) return std::unexpected(written.error().text());
  return true;
}

}  // namespace vv::codex_runtime
