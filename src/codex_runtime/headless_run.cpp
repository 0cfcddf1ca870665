/*
 * Runs one agent turn of an application session on an exec child of its own and turns its outcome
 * into the session's state. `run_headless_exec` admits the run (update gate, then one cancel flag
 * per session), opens the file capture, and hands the child steps to `run_inner`. `run_inner`
 * resumes the session's stored thread, records token usage before and after the child, and saves
 * the thread the child reports. `writers_confirmed` then decides the capture's end. A run that
 * cannot confirm its writers leaves an entry holding a gate share in `turn_captures`, and a
 * detached watcher releases that entry later. `Registration` drops the cancel flag even when the
 * task is cut off.
 */
#include "codex_runtime/headless_run.hpp"

#include "agent_core/update_policy.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/service_log.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "file_journal/turn_capture.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "store/session_store.hpp"
#include "store/token_usage_store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::codex_runtime {

namespace {

using Cancel = std::shared_ptr<std::atomic<bool>>;

// Erases the entry only when it still holds this run's own flag pointer, so a newer run registered
// under the same session keeps its entry.
async::Task<void> deregister(CodexRuntime runtime, std::string session_id, Cancel cancel) {
  auto cancels = co_await runtime.background_cancels->lock();
  if (auto it = cancels->find(session_id); it != cancels->end() && it->second == cancel) {
    cancels->erase(it);
  }
}

// Removes the cancel flag even when the run's task is cut off by its caller (a time limit)
// before its end: the session must not stay refused.
class Registration {
 public:
  Registration(const CodexRuntime& runtime, std::string session_id, Cancel cancel)
      : runtime_(runtime), session_id_(std::move(session_id)), cancel_(std::move(cancel)) {}
  // A destructor cannot await, so removal is spawned as a detached task; this path is taken only
  // when the coroutine frame is destroyed before the run reached its own deregistration.
  ~Registration() {
    if (!released_)
      async::spawn_detached(*runtime_.runtime, deregister(runtime_, session_id_, cancel_));
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // Called after the run has awaited `deregister` itself, so that the destructor does not spawn a
  // second removal.
  void released() { released_ = true; }

 private:
  CodexRuntime runtime_;
  std::string session_id_;
  Cancel cancel_;
  bool released_ = false;
};

// Counts usage through the main database of the runtime's `usage_db` slot, when the session
// row exists there. Failures are logged with `failure_message` only.
async::Task<void> record_usage(const CodexRuntime& runtime, const std::string& session_id,
                               const std::string& thread_key, const std::string& exec_key,
                               CodexExecUsage usage, const char* failure_message) {
  // The connection pointer is copied out so that the slot lock is released before the connection
  // lock is taken; the slot is never held across database work.
  std::shared_ptr<store::MainConnection> db;
  {
    auto slot = co_await runtime.usage_db->lock();
    db = *slot;
  }
  // An empty slot means no usage database, so nothing is counted.
  if (!db) co_return;
  auto conn = co_await db->lock();
  auto session = store::db_get_session(*conn, session_id);
  // A failed lookup or a missing session row ends the call silently; only a failed recording is
  // logged.
  if (!session || !*session) co_return;
  auto recorded = store::record_headless_usage(*conn, session_id, thread_key, exec_key,
                                               usage.input_tokens, usage.output_tokens);
  if (!recorded)
    log::error(kServiceLogTarget, failure_message, {{"error", recorded.error().text()}});
}

struct InnerRun {
  // Starts as Cancelled; each return path below overwrites it.
  std::expected<CodexExecResult, CodexServiceError> outcome =
      std::unexpected(CodexServiceError::cancelled());
  // The child's own error, when it failed.
  std::optional<CodexExecError> exec_failure;
};

async::Task<InnerRun> run_inner(const CodexRuntime& runtime, const std::string& session_id,
                                ExecRequest request, const Cancel& cancel,
                                std::optional<async::Sender<nlohmann::json>> events,
                                const std::string& exec_key) {
  InnerRun run;
  // Taken before `request` is moved into the child, for the binding saved afterwards.
  const std::string cwd_text = utf8::to_valid(request.cwd.string());
  // When the caller names no thread, the session's stored binding supplies one. With no binding,
  // `thread_id` stays empty and the child starts a new thread. A database or binding error ends
  // the run before any child is started.
  if (!request.thread_id) {
    auto db = runtime_db(runtime);
    if (!db) {
      run.outcome = std::unexpected(db.error());
      co_return run;
    }
    auto binding = load_session_binding(*db, session_id);
    if (!binding) {
      run.outcome = std::unexpected(CodexServiceError::session_map(binding.error()));
      co_return run;
    }
    if (*binding) request.thread_id = (*binding)->codex_thread_id;
  }
  // Zero counts are written under the known thread and this exec key before the child runs. As
  // with every `record_usage` call, a failure is only logged and the run goes on.
  if (request.thread_id) {
    const CodexExecUsage reserved;
    co_await record_usage(runtime, session_id, *request.thread_id, exec_key, reserved,
                          "Failed to reserve headless usage watermark");
  }
  auto executable = locate_codex_executable(runtime.codex_path);
  // No executable means no child, so the run ends with a Process error; the zero reservation above
  // may already be stored.
  if (!executable) {
    run.outcome = std::unexpected(CodexServiceError::process(executable.error()));
    co_return run;
  }
  // The caller's environment alone: the app-server's keys are not this run's.
  std::map<std::string, std::string> env = request.env;

  // Copied because `request` is moved into `run_codex_exec`; the thread key and the binding need
  // them afterwards.
  const std::optional<std::string> requested_thread = request.thread_id;
  const std::string provider = request.provider;
  const std::string model = request.model;
  // Named first: temporaries inside a co_await expression are not safe with this compiler.
  ExecChildSetup setup{*executable, runtime.codex_home, std::move(env),
                       cancel,      std::move(events),  runtime.exec_limits};
  auto child = co_await run_codex_exec(*runtime.runtime, *runtime.clock, std::move(setup),
                                       std::move(request));

  // Usage comes from a success or from a Partial error's result. Errors that carry no result
  // (start, missing pipe) count nothing.
  const CodexExecResult* counted = child ? &*child : child.error().result();
  if (counted) {
    // The thread the child reported wins, then the requested one. Failing both, the fallback is
    // "unknown-exec:" plus this run's uuid, so a new session whose child failed before
    // "thread.started" still has its tokens stored under a key of their own.
    const std::string thread_key = counted->thread_id ? *counted->thread_id
                                   : requested_thread ? *requested_thread
                                                      : "unknown-exec:" + exec_key;
    co_await record_usage(runtime, session_id, thread_key, exec_key, counted->usage,
                          "Failed to persist known headless usage");
  }
  // Usage was counted above, so a failed run's tokens are kept. The error is moved into
  // `exec_failure` for `writers_confirmed` and for its `unconfirmed_child`.
  if (!child) {
    run.outcome = std::unexpected(CodexServiceError::exec(child.error().text()));
    run.exec_failure = std::move(child.error());
    co_return run;
  }
  // A flag raised during a successful child still turns the outcome into Cancelled, and the thread
  // binding is not saved.
  if (cancel->load()) {
    run.outcome = std::unexpected(CodexServiceError::cancelled());
    co_return run;
  }
  if (child->thread_id) {
    auto db = runtime_db(runtime);
    if (!db) {
      run.outcome = std::unexpected(db.error());
      co_return run;
    }
    auto saved =
        save_session_binding(*db, session_id, *child->thread_id, cwd_text, provider, model);
    if (!saved) {
      run.outcome = std::unexpected(CodexServiceError::session_map(saved.error()));
      co_return run;
    }
  }
  run.outcome = std::move(*child);
  co_return run;
}

// Whether the child's writers are confirmed stopped after this outcome.
bool writers_confirmed(const InnerRun& run) {
  // No exec failure means either the child was never started or it succeeded. A start failure has
  // no child, and Cancelled counts as confirmed. Partial carries its own answer. Every other kind
  // counts as unconfirmed.
  if (!run.exec_failure) return true;
  switch (run.exec_failure->kind()) {
    case CodexExecError::Kind::kStart:
    case CodexExecError::Kind::kCancelled:
      return true;
    case CodexExecError::Kind::kPartial:
      return run.exec_failure->writers_stopped();
    default:
      return false;
  }
}

// Keeps looking at a run whose writers were not confirmed stopped; releases its registration
// (and with it the gate share) once they are gone or the run limit has passed.
async::Task<void> watch_unconfirmed_run(CodexRuntime runtime, std::string capture_key,
                                        std::shared_ptr<platform::ChildProcess> child,
                                        platform::Clock::SteadyTime started) {
  platform::Clock& clock = *runtime.clock;
  const ExecLimits limits = runtime.exec_limits;
  bool confirmed = false;
  // Each round first sleeps one `recheck`. A still-running child gets a tree stop bounded by
  // `stop_limit`, which confirms only when it finished in time and its result tests false. An
  // exited child confirms when its tree has no survivors. A `try_wait` error leaves `confirmed`
  // unchanged. With a null child, only the run limit can end the loop.
  for (;;) {
    co_await clock.sleep_for(limits.recheck);
    if (child) {
      auto exited = child->try_wait();
      if (exited && !exited->has_value()) {
        auto stopped = co_await platform::with_time_limit(clock, limits.stop_limit,
                                                          platform::end_process_tree(*child));
        confirmed = stopped && !*stopped;
      } else if (exited) {
        confirmed = !platform::process_tree_has_survivors(*child);
      }
    }
    // The limit counts from the run's start, not the watcher's. With the defaults (1800 s limit,
    // 30 s recheck), a run that ended after 1700 s is checked at 1730, 1760, 1790 and 1820 s, then
    // released.
    if (confirmed || clock.steady_now() - started >= limits.run_limit) break;
  }
  // Taking the entry out destroys its gate share. If the entry is already gone, there is nothing
  // to release or abandon.
  std::optional<SessionCapture> entry;
  {
    auto captures = co_await runtime.turn_captures->lock();
    if (auto it = captures->find(capture_key); it != captures->end()) {
      entry = std::move(it->second);
      captures->erase(it);
    }
  }
  if (!entry) co_return;
  if (confirmed) {
    co_await file_journal::abandon_turn_capture(entry->capture, clock);
  } else {
    log::warn(kServiceLogTarget, "Headless run released without confirmed writer termination",
              {{"tormalind_session_id", entry->capture.session_id}});
  }
}

}  // namespace

async::Task<std::expected<CodexExecResult, CodexServiceError>> run_headless_exec(
    CodexRuntime runtime, std::string session_id, ExecRequest request,
    std::optional<async::Sender<nlohmann::json>> events,
    std::shared_ptr<std::atomic<bool>> cancel) {
  // Without a gate hold, the run is refused before anything is registered.
  auto gate = agent_core::begin_update_policy_run();
  if (!gate) co_return std::unexpected(CodexServiceError::update_pending());
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  // A refused admission creates no `Registration`, so there is nothing to undo.
  if (!co_await admit_background_run(runtime, session_id, cancel)) {
    co_return std::unexpected(CodexServiceError::turn_already_active());
  }
  Registration registration(runtime, session_id, cancel);
  // A flag raised before the capture starts ends the run with no child and no capture.
  if (cancel->load()) {
    // Stopped before it began: no child, no capture.
    co_await deregister(runtime, session_id, cancel);
    registration.released();
    co_return std::unexpected(CodexServiceError::cancelled());
  }
  // Taken before the capture starts; the watcher measures the run limit from this point.
  const auto started = runtime.clock->steady_now();
  platform::Clock& clock = *runtime.clock;
  file_journal::TurnCapture capture = co_await file_journal::begin_turn_capture(
      utf8::to_valid(request.cwd.string()), session_id, clock);
  // A fresh key per run keys its usage rows and the unknown-thread fallback.
  const std::string exec_key = new_uuid_v4();

  InnerRun run = co_await run_inner(runtime, session_id, std::move(request), cancel,
                                    std::move(events), exec_key);

  if (writers_confirmed(run)) {
    // A failure to finish the capture is only logged; the run's outcome stays as it is.
    if (auto failed = co_await file_journal::finish_turn_capture(capture, clock)) {
      log::warn(kServiceLogTarget, "Background task completed but file review is unavailable",
                {{"error", *failed}, {"tormalind_session_id", session_id}});
    }
  } else {
    // The entry gets its own copy of the gate hold, so the `reset` below leaves the gate counting
    // this run until the watcher drops the entry. It is stored under the capture's turn key and
    // marked running.
    co_await file_journal::mark_turn_capture_unavailable(capture, kHeadlessWritersUnconfirmed,
                                                         clock);
    SessionCapture entry;
    entry.capture = capture;
    entry.run_guard = *gate;
    entry.running = true;
    {
      auto captures = co_await runtime.turn_captures->lock();
      (*captures)[capture.turn_key] = std::move(entry);
    }
    // The child pointer is set only for a Partial with unconfirmed writers; otherwise it is null
    // and the watcher waits out the run limit.
    async::spawn_detached(*runtime.runtime,
                          watch_unconfirmed_run(runtime, capture.turn_key,
                                                run.exec_failure->unconfirmed_child, started));
  }
  // Deregistering before `released` means a frame destroyed in between still has the destructor as
  // a fallback.
  co_await deregister(runtime, session_id, cancel);
  registration.released();
  gate->reset();
  co_return std::move(run.outcome);
}

}  // namespace vv::codex_runtime
