// The error of the platform, diagnostics and update commands: one code per failure, each with
// the text the front end shows. Plain value, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vv::desktop {

enum class DesktopErrorCode : std::uint8_t {
  kMainWindowOnly,  // "手机管理仅限主窗口"
  kMacOsPanelOnly,  // "Native mobile bridge panel is only available on macOS"
};

class [[nodiscard]] DesktopError {
 public:
  constexpr explicit DesktopError(DesktopErrorCode code) : code_(code) {}

  constexpr DesktopErrorCode code() const { return code_; }
  // The one line shown to the user.
  std::string_view text() const;

  friend constexpr bool operator==(const DesktopError&, const DesktopError&) = default;

 private:
  DesktopErrorCode code_;
};

}  // namespace vv::desktop
