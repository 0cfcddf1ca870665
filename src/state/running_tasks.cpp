/*
 * Keeps the registered agent runs behind one async mutex, each run an owner plus a shared atomic
 * cancel flag. Both register calls build an owner and go through add, which appends it with a new,
 * lowered flag. release removes entries by flag identity, so two runs with equal owners stay
 * apart. The cancel calls raise matching flags under the lock. Those that return session ids sort
 * and dedupe them after the lock's scope ends.
 */
#include "state/running_tasks.hpp"

#include <algorithm>

namespace vv::state {

namespace {

// For example {"b","a","b"} becomes {"a","b"}.
void sort_unique(std::vector<std::string>& sessions) {
  std::ranges::sort(sessions);
  const auto [first, last] = std::ranges::unique(sessions);
  sessions.erase(first, last);
}

}  // namespace

// Example: Zir z1 in pool p1 gives zir_z1_p1, and an empty pool gives zir_z1_.
std::string zir_session_id(std::string_view zir_id, std::string_view pool_id) {
  return "zir_" + std::string(zir_id) + "_" + std::string(pool_id);
}

RunningTasks::RunningTasks() = default;
RunningTasks::~RunningTasks() = default;

async::Task<CancelFlag> RunningTasks::add(RunOwner owner) {
  // Made before the lock is taken; the returned copy and the list entry share one atomic.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto held = co_await runs_.lock();
  held->push_back({std::move(owner), flag});
  co_return flag;
}

async::Task<CancelFlag> RunningTasks::register_zir_run(std::string zir_id, std::string pool_id,
                                                       std::string todo_id) {
  // Braced initialization runs left to right, so zir_session_id reads both ids before they are
  // moved into later fields.
  RunOwner owner{zir_session_id(zir_id, pool_id), std::move(pool_id), std::move(zir_id),
                 std::move(todo_id)};
  co_return co_await add(std::move(owner));
}

async::Task<CancelFlag> RunningTasks::register_session_run(std::string session_id,
                                                           std::string pool_id) {
  RunOwner owner{std::move(session_id), std::move(pool_id), {}, {}};
  co_return co_await add(std::move(owner));
}

async::Task<void> RunningTasks::release(CancelFlag flag) {
  auto held = co_await runs_.lock();
  // Compares pointers, not values: only the entry holding this very flag goes, and a second
  // release finds nothing.
  std::erase_if(*held, [&](const Run& run) { return run.flag == flag; });
}

async::Task<bool> RunningTasks::cancel_session(std::string session_id) {
  // An empty id returns false without taking the lock, so runs whose session is empty are never
  // matched.
  if (session_id.empty()) co_return false;
  bool found = false;
  auto held = co_await runs_.lock();
  for (auto& run : *held) {
    if (run.owner.session_id != session_id) continue;
    run.flag->store(true);
    found = true;
  }
  co_return found;
}

async::Task<bool> RunningTasks::cancel_todo(std::string todo_id) {
  if (todo_id.empty()) co_return false;
  bool found = false;
  auto held = co_await runs_.lock();
  for (auto& run : *held) {
    if (run.owner.todo_id != todo_id) continue;
    run.flag->store(true);
    found = true;
  }
  co_return found;
}

async::Task<std::vector<std::string>> RunningTasks::cancel_pool(std::string pool_id,
                                                                PoolRuns which) {
  std::vector<std::string> flagged;
  if (pool_id.empty()) co_return flagged;
  {
    auto held = co_await runs_.lock();
    for (auto& run : *held) {
      if (run.owner.pool_id != pool_id) continue;
      // Runs without a Zir id are the pool's coordinator turns; only kAll reaches them.
      if (run.owner.zir_id.empty() && which != PoolRuns::kAll) continue;
      run.flag->store(true);
      flagged.push_back(run.owner.session_id);
    }
  }
  sort_unique(flagged);
  co_return flagged;
}

async::Task<std::vector<std::string>> RunningTasks::cancel_zir(std::string zir_id,
                                                               std::optional<std::string> pool_id) {
  std::vector<std::string> flagged;
  if (zir_id.empty()) co_return flagged;
  {
    auto held = co_await runs_.lock();
    for (auto& run : *held) {
      // With no pool_id, every pool matches, runs outside any pool included.
      if (run.owner.zir_id != zir_id || (pool_id && run.owner.pool_id != *pool_id)) continue;
      run.flag->store(true);
      flagged.push_back(run.owner.session_id);
    }
  }
  sort_unique(flagged);
  co_return flagged;
}

async::Task<void> RunningTasks::cancel_all() {
  auto held = co_await runs_.lock();
  for (auto& run : *held) run.flag->store(true);
}

async::Task<std::vector<RunOwner>> RunningTasks::runs() {
  std::vector<RunOwner> owners;
  auto held = co_await runs_.lock();
  owners.reserve(held->size());
  for (const auto& run : *held) owners.push_back(run.owner);
  co_return owners;
}

async::Task<std::vector<std::string>> RunningTasks::live_ids() {
  std::vector<std::string> ids;
  {
    auto held = co_await runs_.lock();
    for (const auto& run : *held) {
      // Empty ids are skipped; a coordinator turn adds only its session id.
      for (const auto* id : {&run.owner.session_id, &run.owner.zir_id, &run.owner.todo_id}) {
        if (!id->empty()) ids.push_back(*id);
      }
    }
  }
  sort_unique(ids);
  co_return ids;
}

}  // namespace vv::state
