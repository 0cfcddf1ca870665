#include "state/app_state.hpp"

namespace vv::state {

void sync_approval_flags(ApprovalFlags& flags, bool confirm_shell_commands,
                         bool confirm_file_writes) {
  flags.set({confirm_shell_commands, confirm_file_writes});
}

async::Task<std::vector<std::string>> live_run_ids(RunningTasks& running) {
  auto runs = co_await running.lock();
  std::vector<std::string> ids;
  ids.reserve(runs->size());
  for (const auto& [key, flag] : *runs) ids.push_back(key);
  co_return ids;
}

}  // namespace vv::state
