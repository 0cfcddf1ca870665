// The task runner: one run of a scheduled task, whatever started it (a cron firing, a manual
// run, an outside event, a consolidation request). It books the start on the task row, runs the
// prompt as one background agent run in the task's own session "sched_" + id, and records the
// outcome on the row ("success", "failed", or "no_change" for a consolidation run that left
// the assistant's memories as they were) and in the events "task_status_" + id.
//
// The runner never fails towards its starter. It takes the main database lock for single
// steps only, never across the agent run, and emits with no lock held. Runs of one task may
// overlap (a manual run during a cron run); the background run's admission then refuses the
// later one, which leaves the row's status to the run that holds the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "store/main_connection.hpp"
#include "store/sqlite.hpp"
#include "util/time.hpp"

namespace vv::scheduler {

inline constexpr std::string_view kConsolidationMarker = "[template:memory_consolidation]";
inline constexpr std::string_view kSchedulerTarget = "ondrelle_tormalind_lib::scheduler";

// What one entry of the assistant's memories looks like to the no-change check.
struct MemoryFingerprintEntry {
  std::string id;
  std::string content;
  double confidence = 0;
  std::optional<std::string> last_seen_at;
  bool operator==(const MemoryFingerprintEntry&) const = default;
};
using MemoryFingerprint = std::vector<MemoryFingerprintEntry>;

// The assistant's memories in the store's order; a failed read gives an empty list.
MemoryFingerprint load_memory_fingerprint(store::Connection& conn);

// The prompt carries the consolidation marker anywhere.
bool is_consolidation_prompt(std::string_view prompt);

// The session a task's runs work in: "sched_" + task id.
std::string task_session_id(std::string_view task_id);

// "[定时] " + the trimmed name, or the first 8 characters of the id when there is no name.
std::string task_session_title(const std::optional<std::string>& name, std::string_view task_id);

// What the agent is told about the task: its id and, when the task names notify targets, the
// targets text (as stored, with the program's tags neutralised) and how to deliver.
std::string task_background_context(std::string_view task_id,
                                    const std::optional<std::string>& notify_targets_json);

// Runs the task once with `prompt` (for a consolidation run, the consolidation snapshot goes
// in front). `AppState` must be registered on `app`.
[[nodiscard]] async::Task<void> run_scheduled_task(host::AppHandle& app, std::string task_id,
                                                   std::string prompt,
                                                   std::shared_ptr<store::MainConnection> db);

// Starts `run_scheduled_task` as a detached task of its own and returns at once.
void spawn_scheduled_task(host::AppHandle& app, std::string task_id, std::string prompt,
                          std::shared_ptr<store::MainConnection> db);

}  // namespace vv::scheduler
