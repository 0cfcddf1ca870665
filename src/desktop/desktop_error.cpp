#include "desktop/desktop_error.hpp"

namespace vv::desktop {

std::string_view DesktopError::text() const {
  switch (code_) {
    case DesktopErrorCode::kMainWindowOnly:
      return "手机管理仅限主窗口";
    case DesktopErrorCode::kMacOsPanelOnly:
      return "Native mobile bridge panel is only available on macOS";
  }
  return "unknown platform error";
}

}  // namespace vv::desktop
