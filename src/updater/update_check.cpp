/*
 * Runs the update check and keeps its schedule. `run_scheduled_update_check` holds the service's
 * transaction lock throughout. In one `change` it decides whether to skip and copies the channel,
 * then shows the "checking" phase, then queries the feed outside any change. It folds the result
 * into the schedule, saves the schedule, and finally sets the phase and error that are shown.
 * `update_check` adds the main-window test, and `update_background_loop` repeats the scheduled
 * check in the owner or reloads from disk in a mirror.
 */
#include "updater/update_check.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "platform/clock.hpp"
#include "util/log.hpp"

namespace vv::updater {
namespace {

constexpr std::array<std::uint64_t, 4> kBackoffSecs{300, 900, 3600, 21600};
constexpr std::uint64_t kSuccessDelaySecs = 21600;
// The spread is passed to `random_below` and added to the six-hour success delay, so that several
// clients do not all check at the same moment.
constexpr std::uint64_t kSuccessSpreadSecs = 901;
constexpr std::uint64_t kMinAttemptGapSecs = 10;
constexpr auto kLoopPeriod = std::chrono::seconds(15);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

async::Task<std::expected<UpdateStatus, UpdateError>> run_scheduled_update_check(
    std::shared_ptr<UpdateService> service, bool manual) {
  // The owner test comes before taking the lock, so a mirror is refused at once instead of
  // waiting.
  if (auto ok = require_update_owner(*service); !ok) co_return std::unexpected(ok.error());
  // The lock is held across the network wait. A second check that arrives meanwhile waits for it,
  // then usually sees a `last_attempt_at` less than 10 s old and skips.
  auto transaction = co_await service->transaction.lock();

  bool skipped = false;
  std::string channel;
  auto status = service->change([&](UpdateState& s) {
    const auto now = service->now_secs();
    // A clock that has gone back gives `since` = 0, which is under the minimum gap, so the check
    // is skipped.
    const auto since = now > s.last_attempt_at ? now - s.last_attempt_at : 0;
    // Manual checks ignore `next_check_at` but not the 10-second gap. For example, a manual check
    // 4 s after the last attempt is skipped and shows the last error.
    skipped = since < kMinAttemptGapSecs ||
              (!manual && s.status.next_check_at && now < *s.status.next_check_at);
    if (skipped) {
      if (manual && s.last_error) {
        s.status.error = s.last_error;
        s.status.phase = s.status.available ? "available" : "error";
      }
      return;
    }
    // The channel is copied while the state is held, so the query uses the channel as it was when
    // the check began.
    channel = s.status.channel;
  });
  if (skipped) {
    service->emit(status);
    co_return status;
  }
  service->change_and_emit([](UpdateState& s) {
    s.status.phase = "checking";
    s.status.error.reset();
  });

  auto result = co_await check_for_update(service->feed(), service->clock(), channel);

  service->change([&](UpdateState& s) {
    const auto now = service->now_secs();
    s.last_attempt_at = now;
    if (!result) {
      s.last_error = result.error();
      // The failure count stops at the uint32 maximum instead of wrapping to 0, since a count of 0
      // would make the index below underflow.
      if (s.schedule.failures < std::numeric_limits<std::uint32_t>::max()) ++s.schedule.failures;
      // The backoff cycles with the failure count: failures 1, 2, 3 and 4 give 300, 900, 3600 and
      // 21600 s, and failure 5 gives 300 s again.
      const auto backoff = kBackoffSecs[(s.schedule.failures - 1) % kBackoffSecs.size()];
      s.schedule.next_check_at = saturating_add(now, backoff);
    } else {
      s.last_error.reset();
      s.schedule.available =
          *result ? std::optional(available_from_update(**result)) : std::nullopt;
      s.schedule.failures = 0;
      s.schedule.last_success = now;
      s.schedule.next_check_at =
          saturating_add(now, kSuccessDelaySecs + random_below(kSuccessSpreadSecs));
      // Only a successful check updates `status.available`. After a failure the status still shows
      // the release found by the last success.
      s.status.available = s.schedule.available;
    }
    s.status.next_check_at = s.schedule.next_check_at;
  });
  // The schedule is saved before the final phase is sent out, so a mirror reading the file sees
  // the new `next_check_at`.
  service->save_schedule();

  if (!result) log::warn(kUpdaterLogTarget, "Updater check failed: " + result.error());
  service->change_and_emit([&](UpdateState& s) {
    if (!result) {
      // A failed scheduled check with nothing available shows "idle" and no error. Only a manual
      // check shows the failure.
      s.status.phase = s.status.available ? "available" : (manual ? "error" : "idle");
      s.status.error = manual ? std::optional(result.error()) : std::nullopt;
    } else {
      s.status.phase = s.status.available ? "available" : "current";
      s.status.error.reset();
    }
  });
  co_return service->snapshot();
}

async::Task<std::expected<UpdateStatus, UpdateError>> update_check(
    std::string window, std::shared_ptr<UpdateService> service, bool manual) {
  if (auto ok = require_main_window(window); !ok) co_return std::unexpected(ok.error());
  co_return co_await run_scheduled_update_check(std::move(service), manual);
}

async::Task<void> update_background_loop(std::shared_ptr<UpdateService> service) {
  for (;;) {
    // The loop sleeps before each check, so the first check comes 15 s after start. Most later
    // passes are skipped by `next_check_at`, and the result is discarded.
    co_await service->clock().sleep_for(kLoopPeriod);
    if (service->is_owner()) {
      (void)co_await run_scheduled_update_check(service, false);
    } else {
      service->refresh_from_disk();
    }
  }
}

}  // namespace vv::updater
