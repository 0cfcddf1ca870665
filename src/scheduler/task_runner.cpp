/*
 * Runs a scheduled task once and records the run. `run_scheduled_task` books the start on the row,
 * reads the name and notify targets, and for consolidation prompts puts a snapshot in front and
 * takes a memory fingerprint. It marks the row and the event "running", does the background agent
 * run in session "sched_" + id, then writes the final status and emits it. The small helpers build
 * the session id, title, background context and fingerprint. `spawn_scheduled_task` starts all of
 * this detached.
 */
#include "scheduler/task_runner.hpp"

#include <expected>
#include <nlohmann/json.hpp>

#include "codex_runtime/background_run.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/turn_context.hpp"
#include "platform/clock.hpp"
#include "scheduler/consolidation_snapshot.hpp"
#include "state/app_state.hpp"
#include "store/memory_store.hpp"
#include "store/scheduled_task_store.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::scheduler {
namespace {

constexpr std::string_view kChannel = "scheduler";
constexpr std::string_view kSessionSource = "scheduled_task";

// Invalid UTF-8 is repaired first because nlohmann's `dump` throws on invalid UTF-8 under its
// default error handler.
std::string json_text(std::string_view text) {
  return nlohmann::json(utf8::to_valid(text)).dump();
}

// {"status": ...} at the start, {"status": ..., "error": ...} at the end; a failed emit is
// ignored.
void emit_task_status(host::AppHandle& app, std::string_view task_id, std::string_view status,
                      bool final, const std::optional<std::string>& error) {
  // Example: a final success gives {"status":"success","error":null}, and a start gives
  // {"status":"running"}.
  std::string payload = "{\"status\":" + json_text(status);
  if (final) payload += ",\"error\":" + (error ? json_text(*error) : std::string("null"));
  payload += "}";
  (void)app.events().emit_text("task_status_" + std::string(task_id), payload);
}

}  // namespace

MemoryFingerprint load_memory_fingerprint(store::Connection& conn) {
  MemoryFingerprint out;
  auto memories = store::db_list_memories_by_owner(conn, store::kAssistantOwnerId);
  if (!memories) return out;
  for (auto& m : *memories) {
    std::optional<std::string> seen;
    // `last_seen_at` is compared in its stored text form, so an entry counts as changed only when
    // that text changes.
    if (m.last_seen_at) seen = db_time_text(*m.last_seen_at);
    out.push_back({std::move(m.id), std::move(m.content), m.confidence, std::move(seen)});
  }
  return out;
}

bool is_consolidation_prompt(std::string_view prompt) {
  return prompt.find(kConsolidationMarker) != std::string_view::npos;
}

std::string task_session_id(std::string_view task_id) {
  return "sched_" + std::string(task_id);
}

std::string task_session_title(const std::optional<std::string>& name, std::string_view task_id) {
  // A name that is all white space counts as no name. Example: name "  " with id "abcdef123456"
  // gives "[定时] abcdef12".
  std::string_view shown = name ? utf8::trim_white_space(*name) : std::string_view();
  if (shown.empty()) shown = utf8::take_scalars(task_id, 8);
  return "[定时] " + std::string(shown);
}

std::string task_background_context(std::string_view task_id,
                                    const std::optional<std::string>& notify_targets_json) {
  std::string text = "这是 Tormalind 定时任务。任务 ID：" + std::string(task_id) + "。";
  // Targets that are absent or only white space add nothing, so the agent gets only the id
  // sentence.
  if (notify_targets_json && !utf8::trim_white_space(*notify_targets_json).empty()) {
    // The targets come from the front end: they must not open or close the program's blocks.
    text += "本任务配置的通知目标为：" +
            codex_runtime::neutralize_program_tags(*notify_targets_json) +
            "。需要发送结果时，使用 Tormalind MCP 的 IM 工具解析并投递，不要猜测收件人。";
  }
  return text;
}

