/*
 * Runs the application's update service: it reads and normalises the stored schedule at start,
 * takes ownership through a non-waiting exclusive lock on "owner.lock", and keeps a live status
 * that the commands read and change. Every change to the shared state goes through `change` under
 * the state mutex, and events are emitted only after that mutex is released. Only the owner writes
 * "state.json"; a mirror re-reads it in `refresh_from_disk`. `update_set_channel` takes
 * `transaction` before any state change, and `update_status` also writes the post-update health
 * acknowledgement when the environment asks for it.
 */
#include "updater/update_service.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "host/app_handle.hpp"
#include "net/http_client.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "platform/set_aside.hpp"
#include "updater/semver.hpp"
#include "updater/update_check.hpp"
#include "util/event_sink.hpp"
#include "util/hex.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/sodium_init.hpp"
#include "util/uuid.hpp"

namespace vv::updater {
namespace fs = std::filesystem;
namespace {

// The schedule a read of "state.json" holds, if it could be read and parsed.
std::optional<Saved> saved_of(const std::expected<std::string, platform::ReadError>& text) {
  // A missing or unreadable file and a text that does not parse both give no schedule, so callers
  // fall back to defaults.
  if (!text) return std::nullopt;
  auto saved = json::from_text<Saved>(*text);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

std::optional<Saved> read_saved(const fs::path& path) {
  return saved_of(platform::read_file(path));
}

// With no local data folder, the state lives under the temporary folder, so it may not survive a
// reboot.
fs::path storage_folder() {
  if (auto local = platform::local_data_dir()) return *local / "updater";
  return platform::temp_dir() / "velmora-work" / "updater";
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable is absent, while a set but empty one yields an empty string.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

void UpdateCancel::trigger() {
  // The flag is set before the signal, so a waiter woken by the signal sees it set; a waiter that
  // starts after the trigger never waits, because `wait` checks the flag first.
  triggered_ = true;
  signal_.set();
}

// The loop re-waits on wake-ups that arrive before the flag is set.
async::Task<void> UpdateCancel::wait() {
  while (!triggered_) co_await signal_.wait();
}

std::uint64_t random_below(std::uint64_t bound) {
  std::uint64_t r = 0;
  // When libsodium cannot be initialised the answer is 0, whatever the bound.
  if (!init_sodium()) return 0;
  randombytes_buf(&r, sizeof r);
  // A bound of 0 returns the raw 64-bit value; otherwise, for example, bound 31 gives 0 to 30.
  return bound == 0 ? r : r % bound;
}

std::expected<void, UpdateError> require_main_window(const std::string& window) {
  if (window != config::kMainWindow) {
    return std::unexpected(UpdateError(UpdateErrorCode::kMainWindowOnly));
  }
  return {};
}

std::expected<void, UpdateError> require_update_owner(const UpdateService& service) {
  if (!service.is_owner()) return std::unexpected(UpdateError(UpdateErrorCode::kNotOwner));
  return {};
}

// The feed and storage folder fall back to the configured feed and `storage_folder()` when the
// options leave them out. Ownership is not decided here but in `start`, so a freshly built service
// is a mirror.
UpdateService::UpdateService(host::AppHandle& app, UpdateServiceOptions options)
    : app_(app),
      feed_(options.feed ? std::move(*options.feed)
                         : configured_update_feed(net::make_http_client())),
      state_path_((options.storage_dir ? *options.storage_dir : storage_folder()) / "state.json"),
      executable_(std::move(options.executable)),
      prepare_shutdown_(std::move(options.prepare_shutdown)) {}

platform::Clock& UpdateService::clock() const {
  return app_.clock();
}

std::optional<fs::path> UpdateService::executable() const {
  // An explicit executable from the options wins over the running program's own path.
  if (executable_) return executable_;
  return platform::running_program();
}

std::uint64_t UpdateService::now_secs() const {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 so it cannot wrap to a
  // huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void UpdateService::emit(const UpdateStatus& status) const {
  (void)app_.events().emit(kUpdateStateEvent, json::to_value(status));
}

void UpdateService::save_schedule() {
  // A mirror returns before taking the mutex, so it never touches the file.
  if (!is_owner()) return;
  // The mutex is held across the whole write and rename, so two saves cannot interleave and the
  // text written is the schedule as it stood at one moment.
  std::lock_guard lock(state_mutex_);
  const std::string text = saved_file_text(state_.schedule);
  const auto temp = platform::with_extension(state_path_, "tmp");
  // Only the owner writes it: a temporary file left by a crash is stale.
  ::unlink(temp.c_str());
  // The file is created with mode 0600, readable and writable by the user alone.
  auto saved = platform::replace_via_temp(temp, text, state_path_, 0600);
  // Only a failure at the rename step is logged; failures at earlier steps pass without a message.
  if (!saved && saved.error().step == platform::AtomicWriteFailure::Step::kRename) {
    log::warn(kUpdaterLogTarget, "Updater schedule save failed: " +
                                     std::generic_category().message(saved.error().error_number));
  }
}

void UpdateService::refresh_from_disk() {
  if (is_owner()) return;
  auto saved = read_saved(state_path_);
  // A schedule naming an unknown channel is ignored entirely, and the status stays as it was.
  if (!saved || !is_known_update_channel(saved->channel)) return;
  auto status = change([&](UpdateState& s) {
    s.status.channel = saved->channel;
    s.status.available = saved->available;
    s.status.next_check_at = saved->next_check_at;
    // The phase is rebuilt from the file alone, so a mirror shows only "available" or "idle",
    // never an in-progress phase.
    s.status.phase = saved->available ? "available" : "idle";
  });
  emit(status);
}

void UpdateService::start() {
  const fs::path folder = state_path_.parent_path();
  std::error_code ec;
  // A folder that cannot be created is only a warning: the lock open below then fails too, and the
  // instance stays a mirror.
  fs::create_directories(folder, ec);
  if (ec) log::warn(kUpdaterLogTarget, "Updater storage unavailable: " + ec.message());

  // A link to no file would be replaced by the first save: it is kept aside instead.
  if (auto why = platform::broken_link(state_path_)) {
    log::warn(kUpdaterLogTarget, platform::set_aside(state_path_, "updater state file", *why));
  }
  const auto stored = platform::read_file(state_path_);
  Saved schedule = saved_of(stored).value_or(Saved{});
  // A running version that does not parse makes any stored offer be dropped, because the
  // comparison below needs both versions.
  const auto running = parse_semantic_version(config::kVersion);
  if (is_known_update_channel(schedule.channel)) {
    if (schedule.available) {
      auto offered = parse_semantic_version(schedule.available->version);
      // An offer is kept only when it is strictly newer than the running version; an offer equal
      // to the running version, as after installing it, is cleared.
      if (!offered || !running || !(*offered > *running)) schedule.available.reset();
    }
  } else {
    schedule.channel = "stable";
    schedule.available.reset();
  }
  // With no stored time, the first check is 30 to 60 seconds from now, because `random_below(31)`
  // gives 0 to 30; the spread keeps instances from checking in the same second.
  if (!schedule.next_check_at) schedule.next_check_at = now_secs() + 30 + random_below(31);

  // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps the descriptor out of
  // programs this process starts.
  int fd = ::open((folder / "owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    platform::UniqueFd lock(fd);
    // LOCK_NB makes a second instance fail at once instead of blocking; when the lock is not
    // taken, `owner_` stays empty.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) owner_ = std::move(lock);
  }

  if (owner_) {
    // Payloads of earlier installs that finished or failed; none can be running now.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      // Only entries whose names start with "payload-" are removed; errors from the removal are
      // ignored, so one stuck entry does not stop the rest.
      if (entry.path().filename().string().starts_with("payload-")) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
    }
  }

  {
    std::lock_guard guard(state_mutex_);
    state_.status.phase = schedule.available ? "available" : "idle";
    state_.status.current_version = std::string(config::kVersion);
    state_.status.channel = schedule.channel;
    state_.status.available = schedule.available;
    state_.status.next_check_at = schedule.next_check_at;
    state_.schedule = std::move(schedule);
    // A file that already holds the normalised schedule is left as it is: no write, no flush.
    if (stored && saved_file_text(state_.schedule) == *stored) return;
  }
  // The save runs after the guard's scope ends because `save_schedule` takes the same mutex
  // itself.
  save_schedule();
}

std::shared_ptr<UpdateService> start_update_service(host::AppHandle& app,
                                                    UpdateServiceOptions options) {
  // The flag is read before `options` is moved into the service.
  const bool loop = options.background_loop;
  auto service = std::make_shared<UpdateService>(app, std::move(options));
  // `start` runs before the service is registered, so nothing can reach it before ownership and
  // state are settled.
  service->start();
  app.states().manage(service);
  if (loop) async::spawn_detached(app.runtime(), update_background_loop(service));
  return service;
}

std::expected<void, std::string> write_file_atomically(const fs::path& target,
                                                       std::string_view bytes) {
  if (!target.has_parent_path()) return std::unexpected(std::string("health target lacks parent"));
  // The temporary sits in the target's own folder, so the rename stays within one filesystem; the
  // UUID keeps concurrent writers from sharing a temporary.
  const fs::path temp = target.parent_path() / (".health-" + new_uuid_v4() + ".tmp");
  auto done = platform::write_temp_and_rename(temp, bytes, target);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

bool acknowledge_update_health(const std::optional<std::string>& health_file,
                               const std::optional<std::string>& token,
                               const std::optional<fs::path>& executable) {
  // Each of the three inputs must be present, and the token must be exactly 32 hexadecimal digits
  // in either case.
  if (!health_file || !token || !executable) return false;
  if (!is_hex(*token, 32)) return false;
  const fs::path install = executable->parent_path();
  if (install.empty()) return false;
  const fs::path file(*health_file);
  if (!file.is_absolute() || file.filename() != "health.json") return false;
  const std::string folder_name = file.parent_path().filename().string();
  constexpr std::string_view kPrefix = ".velmora-update-";
  // 48 is the 16-character prefix plus 32 hexadecimal digits, checked from offset 16.
  if (folder_name.size() != 48 || !folder_name.starts_with(kPrefix) ||
      !is_hex(std::string_view(folder_name).substr(16))) {
    return false;
  }
  std::error_code ec1, ec2;
  const auto health_dir = fs::canonical(file.parent_path(), ec1);
  const auto install_dir = fs::canonical(install, ec2);
  // Canonical paths resolve links, so the health folder must really sit directly inside the
  // executable's folder; any resolution error refuses.
  if (ec1 || ec2 || health_dir.parent_path() != install_dir) return false;
  nlohmann::ordered_json ack = {{"token", *token}, {"version", std::string(config::kVersion)}};
  if (auto written = write_file_atomically(file, ack.dump()); !written) {
    log::warn(kUpdaterLogTarget, "Updater health acknowledgement failed: " + written.error());
  }
  // True means every rule held; a failed write is only logged and does not change the answer.
  return true;
}

std::expected<UpdateStatus, UpdateError> update_status(const std::string& window,
                                                       std::shared_ptr<UpdateService> service) {
  if (auto ok = require_main_window(window); !ok) return std::unexpected(ok.error());
  service->refresh_from_disk();
  // The acknowledgement is attempted only while a main window exists, on each call; the result is
  // ignored.
  if (service->app().windows().get(config::kMainWindow)) {
    (void)acknowledge_update_health(env_text("VELMORA_UPDATE_HEALTH_FILE"),
                                    env_text("VELMORA_UPDATE_HEALTH_TOKEN"), service->executable());
  }
  return service->snapshot();
}

std::expected<UpdateStatus, UpdateError> update_cancel(const std::string& window,
                                                       std::shared_ptr<UpdateService> service) {
  if (auto ok = require_main_window(window); !ok) return std::unexpected(ok.error());
  bool refused = false;
  auto status = service->change([&](UpdateState& s) {
    // Once the installer has taken over, cancelling is refused and the cancellation is not
    // triggered.
    if (s.status.phase == "installing") {
      refused = true;
      return;
    }
    // Outside "installing" the trigger fires whatever the phase, and the status copy is returned
    // unchanged.
    s.cancel->trigger();
  });
  if (refused) return std::unexpected(UpdateError(UpdateErrorCode::kInstallerTookOver));
  return status;
}

async::Task<std::expected<UpdateStatus, UpdateError>> update_set_channel(
    std::string window, std::shared_ptr<UpdateService> service, std::string channel) {
  if (auto ok = require_main_window(window); !ok) co_return std::unexpected(ok.error());
  if (auto ok = require_update_owner(*service); !ok) co_return std::unexpected(ok.error());
  if (!is_known_update_channel(channel)) {
    co_return std::unexpected(UpdateError(UpdateErrorCode::kUnknownChannel));
  }
  // `try_lock` does not wait: a check or install in progress makes the switch fail at once with
  // kTransactionBusy.
  auto transaction = service->transaction.try_lock();
  if (!transaction) co_return std::unexpected(UpdateError(UpdateErrorCode::kTransactionBusy));
  // The schedule change is not emitted, and the status change below is; both sit in the same
  // `transaction` hold, so no check sees the schedule between them.
  service->change([&](UpdateState& s) {
    s.schedule.channel = channel;
    // Setting the next check to now makes the background loop check the new channel on its next
    // pass.
    s.schedule.next_check_at = service->now_secs();
    s.schedule.last_success.reset();
    s.schedule.available.reset();
    s.schedule.failures = 0;
    s.last_error.reset();
    s.last_attempt_at = 0;
  });
  service->change_and_emit([&](UpdateState& s) {
    s.status.phase = "idle";
    s.status.next_check_at = service->now_secs();
    s.status.channel = channel;
    s.status.available.reset();
    s.status.error.reset();
  });
  // The save runs last, outside both `change` calls, because it takes the state mutex itself.
  service->save_schedule();
  co_return service->snapshot();
}

}  // namespace vv::updater
