// The daily memory consolidation: an ordinary scheduled task named "Memory Consolidation"
// made from a fixed template whose prompt starts with the consolidation marker, refreshed at
// every start and by its commands, and the session-focused consolidation of one session.
//
// `ensure_consolidation_task` holds the database lock from reading the tasks to the end of
// its write (two refreshes never both insert), then registers the job without it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "scheduler/scheduler_error.hpp"
#include "state/app_state.hpp"
#include "store/memory_records.hpp"

namespace vv::scheduler {

inline constexpr std::string_view kConsolidationName = "Memory Consolidation";
inline constexpr std::string_view kConsolidationDescription =
    "Background consolidation of recent sessions, task spines, and durable memories.";
inline constexpr std::string_view kDefaultConsolidationCron = "0 4 * * *";

// The marker, a line feed and the fixed instructions (915 characters, ending in a line feed).
std::string consolidation_prompt();

// Creates the task, or refreshes the newest task of that name (expression, prompt, status
// "active"; description and targets stay), and registers its job anew. A blank or absent
// expression means "0 4 * * *"; one without five fields is refused and nothing changes.
[[nodiscard]] async::Task<SchedulerResult<store::ScheduledTask>> ensure_consolidation_task(
    std::shared_ptr<state::AppState> state, std::optional<std::string> cron_expression);

[[nodiscard]] async::Task<SchedulerResult<store::ScheduledTask>> ensure_memory_consolidation_task(
    std::shared_ptr<state::AppState> state, std::optional<std::string> cron_expression);

// Ensures the task, then starts a run of it: "Task 'Memory Consolidation' triggered manually".
[[nodiscard]] async::Task<SchedulerResult<std::string>> run_memory_consolidation_now(
    std::shared_ptr<state::AppState> state, std::optional<std::string> cron_expression);

// Ensures the task (schedule back to "0 4 * * *"), then starts a consolidation run with the
// session-focused snapshot of `session_id` in front of the task's prompt; answers the task's
// id at once. A blank id: "session_id is required".
[[nodiscard]] async::Task<SchedulerResult<std::string>> trigger_memory_consolidation_for_session(
    std::shared_ptr<state::AppState> state, std::string session_id);

}  // namespace vv::scheduler
