/*
 * Stores both confirmation switches in one write, so readers never see only one updated.
 */
#include "state/app_state.hpp"

namespace vv::state {

void sync_approval_flags(ApprovalFlags& flags, bool confirm_shell_commands,
                         bool confirm_file_writes) {
  flags.set({confirm_shell_commands, confirm_file_writes});
}

}  // namespace vv::state