async::Task<void> run_scheduled_task(host::AppHandle& app, std::string task_id, std::string prompt,
                                     std::shared_ptr<store::MainConnection> db) {
  log::info(kSchedulerTarget, "Executing scheduled task with codex exec: " + task_id);
  // Whether this is a consolidation run is decided once, from the prompt as passed in, not from
  // the stored row.
  const bool consolidation = is_consolidation_prompt(prompt);

  std::optional<std::string> name;
  {
    auto conn = co_await db->lock();
    (void)store::db_start_task_run(*conn, task_id, app.clock().now());
    if (auto task = store::db_get_scheduled_task(*conn, task_id); task && *task) {
      name = (*task)->name;
    }
  }
  std::string title = task_session_title(name, task_id);

  std::string run_prompt = prompt;
  // The snapshot is taken at run time and goes in front of the prompt; the prompt itself is kept
  // whole after a blank line.
  if (consolidation) {
    auto conn = co_await db->lock();
    run_prompt = build_consolidation_snapshot(*conn, app.clock().now()) + "\n\n" + prompt;
  }

  std::optional<std::string> targets;
  {
    auto conn = co_await db->lock();
    // A failed read leaves `targets` empty, which gives the same context as a task with no
    // targets.
    if (auto read = store::db_task_notify_targets(*conn, task_id)) targets = std::move(*read);
  }
  std::string context = task_background_context(task_id, targets);
  std::string session_id = task_session_id(task_id);

  MemoryFingerprint before;
  // The "before" fingerprint is taken just before the run starts, so only changes made during the
  // run can give "success" rather than "no_change".
  if (consolidation) {
    auto conn = co_await db->lock();
    before = load_memory_fingerprint(*conn);
  }
  {
    auto conn = co_await db->lock();
    (void)store::db_set_scheduled_task_last_run_status(*conn, task_id, "running");
  }
  emit_task_status(app, task_id, "running", false, std::nullopt);

  std::expected<void, codex_runtime::CodexServiceError> outcome;
  // Without a registered `AppState` there is no agent run. The outcome becomes a "runtime not
  // initialized" failure, which is recorded like any other failure.
  if (auto state = app.states().get<state::AppState>()) {
    codex_runtime::BackgroundRunOptions options;
    options.title = std::move(title);
    options.source = std::string(kSessionSource);
    options.background_context = std::move(context);
    options.extra_event = "scheduler_task_" + task_id;
    std::string channel(kChannel);
    auto run = co_await codex_runtime::run_background_agent(std::move(state), session_id,
                                                            std::move(run_prompt),
                                                            std::move(channel), std::move(options));
    if (!run) outcome = std::unexpected(std::move(run.error()));
  } else {
    outcome = std::unexpected(
        codex_runtime::CodexServiceError::failed(codex_runtime::kRuntimeNotInitialized));
  }

  std::string final_status = "success";
  std::optional<std::string> error;
  // "no_change" is only possible for a consolidation run that succeeded and whose fingerprint
  // equals the earlier one, entry by entry and in order.
  if (!outcome) {
    final_status = "failed";
    error = outcome.error().text();
  } else if (consolidation) {
    auto conn = co_await db->lock();
    if (load_memory_fingerprint(*conn) == before) final_status = "no_change";
  }
  // Refused because a run of this task still holds the session: the row's status belongs to
  // that run, which writes its own outcome when it ends.
  const bool refused = !outcome && outcome.error().kind() ==
                                       codex_runtime::CodexServiceError::Kind::kTurnAlreadyActive;
  // A refused run leaves the row alone but still emits its final event with the error.
  if (!refused) {
    auto conn = co_await db->lock();
    (void)store::db_set_scheduled_task_last_run_status(*conn, task_id, final_status);
  }
  emit_task_status(app, task_id, final_status, true, error);
  // The success flag reflects only the outcome: "no_change" is logged as true.
  log::info(kSchedulerTarget,
            "Scheduled task " + task_id +
                " completed through codex exec (success=" + (outcome ? "true" : "false") + ")");
}

void spawn_scheduled_task(host::AppHandle& app, std::string task_id, std::string prompt,
                          std::shared_ptr<store::MainConnection> db) {
  // The arguments are moved into the coroutine, which owns them for the whole run; `app` is held
  // by reference and must outlive it.
  async::spawn_detached(
      app.runtime(), run_scheduled_task(app, std::move(task_id), std::move(prompt), std::move(db)));
}

}  // namespace vv::scheduler
