// The check that a folder an agent is to work in is there: a run in a missing folder fails
// inside the runtime and would otherwise end as if it had done its work.
#pragma once

#include <optional>
#include <string>

namespace vv::store {

// "工作区文件夹不存在或无法访问：" + `folder` when `folder` is not a folder this user can
// enter; none when it is. Blocking (one stat and one access check); any thread.
std::optional<std::string> missing_workspace_refusal(const std::string& folder);

}  // namespace vv::store
