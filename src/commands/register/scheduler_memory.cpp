// Front-end commands of the scheduled tasks and memory subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_scheduler_memory_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kSchedulerMemory;
  r.pending(kAsync, "list_memories", kOwner);
  r.pending(kAsync, "list_memories_for_zir", kOwner);
  r.pending(kAsync, "add_memory", kOwner);
  r.pending(kAsync, "delete_memory", kOwner);
  r.pending(kAsync, "clear_memories", kOwner);
  r.pending(kAsync, "list_tasks", kOwner);
  r.pending(kAsync, "create_task", kOwner);
  r.pending(kAsync, "update_task", kOwner);
  r.pending(kAsync, "delete_task", kOwner);
  r.pending(kAsync, "ensure_memory_consolidation_task", kOwner);
  r.pending(kAsync, "run_memory_consolidation_now", kOwner);
  r.pending(kAsync, "trigger_memory_consolidation_for_session", kOwner);
  r.pending(kAsync, "run_task_now", kOwner);
  r.pending(kAsync, "trigger_task_by_event", kOwner);
}

}  // namespace vv::commands
