// Files that must never be seen half-written.
//
// Both operations write the bytes to a temporary sibling created exclusively (it must not
// exist) with the given mode, flush it to disk, then put it in place: `write_temp_and_rename`
// replaces the target (rename, then a flush of the folder), `write_temp_and_link` never
// replaces an existing target (a hard link; an existing target counts as success and is left
// as it is). A crash at any moment leaves the target either as it was or complete.
//
// Errors carry the operating system's text: its message, " (os error ", the number, ")".
// Any thread may call them; they block on file I/O.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vv::platform {

struct [[nodiscard]] FileError {
  std::string message;
  const std::string& text() const { return message; }
};

// The text of an errno value: "<message> (os error <n>)".
std::string os_error_text(int error_number);

// On failure the temporary file is removed (best effort) and the target keeps its content.
[[nodiscard]] std::expected<void, FileError> write_temp_and_rename(
    const std::filesystem::path& temp, std::string_view bytes, const std::filesystem::path& target,
    mode_t mode = 0600);

// Leaves the temporary file in place: the caller removes it afterwards in every case.
[[nodiscard]] std::expected<void, FileError> write_temp_and_link(
    const std::filesystem::path& temp, std::string_view bytes, const std::filesystem::path& target,
    mode_t mode = 0600);

// `path` with its extension (the part from the last "." of the file name, if any) replaced
// by `extension` (given without its leading dot).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace vv::platform
