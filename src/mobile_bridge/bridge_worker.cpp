/*
 * Runs at most one sync loop at a time by claiming a process-wide slot for a desktop device id,
 * and stops a loop by setting the shared stop flag it was given.
 */
#include "mobile_bridge/bridge_worker.hpp"

#include <mutex>
#include <optional>

#include "async/task.hpp"
#include "mobile_bridge/session_sync.hpp"

namespace vv::mobile_bridge {
namespace {

struct Worker {
  std::string device_id;
  StopFlag stop;
};

struct WorkerSlot {
  std::mutex mutex;
  std::optional<Worker> worker;
};

WorkerSlot& worker_slot() {
  static WorkerSlot s;
  return s;
}

}  // namespace

namespace {

// Fills the slot unless it holds the same id; answers the new loop's stop flag, if one is to
// be started.
StopFlag claim_slot(const std::string& desktop_device_id) {
  std::lock_guard lock(worker_slot().mutex);
  auto& held = worker_slot().worker;
  // For the same id, nullptr tells the caller to start nothing, even if that loop has already
  // ended.
  if (held && held->device_id == desktop_device_id) return nullptr;
  // The displaced loop is only signalled; it ends at its own next step, and the new loop may
  // already be running by then.
  if (held) held->stop->store(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  held = Worker{desktop_device_id, stop};
  return stop;
}

}  // namespace

async::Task<std::expected<void, MobileBridgeError>> mobile_bridge_start_worker(
    std::reference_wrapper<host::AppHandle> app, std::shared_ptr<state::AppState> state,
    std::shared_ptr<account::AccountState> account, std::string desktop_device_id) {
  // Spawned after the slot's mutex is released; the arguments are moved into the detached task.
  if (auto stop = claim_slot(desktop_device_id)) {
    async::spawn_detached(app.get().runtime(),
                          mobile_sync_loop(std::move(account), std::move(state),
                                           std::move(desktop_device_id), std::move(stop)));
  }
  co_return std::expected<void, MobileBridgeError>{};
}

std::expected<void, MobileBridgeError> mobile_bridge_stop_worker() {
  stop_mobile_worker();
  return {};
}

void stop_mobile_worker() {
  std::optional<Worker> taken;
  {
    std::lock_guard lock(worker_slot().mutex);
    // The slot is emptied under the lock, while the flag is set after it, so the critical section
    // is only the swap.
    taken = std::exchange(worker_slot().worker, std::nullopt);
  }
  if (taken) taken->stop->store(true);
}

std::optional<std::string> mobile_worker_device_id() {
  std::lock_guard lock(worker_slot().mutex);
  if (!worker_slot().worker) return std::nullopt;
  return worker_slot().worker->device_id;
}

}  // namespace vv::mobile_bridge
