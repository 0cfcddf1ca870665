// The background sync worker: one process-wide slot holding the desktop device id the sync
// loop works for and the loop's stop flag.
//
// The slot's mutex is held only to read, compare, replace or take the slot, never across a
// wait. Starting for the id already held does nothing (whether that loop is still alive or
// not); starting for another id stops the held loop first. A stopped loop ends at its next
// step: a sync run in progress ends there keeping what it wrote (each page of messages is one
// transaction). Callable from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"
#include "state/app_state.hpp"

namespace vv::mobile_bridge {

// Body of `mobile_bridge_start_worker`.
[[nodiscard]] async::Task<std::expected<void, MobileBridgeError>> mobile_bridge_start_worker(
    std::reference_wrapper<host::AppHandle> app, std::shared_ptr<state::AppState> state,
    std::shared_ptr<account::AccountState> account, std::string desktop_device_id);

// Body of `mobile_bridge_stop_worker`; never fails.
[[nodiscard]] std::expected<void, MobileBridgeError> mobile_bridge_stop_worker();

// Empties the slot and stops the loop it held, if any.
void stop_mobile_worker();

// The id the held loop works for; none when the slot is empty.
std::optional<std::string> mobile_worker_device_id();

}  // namespace vv::mobile_bridge
