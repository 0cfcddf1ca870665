/*
 * Turns a DesktopError into the one line the front end shows. Most codes give fixed text,
 * kUnsupportedTheme wraps its detail in the message, and kFailed passes the detail through
 * unchanged, so an empty detail gives an empty line.
 */
#include "desktop/desktop_error.hpp"

namespace vv::desktop {

std::string DesktopError::text() const {
  switch (code_) {
    case DesktopErrorCode::kMainWindowOnly:
      return "手机管理仅限主窗口";
    case DesktopErrorCode::kMacOsPanelOnly:
      return "Native mobile bridge panel is only available on macOS";
    case DesktopErrorCode::kMacOsDropdownOnly:
      return "Native dropdown is only available on macOS";
    case DesktopErrorCode::kMacOsMenuOnly:
      return "Native menu is only available on macOS";
    case DesktopErrorCode::kMacOsAnnotationOnly:
      return "Native annotation is only available on macOS";
    case DesktopErrorCode::kMacOsInfoOnly:
      return "Native info is only available on macOS";
    case DesktopErrorCode::kMacOsDialogOnly:
      return "Native dialog is only available on macOS";
    case DesktopErrorCode::kInteractiveNotFound:
      return "Interactive UI request not found or expired";
    case DesktopErrorCode::kMainWindowNotFound:
      return "Main window not found";
    case DesktopErrorCode::kOverlayWindowNotFound:
      return "Overlay window not found";
    case DesktopErrorCode::kUnsupportedTheme:
      // A detail of sepia yields: Unsupported theme 'sepia'.
      return "Unsupported theme '" + detail_ + "'";
    case DesktopErrorCode::kFailed:
      return detail_;
  }
  // Reached only for a value outside the listed enumerators, since every listed code returns
  // inside the switch.
  return "unknown platform error";
}

}  // namespace vv::desktop
