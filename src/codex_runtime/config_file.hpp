// Reading and writing the files of the runtime's configuration home. A file is written whole
// through a temporary sibling and a rename, and only when its bytes change, so that a run
// over unchanged inputs leaves every file (and its modification time) as it was. Errors carry
// the operating system's text. Blocking; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vv::codex_runtime {

// The file's bytes; nothing when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_config_file(
    const std::filesystem::path& path);

// Writes `bytes` (mode 0600, like every file of the program's data folder) unless the file
// holds exactly them already; true when it wrote.
[[nodiscard]] std::expected<bool, std::string> write_config_file_if_changed(
    const std::filesystem::path& path, std::string_view bytes);

}  // namespace vv::codex_runtime
