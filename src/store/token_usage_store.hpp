// Per-session token totals counted exactly once, and per-workspace token budgets.
//
// The agent runtime reports each thread's running totals, possibly many times and out of
// order. db_record_codex_usage keeps a watermark per (session, runtime thread): the highest
// totals already counted. Only the part of a report above the watermark is added to the
// session, and the read, the addition and the watermark update form one deferred
// transaction, so a failure leaves nothing counted. Its two tables are made by the main
// schema's migration.
//
// The caller holds the main connection's lock for the call. Failures are StoreErrors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/records/chat_records.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

struct WorkspaceUsage {
  std::string workspace_root;  // as stored on the session, or the caller's fallback
  uint64_t session_input_tokens = 0;
  uint64_t session_output_tokens = 0;
  uint64_t project_tokens = 0;  // input plus output of every session under the same key
  uint64_t session_count = 0;   // sessions under the same key, this one included
  UsageBudget budget;
};
// Keys in declared order; the front end calls it the usage status.
VV_JSON_RECORD(WorkspaceUsage);

// Counts a thread's running totals: whatever passes the thread's watermark is added to the
// session's totals, input and output each on their own. Fails (and counts nothing) inside a
// transaction already open, or on a watermark outside 0..4294967295.
[[nodiscard]] StoreResult<void> db_record_codex_usage(Connection& conn, std::string_view session_id,
                                                      std::string_view thread_id,
                                                      uint32_t input_tokens,
                                                      uint32_t output_tokens);

// Counts what one headless run reported (its own counts, starting from zero) against the
// thread `thread_key`: the first report freezes the thread's watermark in the run's base row
// ("velmora-exec-base:<exec key>:<thread key>"), the run's largest counts stay in its exec
// row ("velmora-exec:<exec key>:<thread key>"), and the thread's watermark is raised to base
// + those counts; the session grows by exactly what the watermark grew. Counts are clamped
// to 0..4294967295 and sums saturate there. One deferred transaction after the thread row is
// made sure of: a failure changes nothing of the run's rows or totals.
[[nodiscard]] StoreResult<void> record_headless_usage(Connection& conn, std::string_view session_id,
                                                      std::string_view thread_key,
                                                      std::string_view exec_key,
                                                      uint64_t input_tokens,
                                                      uint64_t output_tokens);

// The session's own totals, its workspace's total over every session, and the workspace
// budget. A session with no workspace (absent or blank) counts under `fallback_workspace`.
// An unknown session fails with "会话不存在".
[[nodiscard]] StoreResult<WorkspaceUsage> db_usage_budget_status(
    Connection& conn, std::string_view session_id, std::string_view fallback_workspace);

// Stores both budgets of a workspace key, replacing earlier ones. Values above the largest
// signed 64-bit number are refused without writing.
[[nodiscard]] StoreResult<void> db_set_usage_budget(Connection& conn, std::string_view key,
                                                    const UsageBudget& budget);

// The key budgets are stored under: the canonical path when the folder resolves, else the
// text as given; trailing "/" removed except for the root; letter case kept. Never fails.
std::string normalize_workspace_key(std::string_view workspace);

// Which budget refuses a turn: a non-zero session budget reached by the session's input plus
// output tokens (looked at first), else a non-zero project budget reached by the workspace
// total.
enum class BudgetReached { kNone, kSession, kProject };
BudgetReached budget_reached(const WorkspaceUsage& usage);

// Whether a turn is refused (either budget reached).
bool usage_budget_exhausted(const WorkspaceUsage& usage);

}  // namespace vv::store
