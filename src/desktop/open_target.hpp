// Opening a URL or a local file or folder for the user (`open_path`).
//
// Only an http or https URL, or a local file or folder that exists, may be opened; network
// and device paths never. The headless shell has no desktop to open them on, so an accepted
// target becomes the shell's open event ("shell://open" with the calling window and the
// target: the URL as given, a path in its canonical form). Synchronous; any thread.
#pragma once

#include <expected>
#include <string>

#include "desktop/desktop_error.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::desktop {

// The target to hand on when it may be opened, else the refusal (kFailed with its text).
[[nodiscard]] std::expected<std::string, DesktopError> checked_open_target(
    const std::string& target);

// Hands a checked target (or a fixed address) to the shell's open event; the emit failure's
// text otherwise.
[[nodiscard]] std::expected<void, std::string> emit_open_event(host::AppHandle& app,
                                                               const std::string& window,
                                                               const std::string& target);

// Body of `open_path`: checks the target, then emits the open event; an emit failure answers
// its text.
[[nodiscard]] std::expected<void, DesktopError> open_path(host::AppHandle& app,
                                                          const std::string& window,
                                                          const std::string& path);

}  // namespace vv::desktop
