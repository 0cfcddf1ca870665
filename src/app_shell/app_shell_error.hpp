// The error of the application shell's own commands (update entry points, the native update
// window): one code per failure, each with the text the front end shows. Plain value, any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vv::app_shell {

enum class AppShellErrorCode : std::uint8_t {
  kMainWindowOnly,   // "更新操作仅限主窗口"
  kMacOsUpdateOnly,  // "原生更新窗口仅支持 macOS"
  kNotImplemented,   // "NOT_IMPLEMENTED: " + the command's name
};

class [[nodiscard]] AppShellError {
 public:
  explicit AppShellError(AppShellErrorCode code, std::string_view command = {});

  AppShellErrorCode code() const { return code_; }
  // The one line shown to the user.
  const std::string& text() const { return text_; }

 private:
  AppShellErrorCode code_;
  std::string text_;
};

}  // namespace vv::app_shell
