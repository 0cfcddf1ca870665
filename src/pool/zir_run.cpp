#include "pool/zir_run.hpp"

namespace vv::pool {

std::string zir_run_key(std::string_view zir_id, std::string_view pool_id) {
  return "zir_" + std::string(zir_id) + "_" + std::string(pool_id);
}

async::Task<ZirRunRegistration> register_zir_run(state::AppState& state, std::string zir_id,
                                                 std::string pool_id, std::string todo_id) {
  ZirRunRegistration out{{zir_run_key(zir_id, pool_id), std::move(zir_id), std::move(todo_id)},
                         std::make_shared<std::atomic<bool>>(false)};
  if (!state.running_tasks) co_return out;
  auto runs = co_await state.running_tasks->lock();
  for (const auto& key : out.keys) (*runs)[key] = out.flag;
  co_return out;
}

async::Task<void> unregister_zir_run(state::AppState& state, ZirRunRegistration registration) {
  if (!state.running_tasks) co_return;
  auto runs = co_await state.running_tasks->lock();
  for (const auto& key : registration.keys) {
    auto it = runs->find(key);
    if (it != runs->end() && it->second == registration.flag) runs->erase(it);
  }
}

async::Task<std::vector<std::string>> cancel_pool_runs(state::AppState& state,
                                                       std::string pool_id) {
  std::vector<std::string> flagged;
  if (!state.running_tasks || pool_id.empty()) co_return flagged;
  const std::string suffix = "_" + pool_id;
  auto runs = co_await state.running_tasks->lock();
  for (auto& [key, flag] : *runs) {
    if (!key.starts_with("zir_") || !key.ends_with(suffix) || !flag) continue;
    flag->store(true);
    flagged.push_back(key);
  }
  co_return flagged;
}

}  // namespace vv::pool
