/*
 * Builds an AppShellError's user text once, at construction, from its code; only kNotImplemented
 * uses the command name.
 */
#include "app_shell/app_shell_error.hpp"

namespace vv::app_shell {
namespace {

std::string text_of(AppShellErrorCode code, std::string_view command) {
  switch (code) {
    case AppShellErrorCode::kMainWindowOnly:
      return "更新操作仅限主窗口";
    case AppShellErrorCode::kMacOsUpdateOnly:
      return "原生更新窗口仅支持 macOS";
    case AppShellErrorCode::kNotImplemented:
      return "NOT_IMPLEMENTED: " + std::string(command);
  }
  // Reached only for a value outside the enumerators, since each enumerator's case returns.
  return "unknown shell error";
}

}  // namespace

AppShellError::AppShellError(AppShellErrorCode code, std::string_view command)
    : code_(code), text_(text_of(code, command)) {}

}  // namespace vv::app_shell
