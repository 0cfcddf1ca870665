/*
 * Keeps the active-run registry entries of Zir runs and coordinator turns, and raises their cancel
 * flags. Each registration creates one shared flag and stores it under all its keys in a single
 * hold of the registry lock. Unregistering erases a key only while it still holds that same flag,
 * so a newer registration under a reused key survives the older run's clean-up. Cancelling never
 * removes entries; it only sets flags. The pool variants find Zir runs by the key pattern that
 * zir_run_key builds.
 */
#include "pool/zir_run.hpp"

#include "pool/coordinator/coordinator_run.hpp"

namespace vv::pool {

std::string zir_run_key(std::string_view zir_id, std::string_view pool_id) {
  return "zir_" + std::string(zir_id) + "_" + std::string(pool_id);
}

namespace {

async::Task<ZirRunRegistration> register_keys(state::AppState& state,
                                              std::vector<std::string> keys) {
  // The flag starts lowered, and every key of this registration shares it.
  ZirRunRegistration out{std::move(keys), std::make_shared<std::atomic<bool>>(false)};
  // Without a registry the caller still gets a flag, but nothing outside the run can raise it.
  if (!state.running_tasks) co_return out;
  auto runs = co_await state.running_tasks->lock();
  // Assignment replaces any flag already under a key, so the newest registration of a key wins.
  for (const auto& key : out.keys) (*runs)[key] = out.flag;
  co_return out;
}

}  // namespace

async::Task<ZirRunRegistration> register_coordinator_run(state::AppState& state,
                                                         std::string session_id) {
  std::vector<std::string> keys;
  keys.push_back(std::move(session_id));
  co_return co_await register_keys(state, std::move(keys));
}

async::Task<ZirRunRegistration> register_zir_run(state::AppState& state, std::string zir_id,
                                                 std::string pool_id, std::string todo_id) {
  // Named first: temporaries inside a co_await expression are not safe with this compiler.
  std::vector<std::string> keys{zir_run_key(zir_id, pool_id), std::move(zir_id),
                                std::move(todo_id)};
  co_return co_await register_keys(state, std::move(keys));
}

async::Task<void> unregister_zir_run(state::AppState& state, ZirRunRegistration registration) {
  if (!state.running_tasks) co_return;
  auto runs = co_await state.running_tasks->lock();
  for (const auto& key : registration.keys) {
    auto it = runs->find(key);
    // Comparing the shared pointers keeps a newer run's entry under the same key in place.
    if (it != runs->end() && it->second == registration.flag) runs->erase(it);
  }
}

async::Task<bool> cancel_todo_run(state::AppState& state, std::string todo_id) {
  if (!state.running_tasks || todo_id.empty()) co_return false;
  auto runs = co_await state.running_tasks->lock();
  auto it = runs->find(todo_id);
  // A missing key and an entry with a null flag both count as no run.
  if (it == runs->end() || !it->second) co_return false;
  // The entry stays in the registry; the run's own unregistration removes it.
  it->second->store(true);
  co_return true;
}

namespace {

async::Task<std::vector<std::string>> cancel_runs(state::AppState& state, std::string pool_id,
                                                  bool with_coordinator) {
  std::vector<std::string> flagged;
  if (!state.running_tasks || pool_id.empty()) co_return flagged;
  // Zir runs are matched on the "_" + pool id ending. For pool "p9", "zir_z1_p9" matches and
  // "zir_z1_p91" does not.
  const std::string suffix = "_" + pool_id;
  const std::string coordinator = coordinator_session_id(pool_id);
  auto runs = co_await state.running_tasks->lock();
  for (auto& [key, flag] : *runs) {
    const bool zir_run = key.starts_with("zir_") && key.ends_with(suffix);
    if (!(zir_run || (with_coordinator && key == coordinator)) || !flag) continue;
    flag->store(true);
    // Keys are collected in the registry's iteration order.
    flagged.push_back(key);
  }
  co_return flagged;
}

}  // namespace

async::Task<std::vector<std::string>> cancel_pool_runs(state::AppState& state,
                                                       std::string pool_id) {
  co_return co_await cancel_runs(state, std::move(pool_id), false);
}

async::Task<std::vector<std::string>> cancel_all_pool_runs(state::AppState& state,
                                                           std::string pool_id) {
  co_return co_await cancel_runs(state, std::move(pool_id), true);
}

}  // namespace vv::pool
