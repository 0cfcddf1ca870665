// `RunningTasks`: the agent runs the application started and watches through a cancel flag
// of its own (a Zir's run of a todo, a coordinator turn), each with its owner, so that a stop
// finds them by what it stops: a session, a pool, a todo or a Zir.
//
// A run registers when it starts and gets its flag; it watches the flag and stops by itself
// once the flag is up, and releases its registration at its end. Its flag names it: a release
// removes only the registration that holds that flag. A cancel raises flags and removes
// nothing; a cancel that comes before a run registered finds nothing and is not kept, so
// whoever stops a run raises its flag before it removes the rows the run works on and again
// after, and a run looks at its rows only after it registered.
//
// Callers never see the registrations or their lock. Every call takes the one lock for itself
// only, never together with another lock and never across an emit, a runtime call or a wait.
// The cancel of a session's run together with the runtime's own mechanisms (its interactive
// turn and its headless run) is `codex_runtime::cancel_session_run` (run_cancel.hpp).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/mutex.hpp"
#include "async/task.hpp"

namespace vv::state {

// One cancel flag per running agent run; the run stops by itself once its flag is set.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a run works for. A Zir's run names its Zir, its pool (empty outside any pool) and its
// todo, and works in the Zir's session of that pool; a coordinator turn names its session and
// its pool.
struct RunOwner {
  std::string session_id;
  std::string pool_id;
  std::string zir_id;
  std::string todo_id;
  bool operator==(const RunOwner&) const = default;
};

// The session a Zir's run works in: "zir_" + Zir id + "_" + pool id.
std::string zir_session_id(std::string_view zir_id, std::string_view pool_id);

// Which runs of a pool a cancel reaches.
enum class PoolRuns {
  kZirRuns,  // its Zirs' runs (a pause, an archive)
  kAll,      // and its coordinator turn (the pool goes)
};

class RunningTasks {
 public:
  RunningTasks();
  ~RunningTasks();
  RunningTasks(const RunningTasks&) = delete;
  RunningTasks& operator=(const RunningTasks&) = delete;

  // A Zir's run of a todo; its new flag, down.
  [[nodiscard]] async::Task<CancelFlag> register_zir_run(std::string zir_id, std::string pool_id,
                                                         std::string todo_id);
  // A run in `session_id`; a coordinator turn names the pool it works for. Its new flag, down.
  [[nodiscard]] async::Task<CancelFlag> register_session_run(std::string session_id,
                                                             std::string pool_id = {});
  // Removes the registration that holds `flag`, if it is still there.
  [[nodiscard]] async::Task<void> release(CancelFlag flag);

  // Each raises the flags of the runs it names and leaves them registered; an empty id names
  // no run.
  // The runs working in the session; whether there was one.
  [[nodiscard]] async::Task<bool> cancel_session(std::string session_id);
  // The todo's run; whether there was one.
  [[nodiscard]] async::Task<bool> cancel_todo(std::string todo_id);
  // The pool's runs; the sessions of those flagged, sorted, each once.
  [[nodiscard]] async::Task<std::vector<std::string>> cancel_pool(std::string pool_id,
                                                                  PoolRuns which);
  // The Zir's runs in `pool_id`, or in every pool (and outside any) without one; the sessions
  // of those flagged, sorted, each once.
  [[nodiscard]] async::Task<std::vector<std::string>> cancel_zir(
      std::string zir_id, std::optional<std::string> pool_id);
  // Every run (the shutdown).
  [[nodiscard]] async::Task<void> cancel_all();

  // The owners of the registered runs, in the order they registered.
  [[nodiscard]] async::Task<std::vector<RunOwner>> runs();
  // The session, Zir and todo ids the runs hold, for the stale-state resets that must leave
  // live runs alone.
  [[nodiscard]] async::Task<std::vector<std::string>> live_ids();

 private:
  struct Run {
    RunOwner owner;
    CancelFlag flag;
  };
  [[nodiscard]] async::Task<CancelFlag> add(RunOwner owner);

  async::AsyncMutex<std::vector<Run>> runs_;
};

}  // namespace vv::state
