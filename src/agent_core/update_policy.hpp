// The run gate shared by agent runs and the updater.
//
// One process-wide counter of active agent runs and an install-pending mark, behind one
// blocking mutex held only for a few steps. Every interactive turn and headless run takes a
// hold (`begin_update_policy_run`) before it starts; the run counts as active until the last
// copy of its hold is dropped. While the updater has marked an install pending, no new run
// may begin. Thread-safe; callable from tasks and plain threads alike.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace vv::agent_core {

// The refusal text while an install is pending (callers show their own error instead).
inline constexpr const char* kUpdatePendingRefusal = "正在等待安装更新，请稍后重试";

class UpdatePolicyRunHold;
// A run's hold; copies share it, and the run ends when the last copy is dropped.
using UpdatePolicyRun = std::shared_ptr<UpdatePolicyRunHold>;

[[nodiscard]] std::expected<UpdatePolicyRun, std::string> begin_update_policy_run();

void mark_update_install_pending();
// Clears the mark unless `keep` says otherwise.
void clear_update_install_pending(bool keep = false);

struct UpdatePolicySnapshot {
  std::size_t active_runs = 0;
  bool install_pending = false;
};
// Both fields read under the gate's mutex.
UpdatePolicySnapshot update_policy_snapshot();

}  // namespace vv::agent_core
