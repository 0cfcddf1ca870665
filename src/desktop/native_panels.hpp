// The macOS native panels (dropdowns, menus, annotations, info popovers, dialogs, the update
// window and the shell state). They do not exist on this platform: a command that would show
// a panel answers its fixed refusal, every other panel command succeeds without effect. Both
// run only after the command layer has read every argument, so a malformed argument still
// answers the reader's error. The values are dropped unread. Pure functions: any thread.
#pragma once

#include <expected>

#include "desktop/desktop_error.hpp"

namespace vv::desktop {

// Body of a "show" panel command: always the refusal `code`.
template <DesktopErrorCode code, class... Args>
[[nodiscard]] std::expected<void, DesktopError> refuse_native_panel(const Args&...) {
  return std::unexpected(DesktopError(code));
}

// Body of a "close", "update" or state command: nothing to do here.
template <class... Args>
[[nodiscard]] std::expected<void, DesktopError> ignore_native_panel(const Args&...) {
  return {};
}

}  // namespace vv::desktop
