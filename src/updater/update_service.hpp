// The application's own update service: the stored schedule "state.json", the one instance
// per user that owns updates, the live status, the background loop, and the small commands
// (`update_status` with the post-update health acknowledgement, `update_set_channel`,
// `update_cancel`). The check is update_check.hpp, the install update_install.hpp.
//
// Ownership: the first instance to take a non-waiting exclusive `flock` on "owner.lock" in
// the storage folder owns the service for its whole life (the kernel drops the lock when the
// process ends); it alone checks, installs, switches channels and writes "state.json". Every
// other instance is a mirror that re-reads the file every 15 seconds and on `update_status`.
//
// Locks: `transaction` (asynchronous, no data) is held by one check or one install at a time,
// and is always taken before `state_mutex`, a blocking mutex held only for short copy-and-
// change sections (and by a schedule save across its write and rename). Events are emitted
// after the state mutex is released. Times are whole Unix seconds on the application's clock.
// Everything is callable from any runtime task; the synchronous commands also from the
// bridge thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "platform/unique_fd.hpp"
#include "updater/update_error.hpp"
#include "updater/update_feed.hpp"
#include "updater/update_records.hpp"

namespace vv::host {
class AppHandle;
}
namespace vv::platform {
class Clock;
}

namespace vv::updater {

inline constexpr const char* kUpdateStateEvent = "velmora-update-state";
inline constexpr const char* kUpdaterLogTarget = "ondrelle_tormalind_lib::updater";

// The cancellation of one install: triggered by `update_cancel`, awaited by the install.
class UpdateCancel {
 public:
  void trigger();
  bool triggered() const { return triggered_.load(); }
  // Returns once triggered (one waiter at a time).
  [[nodiscard]] async::Task<void> wait();

 private:
  std::atomic<bool> triggered_{false};
  async::Signal signal_;
};

struct UpdateState {
  UpdateStatus status;
  Saved schedule;
  std::optional<std::string> last_error;
  std::uint64_t last_attempt_at = 0;
  std::shared_ptr<UpdateCancel> cancel = std::make_shared<UpdateCancel>();
};

// What the layers above hand the service at start.
struct UpdateServiceOptions {
  // The feed; absent: the configured host and key over a fresh HTTP client.
  std::optional<UpdateFeed> feed;
  // The storage folder; absent: <local data folder>/updater, else <tmp>/velmora-work/updater.
  std::optional<std::filesystem::path> storage_dir;
  // The running executable; absent: /proc/self/exe.
  std::optional<std::filesystem::path> executable;
  // The ordered shutdown preparation the install awaits before starting the installer.
  std::function<async::Task<void>()> prepare_shutdown;
  // Whether the 15-second background loop runs (tests drive the steps themselves).
  bool background_loop = true;
};

class UpdateService {
 public:
  UpdateService(host::AppHandle& app, UpdateServiceOptions options);

  bool is_owner() const { return static_cast<bool>(owner_); }
  host::AppHandle& app() const { return app_; }
  platform::Clock& clock() const;
  const UpdateFeed& feed() const { return feed_; }
  const std::filesystem::path& state_path() const { return state_path_; }
  std::optional<std::filesystem::path> executable() const;
  const std::function<async::Task<void>()>& prepare_shutdown() const { return prepare_shutdown_; }

  async::AsyncMutex<> transaction;

  // Runs `change` on the state under the state mutex and answers the status copied there.
  template <class F>
  UpdateStatus change(F&& change) {
    std::lock_guard lock(state_mutex_);
    change(state_);
    return state_.status;
  }
  UpdateStatus snapshot() const {
    std::lock_guard lock(state_mutex_);
    return state_.status;
  }
  // Emits the status as "velmora-update-state"; a failed emit is ignored.
  void emit(const UpdateStatus& status) const;
  // Changes, then emits the copy taken under the mutex.
  template <class F>
  UpdateStatus change_and_emit(F&& f) {
    auto status = change(std::forward<F>(f));
    emit(status);
    return status;
  }

  // Writes the schedule ("state.tmp", then renamed over "state.json"); a mirror writes nothing.
  void save_schedule();
  // A mirror's re-read of "state.json"; the owner does nothing.
  void refresh_from_disk();
  // Whole Unix seconds on the application's clock (0 before 1970).
  std::uint64_t now_secs() const;

 private:
  friend std::shared_ptr<UpdateService> start_update_service(host::AppHandle&,
                                                             UpdateServiceOptions);
  void start();

  host::AppHandle& app_;
  UpdateFeed feed_;
  std::filesystem::path state_path_;
  std::optional<std::filesystem::path> executable_;
  std::function<async::Task<void>()> prepare_shutdown_;
  platform::UniqueFd owner_;
  mutable std::mutex state_mutex_;
  UpdateState state_;
};

// The start-up sequence: storage folder, schedule, ownership, state, first save; registers the
// service as a managed state and starts the background loop. Never fails (problems are
// warnings and make the instance a mirror).
std::shared_ptr<UpdateService> start_update_service(host::AppHandle& app,
                                                    UpdateServiceOptions options = {});

// A random number in [0, bound) from the system's cryptographic source.
std::uint64_t random_below(std::uint64_t bound);

// The refusals every update command starts with.
[[nodiscard]] std::expected<void, UpdateError> require_main_window(const std::string& window);
[[nodiscard]] std::expected<void, UpdateError> require_update_owner(const UpdateService& service);

// Replaces `target` through ".health-<uuid>.tmp" beside it (created exclusively, flushed,
// renamed); the temporary is removed on failure. Fails with "health target lacks parent"
// without a parent folder.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view bytes);

// Body of `update_status`: a mirror re-reads the file; with a "main" window the health
// acknowledgement is written when the installer asked for it.
[[nodiscard]] std::expected<UpdateStatus, UpdateError> update_status(
    const std::string& window, std::shared_ptr<UpdateService> service);
// Body of `update_cancel`: triggers the install's cancellation unless the installer took over.
[[nodiscard]] std::expected<UpdateStatus, UpdateError> update_cancel(
    const std::string& window, std::shared_ptr<UpdateService> service);
// Body of `update_set_channel`: switches and makes the next check due now.
[[nodiscard]] async::Task<std::expected<UpdateStatus, UpdateError>> update_set_channel(
    std::string window, std::shared_ptr<UpdateService> service, std::string channel);

// The health acknowledgement alone (exposed for tests): writes {"token","version"} to
// `health_file` when every rule holds; false when a rule refused it.
bool acknowledge_update_health(const std::optional<std::string>& health_file,
                               const std::optional<std::string>& token,
                               const std::optional<std::filesystem::path>& executable);

}  // namespace vv::updater
