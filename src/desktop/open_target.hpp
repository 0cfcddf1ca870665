// Opening a URL or a local file or folder for the user (`open_path`) through the guarded
// opener (`net/open_target.hpp`), and the shell's open event for fixed addresses.
#pragma once

#include <expected>
#include <string>

#include "desktop/desktop_error.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::desktop {

// Hands a checked target (or a fixed address) to the shell's open event; the emit failure's
// text otherwise.
[[nodiscard]] std::expected<void, std::string> emit_open_event(host::AppHandle& app,
                                                               const std::string& window,
                                                               const std::string& target);

// Body of `open_path`: opens the target through the guarded opener; its refusal or failure
// text (kFailed) otherwise. Blocking for the checks and the opener's run.
[[nodiscard]] std::expected<void, DesktopError> open_path(host::AppHandle& app,
                                                          const std::string& window,
                                                          const std::string& path);

}  // namespace vv::desktop
