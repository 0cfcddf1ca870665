// Whole-file reads of files that the user, the agent or another program may have changed:
// a folder, a pipe, a device, a dangling link or an unreadable file where a file is expected
// gives an error value, never an exception and never a wait for a writer.
//
// Any thread may call `read_file`; it blocks on file I/O.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace vv::platform {

struct [[nodiscard]] ReadError {
  // The errno of the failure: ENOENT when the file (or a link's target) is missing, EISDIR
  // for a folder, EFBIG over the size cap, EINVAL for a pipe, socket or device.
  int code = 0;
  // The bare message ("Is a directory").
  std::string reason;
  // As this program's errors show it: "Is a directory (os error 21)"; the message alone for
  // a refusal that is no operating-system error.
  std::string message;
  const std::string& text() const { return message; }
};

inline constexpr std::size_t kNoSizeCap = std::numeric_limits<std::size_t>::max();

// The file's bytes, following links. A file larger than `max_bytes` is refused with EFBIG
// without reading more than the cap.
[[nodiscard]] std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes = kNoSizeCap);

}  // namespace vv::platform
