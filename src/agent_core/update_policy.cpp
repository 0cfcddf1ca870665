/*
 * Keeps one process-wide gate: a count of active runs and an install-pending flag under one mutex.
 * A run is refused while the flag is set, otherwise counted and given a shared hold whose
 * destructor uncounts it.
 */
#include "agent_core/update_policy.hpp"

#include <mutex>

namespace vv::agent_core {

namespace {

struct UpdatePolicy {
  std::mutex mutex;
  std::size_t active_runs = 0;
  bool install_pending = false;
};

UpdatePolicy& policy() {
  static UpdatePolicy p;
  return p;
}

}  // namespace

class UpdatePolicyRunHold {
 public:
  UpdatePolicyRunHold() = default;
  UpdatePolicyRunHold(const UpdatePolicyRunHold&) = delete;
  UpdatePolicyRunHold& operator=(const UpdatePolicyRunHold&) = delete;
  ~UpdatePolicyRunHold() {
    std::lock_guard lock(policy().mutex);
    --policy().active_runs;
  }
};

std::expected<UpdatePolicyRun, std::string> begin_update_policy_run() {
  auto& p = policy();
  std::lock_guard lock(p.mutex);
  // A refused run leaves the count unchanged and gets no hold to release.
  if (p.install_pending) return std::unexpected(std::string(kUpdatePendingRefusal));
  ++p.active_runs;
  return std::make_shared<UpdatePolicyRunHold>();
}

void mark_update_install_pending() {
  std::lock_guard lock(policy().mutex);
  policy().install_pending = true;
}

void clear_update_install_pending(bool keep) {
  // keep set leaves the flag as it is.
  if (keep) return;
  std::lock_guard lock(policy().mutex);
  policy().install_pending = false;
}

UpdatePolicySnapshot update_policy_snapshot() {
  std::lock_guard lock(policy().mutex);
  return {policy().active_runs, policy().install_pending};
}

}  // namespace vv::agent_core
