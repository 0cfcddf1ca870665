/*
 * Turns an unusable workspace folder into a refusal message, checked before any run starts.
 */
#include "store/settings/workspace_folder.hpp"

#include <unistd.h>

#include <filesystem>

namespace vv::store {

std::optional<std::string> missing_workspace_refusal(const std::string& folder) {
  std::error_code ec;
  // ec keeps is_directory from throwing. A path with a NUL byte is refused first because c_str()
  // would end it early.
  const bool there = !folder.empty() && folder.find('\0') == std::string::npos &&
                     std::filesystem::is_directory(folder, ec) &&
                     ::access(folder.c_str(), R_OK | X_OK) == 0;
  if (there) return std::nullopt;
  return "工作区文件夹不存在或无法访问：" + folder;
}

}  // namespace vv::store
