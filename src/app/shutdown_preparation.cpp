/*
 * Runs the shutdown preparation as one coroutine over the handles in `AppState` plus an optional
 * agent runtime. It cancels the runs before ending the chat turns and waiting on the headless
 * runs. It then takes each registry's contents out under its lock and tears them down afterwards.
 * A null handle skips its step, but that step's log line is still written.
 */
#include "app/shutdown_preparation.hpp"

#include "app/shutdown.hpp"
#include "chat/local_turn.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "gateway/gateway_manager.hpp"
#include "ide/ide_registries.hpp"
#include "lsp/manager.hpp"
#include "util/log.hpp"

namespace vv::app {

async::Task<void> prepare_shutdown(state::AppState state, platform::Clock& clock,
                                   std::shared_ptr<codex_runtime::CodexRuntime> codex) {
  log::info(kShutdownTarget, "Shutdown: cancelling active agent runs");
  // The cancel flags are set before anything is waited on, so the runs are already winding down
  // during the later waits.
  co_await state.running_tasks->cancel_all();
  // The headless runs (IM, phone, scheduled work) end their children's trees on their own
  // tasks meanwhile: a child ends with the program, but what it started would not.
  if (codex) co_await codex_runtime::signal_every_background_cancel(*codex);

  // With no agent runtime, the chat and headless waits are skipped entirely.
  if (codex) {
    log::info(kShutdownTarget, "Shutdown: ending interactive chat turns");
    co_await chat::end_turns_for_shutdown(*codex);
    log::info(kShutdownTarget, "Shutdown: ending headless agent runs");
    // A false result means the two-second limit passed; it is only logged, and the preparation
    // goes on.
    if (!co_await codex_runtime::wait_background_runs_ended(*codex, kHeadlessStopLimit)) {
      log::warn(kShutdownTarget, "Shutdown: headless agent runs still ending");
    }
  }

  log::info(kShutdownTarget, "Shutdown: stopping IM gateway channels");
  if (state.gateway) {
    (void)co_await platform::with_time_limit(clock, kImStopLimit, state.gateway->stop_all());
  }

  log::info(kShutdownTarget, "Shutdown: destroying IDE terminals");
  if (state.terminals) {
    // The ids are collected under one lock, and each terminal is then taken out under a fresh lock
    // and ended outside it. `end_ide_terminal` therefore never runs with the registry locked, and
    // an id already removed by someone else yields an empty node and is skipped.
    std::vector<std::string> ids;
    {
      auto terminals = co_await state.terminals->terminals.lock();
      for (const auto& [id, terminal] : *terminals) ids.push_back(id);
    }
    for (const auto& id : ids) {
      std::optional<ide::IdeTerminal> taken;
      {
        auto terminals = co_await state.terminals->terminals.lock();
        auto node = terminals->extract(id);
        if (node) taken = std::move(node.mapped());
      }
      if (taken) ide::end_ide_terminal(std::move(*taken));
    }
  }

  log::info(kShutdownTarget, "Shutdown: clearing file watchers");
  if (state.watchers) {
    std::map<std::string, std::unique_ptr<ide::FileWatcher>> dropped;
    {
      auto watchers = co_await state.watchers->watchers.lock();
      // The swap leaves the registry empty under the lock, so nothing new can reach the watchers
      // being dropped.
      dropped.swap(*watchers);
    }
    // Dropped here, outside the lock: stopping a watcher joins its thread.
  }

  log::info(kShutdownTarget, "Shutdown: stopping LSP sessions");
  // The outcome of stopping the sessions is discarded.
  if (state.lsp) (void)co_await state.lsp->stop_all();

  log::info(kShutdownTarget, "Shutdown: prepare complete");
}

}  // namespace vv::app
