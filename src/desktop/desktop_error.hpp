// The error of the platform, diagnostics and update commands: one code per failure, each with
// the text the front end shows. Codes that quote something (a theme, an outside failure) carry
// it as their detail. Plain value, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vv::desktop {

enum class DesktopErrorCode : std::uint8_t {
  kMainWindowOnly,         // "手机管理仅限主窗口"
  kMacOsPanelOnly,         // "Native mobile bridge panel is only available on macOS"
  kMacOsDropdownOnly,      // "Native dropdown is only available on macOS"
  kMacOsMenuOnly,          // "Native menu is only available on macOS"
  kMacOsAnnotationOnly,    // "Native annotation is only available on macOS"
  kMacOsInfoOnly,          // "Native info is only available on macOS"
  kMacOsDialogOnly,        // "Native dialog is only available on macOS"
  kInteractiveNotFound,    // "Interactive UI request not found or expired"
  kMainWindowNotFound,     // "Main window not found"
  kOverlayWindowNotFound,  // "Overlay window not found"
  kUnsupportedTheme,       // "Unsupported theme '<detail>'"
  kFailed,                 // the detail as it stands (an open refusal, a save or emit failure)
};

class [[nodiscard]] DesktopError {
 public:
  explicit DesktopError(DesktopErrorCode code, std::string detail = {})
      : code_(code), detail_(std::move(detail)) {}

  DesktopErrorCode code() const { return code_; }
  const std::string& detail() const { return detail_; }
  // The one line shown to the user.
  std::string text() const;

  friend bool operator==(const DesktopError&, const DesktopError&) = default;

 private:
  DesktopErrorCode code_;
  std::string detail_;
};

}  // namespace vv::desktop
