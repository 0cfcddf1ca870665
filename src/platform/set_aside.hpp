// Profile files that cannot be used are kept, never deleted or overwritten: each is moved to
// "<name>.unusable-<uuid>" beside it, so that nothing in it is lost and a new file can take its
// place. Any thread may call these; they block on file I/O.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vv::platform {

// Why the link at `path` leads to no file: "a link to nothing" (its target, or a folder on the
// way, is missing) or "a looping link". None when `path` is no link or its target exists.
std::optional<std::string> broken_link(const std::filesystem::path& path);

// A new name to keep the unusable `path` under: "<path>.unusable-<uuid>".
std::filesystem::path unusable_name(const std::filesystem::path& path);

// Moves `path` (a link itself, not its target) to its unusable name and returns the line to
// log: "Unusable <what> at '<path>' (<why>) was moved to '<kept>'", or, when it cannot be moved,
// "... could not be moved aside: <the system's reason>".
std::string set_aside(const std::filesystem::path& path, std::string_view what,
                      std::string_view why);

}  // namespace vv::platform
