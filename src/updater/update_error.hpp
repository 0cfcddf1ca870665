// The refusals of the update commands, each with the text the front end shows. A failed check
// or install is never a command error: it travels in the status's `error`. Plain value.
#pragma once

#include <cstdint>
#include <string_view>

namespace vv::updater {

enum class UpdateErrorCode : std::uint8_t {
  kMainWindowOnly,     // "更新操作仅限主窗口"
  kNotOwner,           // "另一个客户端实例正在管理更新"
  kUnknownChannel,     // "未知更新频道"
  kTransactionBusy,    // "更新事务正在运行"
  kInstallerTookOver,  // "安装器已接管，无法取消"
};

class [[nodiscard]] UpdateError {
 public:
  constexpr explicit UpdateError(UpdateErrorCode code) : code_(code) {}
  constexpr UpdateErrorCode code() const { return code_; }
  std::string_view text() const;
  friend constexpr bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  UpdateErrorCode code_;
};

}  // namespace vv::updater
