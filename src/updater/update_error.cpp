/*
 * Maps each update refusal code to the Chinese text that the front end shows.
 */
#include "updater/update_error.hpp"

namespace vv::updater {

std::string_view UpdateError::text() const {
  switch (code_) {
    case UpdateErrorCode::kMainWindowOnly:
      return "更新操作仅限主窗口";
    case UpdateErrorCode::kNotOwner:
      return "另一个客户端实例正在管理更新";
    case UpdateErrorCode::kUnknownChannel:
      return "未知更新频道";
    case UpdateErrorCode::kTransactionBusy:
      return "更新事务正在运行";
    case UpdateErrorCode::kInstallerTookOver:
      return "安装器已接管，无法取消";
  }
  // Reached only for a code value outside the listed enumerators.
  return "unknown update error";
}

}  // namespace vv::updater
