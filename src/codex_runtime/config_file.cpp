/*
 * Reads configuration files, treating a missing file as empty rather than as an error, and writes
 * them through a uniquely named temporary sibling only when the bytes differ from the file's
 * current contents.
 */
#include "codex_runtime/config_file.hpp"

#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "util/uuid.hpp"

namespace vv::codex_runtime {

std::expected<std::optional<std::string>, std::string> read_config_file(
    const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  // Only a missing file means nothing. Any other read error, such as a refused permission, is
  // returned with its text.
  if (!bytes && bytes.error().code == ENOENT) return std::nullopt;
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

std::expected<bool, std::string> write_config_file_if_changed(const std::filesystem::path& path,
                                                              std::string_view bytes) {
  auto current = read_config_file(path);
  // A read error does not stop the write. Like a missing file, it falls through to writing.
  if (current && *current && **current == bytes) return false;
  auto temp = path;
  // The random suffix gives each write its own temporary sibling beside the target, for example
  // config.toml.tmp-<uuid>.
  temp += ".tmp-" + new_uuid_v4();
  auto written = platform::write_temp_and_rename(temp, bytes, path, 0600);
  if (!written) return std::unexpected(written.error().text());
  return true;
}

}  // namespace vv::codex_runtime
