// The update check: the scheduled and manual check that asks the feed whether a newer release
// exists on the current channel and folds the answer into the schedule and status (success:
// next check about six hours out; failure: backoff of 300, 900, 3600, 21600 seconds, repeating),
// and the background loop that runs it every 15 seconds in the owner (a mirror re-reads the
// file instead). Tasks on the application's runtime.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "updater/update_service.hpp"

namespace vv::updater {

// A check (or its skip) under the transaction lock; the status afterwards. Fails only for a
// mirror. A failed query is not an error here: it is in the status (manual checks) and the log.
[[nodiscard]] async::Task<std::expected<UpdateStatus, UpdateError>> run_scheduled_update_check(
    std::shared_ptr<UpdateService> service, bool manual);

// Body of `update_check`.
[[nodiscard]] async::Task<std::expected<UpdateStatus, UpdateError>> update_check(
    std::string window, std::shared_ptr<UpdateService> service, bool manual);

// Forever: sleep 15 s on the clock, then check (owner) or refresh (mirror).
[[nodiscard]] async::Task<void> update_background_loop(std::shared_ptr<UpdateService> service);

}  // namespace vv::updater
