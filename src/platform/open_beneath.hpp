// Opening a file below a folder without following any link on the way: a folder of the path
// swapped for a link after a check cannot redirect the open elsewhere.
//
// `openat2` with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it; elsewhere a
// walk that opens each component with O_NOFOLLOW. Any thread; blocking file work.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/unique_fd.hpp"

namespace vv::platform {

// Opens `relative` below the open folder `root_fd` with `flags` (O_CLOEXEC and O_NOFOLLOW
// are added). Fails with the errno: ELOOP when a component is a link, EXDEV when `relative`
// is absolute or climbs out with ".." (the walk refuses every ".."), ENOTDIR when a middle
// component is no folder, and whatever the open itself meets (ENOENT, EACCES, ...).
[[nodiscard]] std::expected<UniqueFd, int> open_beneath(int root_fd,
                                                        const std::filesystem::path& relative,
                                                        int flags);

// The same below the folder at `root` (which may itself be reached through links: it is the
// trusted starting point).
[[nodiscard]] std::expected<UniqueFd, int> open_beneath(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative,
                                                        int flags);

// The component walk alone, as used where `openat2` is missing (tests run it directly).
[[nodiscard]] std::expected<UniqueFd, int> open_beneath_by_walk(
    int root_fd, const std::filesystem::path& relative, int flags);

}  // namespace vv::platform
