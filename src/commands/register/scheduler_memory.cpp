// Front-end commands of the scheduled tasks and memory subsystem.
#include "commands/register/registrations.hpp"
#include "memory/memory_commands.hpp"
#include "scheduler/consolidation_task.hpp"
#include "scheduler/task_commands.hpp"
#include "state/app_state.hpp"
#include "store/records/chat_row_json.hpp"
#include "store/records/memory_sync_records.hpp"

namespace vv::commands {

// Adds the memory and scheduled task rows, all asynchronous and all bound to the application
// state.
void register_scheduler_memory_commands(CommandRegistry& r) {
  using state::AppState;
  constexpr Owner kOwner = Owner::kSchedulerMemory;
  r.add(kAsync, "list_memories", kOwner, memory::list_memories, state<AppState>("state"));
  r.add(kAsync, "list_memories_for_zir", kOwner, memory::list_memories_for_zir,
        state<AppState>("state"), arg<std::string>("zirId"));
  // category and confidence are optional, and confidence is a double.
  r.add(kAsync, "add_memory", kOwner, memory::add_memory, state<AppState>("state"),
        arg<std::string>("content"), arg<std::optional<std::string>>("category"),
        arg<std::optional<double>>("confidence"));
  r.add(kAsync, "delete_memory", kOwner, memory::delete_memory, state<AppState>("state"),
        arg<std::string>("memoryId"));
  r.add(kAsync, "clear_memories", kOwner, memory::clear_memories, state<AppState>("state"));
  using Text = std::optional<std::string>;
  using Texts = std::optional<std::vector<std::string>>;
  // The Text and Texts aliases declared just above stand for an optional string and an optional
  // string list, and only the task rows use them.
  r.add(kAsync, "list_tasks", kOwner, scheduler::list_tasks, state<AppState>("state"));
  // Creation requires name, cronExpression and taskPrompt; description and notifyTargets may be
  // left out.
  r.add(kAsync, "create_task", kOwner, scheduler::create_task, state<AppState>("state"),
        arg<std::string>("name"), arg<Text>("description"), arg<std::string>("cronExpression"),
        arg<std::string>("taskPrompt"), arg<Texts>("notifyTargets"));
  // Every field except taskId is optional, so a caller may send any subset. Those fields include
  // status, which creation does not take.
  r.add(kAsync, "update_task", kOwner, scheduler::update_task, state<AppState>("state"),
        arg<std::string>("taskId"), arg<Text>("name"), arg<Text>("cronExpression"),
        arg<Text>("taskPrompt"), arg<Texts>("notifyTargets"), arg<Text>("status"));
  r.add(kAsync, "delete_task", kOwner, scheduler::delete_task, state<AppState>("state"),
        arg<std::string>("taskId"));
  // Both consolidation rows take only an optional cronExpression.
  r.add(kAsync, "ensure_memory_consolidation_task", kOwner,
        scheduler::ensure_memory_consolidation_task, state<AppState>("state"),
        arg<Text>("cronExpression"));
  r.add(kAsync, "run_memory_consolidation_now", kOwner, scheduler::run_memory_consolidation_now,
        state<AppState>("state"), arg<Text>("cronExpression"));
  // This row needs a required sessionId instead of a cron expression.
  r.add(kAsync, "trigger_memory_consolidation_for_session", kOwner,
        scheduler::trigger_memory_consolidation_for_session, state<AppState>("state"),
        arg<std::string>("sessionId"));
  r.add(kAsync, "run_task_now", kOwner, scheduler::run_task_now, state<AppState>("state"),
        arg<std::string>("taskId"));
  // triggerType is required, and payload is an optional plain string rather than JSON.
  r.add(kAsync, "trigger_task_by_event", kOwner, scheduler::trigger_task_by_event,
        state<AppState>("state"), arg<std::string>("taskId"), arg<std::string>("triggerType"),
        arg<Text>("payload"));
}

}  // namespace vv::commands
