// Starting pending todos that belong to no pool (the Zir patrol's hand-over), and starting one
// todo on its owner Zir (the chat turn's team-task dispatch).
//
// Todo runs are not part of this build yet: the patrol logs that it was skipped (debug) and
// answers absent (nothing was looked at); `activate_zir_todo` answers "busy" for an owner that
// already works on another todo and otherwise leaves the todo queued, unclaimed, with a debug
// line (claiming it without a run would park it "in_progress" until the stale-state reset).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "store/main_connection.hpp"
#include "store/pool_records.hpp"

namespace vv::pool {

// How many pending todos were started, or the listing error; absent when todo activation is
// not available in this build.
[[nodiscard]] async::Task<std::optional<std::expected<uint32_t, PoolError>>>
patrol_activate_pending_todos(host::AppHandle& app, store::MainConnection& db);

enum class TodoActivation {
  kClaimed,
  // Left queued: the owner already has another todo in progress.
  kBusy,
  // Left queued: todo runs are not built.
  kNotStarted,
};

inline constexpr const char* kOwnerBusyMessage = "该人员已有进行中的任务，任务保留在待办队列。";

// Starts `todo` on its owner Zir; a database failure is the error.
[[nodiscard]] async::Task<std::expected<TodoActivation, PoolError>> activate_zir_todo(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo);

}  // namespace vv::pool
