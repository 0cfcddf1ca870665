/*
 * Runs an update install from the command to the installer's launch. update_install checks the
 * caller, takes the transaction lock and a fresh cancel token, sets phase "checking" and detaches
 * install_update, which awaits run_install and turns its ending into the final status. run_install
 * moves the phase through "downloading", "verifying", "waiting" and "installing", emitting each
 * change. A returned text becomes phase "error", while a quiet end before "installing" resets the
 * phase to "available" or "idle". The detached task holds the transaction guard until that final
 * status is set.
 */
#include "updater/update_install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <filesystem>
#include <variant>

#include "agent_core/update_policy.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "host/app_handle.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"
#include "state/app_state.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace vv::updater {
namespace fs = std::filesystem;
namespace {

// The /CHECK run's limit, counted on the service's clock; on expiry its process tree is ended and
// the install fails with kCompatCheckTimedOut.
constexpr auto kCompatibilityLimit = std::chrono::seconds(120);
// The pause between idle checks while waiting for agent work; each pause races the cancel token,
// so a cancel does not wait for the pause to end.
constexpr auto kRunPollInterval = std::chrono::milliseconds(250);
// These texts become status.error; kCheckNotRun and kInstallerNotStarted are prefixes that get the
// OS error message appended.
constexpr const char* kWithdrawn = "此更新已撤回或当前已是最新版本";
constexpr const char* kNoInstallDir = "无法确定安装目录";
constexpr const char* kNotFullInstall = "请先使用完整安装包安装 Velmora Vido，再应用轻量更新";
constexpr const char* kNoStorageDir = "更新目录不可用";
constexpr const char* kCompatCheckTimedOut = "更新兼容性检查超时";
constexpr const char* kCheckNotRun = "无法检查更新兼容性: ";
constexpr const char* kCheckFailed =
    "轻量更新兼容性检查失败，请使用完整安装包；详见临时目录 "
    "VelmoraWorkUpdateCheck/light-installer.log";
constexpr const char* kInstallerNotStarted = "无法启动更新安装器: ";
// Recorded against each turn capture still open when the runtime is stopped for the update.
constexpr const char* kCaptureReason = "runtime process shut down without a matching terminal";

// How an install ends: quietly (cancelled, or the installer took over) or with a message.
using InstallEnd = std::optional<std::string>;

// The install-pending mark of the run gate, cleared on every way out but the update run.
class InstallPending {
 public:
  // The destructor passes keep_, so only a path that called keep() hands true to
  // clear_update_install_pending; every other return passes false.
  InstallPending() { agent_core::mark_update_install_pending(); }
  ~InstallPending() { agent_core::clear_update_install_pending(keep_); }
  // Copy is deleted, which also suppresses the implicit move, so each mark has exactly one
  // clearing destructor.
  InstallPending(const InstallPending&) = delete;
  InstallPending& operator=(const InstallPending&) = delete;
  void keep() { keep_ = true; }

 private:
  bool keep_ = false;
};

// The file's bytes, read without following a link; nothing when it cannot be read.
std::optional<std::string> read_no_follow(const fs::path& path) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link, so a link in place
  // of the file yields nothing rather than its target's bytes.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = platform::read_fd(file.get(), buf);
    // A read error discards what was read so far; a zero-length read is end of file.
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The stored installer still matches the checksum stored beside it.
bool payload_intact(const fs::path& payload) {
  // The checksum file is written by run_install from sha256_hex with no line break, so the two
  // texts must be identical; either file missing or unreadable gives false.
  auto installer = sha256_of_file(payload / kInstallerFileName);
  auto sum = read_no_follow(payload / "payload.sha256");
  return installer && sum && *installer == *sum;
}

void remove_payload(const fs::path& payload) {
  // Errors are ignored: removal is best-effort cleanup on the quiet paths.
  std::error_code ec;
  fs::remove_all(payload, ec);
}

std::vector<std::string> installer_args(std::initializer_list<const char*> switches,
                                        const fs::path& install_dir) {
  // Switches first, then the folder as one argument, e.g. {"/S","/CHECK"} with C:\App gives "/S",
  // "/CHECK", "/D=C:\App".
  std::vector<std::string> args(switches.begin(), switches.end());
  args.push_back("/D=" + install_dir.string());
  return args;
}

// Runs until the child exits or the install is cancelled: the exit, or nothing when cancelled.
async::Task<std::optional<std::expected<platform::ExitStatus, std::error_code>>> wait_or_cancel(
    platform::ChildProcess& child, UpdateCancel& cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The || operator runs both waits and cancels the one that loses; the variant's index says which
  // finished first, and index 1 is the cancel token.
  auto winner = co_await (child.wait() || cancel.wait());
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(winner));
}

// The compatibility run: nothing when it passed, "" when cancelled, else the message.
async::Task<std::optional<std::string>> run_compatibility_check(UpdateService& service,
                                                                UpdateCancel& cancel,
                                                                const fs::path& installer,
                                                                const fs::path& install_dir) {
  platform::ProcessCommand command;
  command.program = installer.string();
  command.args = installer_args({"/S", "/CHECK"}, install_dir);
  command.kill_on_drop = true;
  auto child = platform::spawn_process(service.app().runtime(), command);
  if (!child) co_return std::string(kCheckNotRun) + child.error().message();
  auto waited = co_await platform::with_time_limit(service.clock(), kCompatibilityLimit,
                                                   wait_or_cancel(*child, cancel));
  // A missing outer value means the time limit fired; a missing inner value means the cancel won.
  // Both end the installer's process tree before answering.
  if (!waited || !*waited) {
    // The installer and whatever it started go together.
    if (auto ended = co_await platform::end_process_tree(*child); ended) (void)child->kill();
    if (!waited) co_return std::string(kCompatCheckTimedOut);
    // The empty text is the cancel signal run_install tests with empty(), distinct from nullopt,
    // which means the check passed.
    co_return std::string();
  }
  // The wait itself failed: reported like a spawn failure. An unsuccessful exit gives
  // kCheckFailed.
  if (!**waited) co_return std::string(kCheckNotRun) + (**waited).error().message();
  if (!(**waited)->success()) co_return std::string(kCheckFailed);
  co_return std::nullopt;
}

// No agent run is counted by the gate and none is registered in the application state.
async::Task<bool> agent_work_idle(host::AppHandle& app) {
  // Both the gate's active_runs and AppState's running tasks must be empty; without an AppState
  // only the gate counts.
  if (agent_core::update_policy_snapshot().active_runs != 0) co_return false;
  auto state = app.states().get<state::AppState>();
  if (!state) co_return true;
  const auto runs = co_await state->running_tasks->runs();
  co_return runs.empty();
}

// Waits until agent work is idle: false when cancelled first.
async::Task<bool> wait_for_agent_work(UpdateService& service, UpdateCancel& cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (!co_await agent_work_idle(service.app())) {
    auto winner = co_await (service.clock().sleep_for(kRunPollInterval) || cancel.wait());
    if (winner.index() == 1) co_return false;
  }
  // The last idle check may succeed after a cancel arrived during it, so the token is read again
  // before reporting ready.
  co_return !cancel.triggered();
}

// Stops the agent runtime when it is managed: the error text of a failed safety stop.
async::Task<std::optional<std::string>> stop_agent_runtime(host::AppHandle& app) {
  auto runtime = app.states().get<codex_runtime::CodexRuntime>();
  if (!runtime) co_return std::nullopt;
  // Routed turns are cancelled before the app server is stopped; captures still running afterward
  // are marked unavailable, then abandoned in the journal.
  co_await codex_runtime::cancel_routed_turns(*runtime);
  std::shared_ptr<codex_runtime::AppServerClient> client =
      co_await codex_runtime::current_app_server(*runtime);
  if (client) {
    auto stopped = co_await codex_runtime::stop_runtime_for_safety(
        *runtime, client, codex_runtime::kReasonRuntimeShutDown);
    // A failed safety stop aborts the install with its text and leaves the captures untouched.
    if (!stopped) co_return stopped.error().text();
  }
  std::vector<codex_runtime::SessionCapture> open =
      co_await codex_runtime::take_running_captures(*runtime);
  for (auto& record : open) {
    co_await file_journal::mark_turn_capture_unavailable(record.capture, kCaptureReason,
                                                         app.clock());
    co_await file_journal::abandon_turn_capture(record.capture, app.clock());
  }
  co_return std::nullopt;
}

async::Task<InstallEnd> run_install(std::shared_ptr<UpdateService> service,
                                    std::shared_ptr<UpdateCancel> cancel, std::string channel) {
  // The feed is queried again at install time, so a release withdrawn since the last check is
  // noticed before downloading.
  auto checked = co_await check_for_update(service->feed(), service->clock(), channel);
  if (!checked) co_return std::move(checked.error());
  // No offer: the available release is dropped from both schedule and status, the schedule saved,
  // phase set to "current", and the install ends with kWithdrawn as its error.
  if (!*checked) {
    service->change([](UpdateState& s) { s.schedule.available.reset(); });
    service->save_schedule();
    service->change_and_emit([](UpdateState& s) {
      s.status.available.reset();
      s.status.phase = "current";
    });
    co_return std::string(kWithdrawn);
  }
  const OfferedRelease release = std::move(**checked);
  service->change_and_emit([&](UpdateState& s) {
    s.status.available = available_from_update(release);
    s.status.phase = "downloading";
  });

  DownloadWatch watch;
  // downloaded accumulates pieces, e.g. three pieces of 4096 give 12288, and total is replaced by
  // each piece's announced size. The reference captures stay valid because download_release is
  // awaited here.
  watch.on_piece = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    service->change_and_emit([&](UpdateState& s) {
      s.status.downloaded += piece;
      s.status.total = total;
    });
  };
  watch.on_complete = [&] {
    service->change_and_emit([](UpdateState& s) { s.status.phase = "verifying"; });
  };
  watch.cancelled = [cancel] { return cancel->triggered(); };
  auto bytes = co_await download_release(service->feed(), release, std::move(watch));
  // Cancellation is tested before the result, so a download ended by the cancel still ends quietly
  // rather than as an error.
  if (cancel->triggered()) co_return std::nullopt;
  if (!bytes) co_return std::move(bytes.error());

  const auto executable = service->executable();
  if (!executable) co_return std::string("the program's own path cannot be read");
  const fs::path install_dir = executable->parent_path();
  if (install_dir.empty()) co_return std::string(kNoInstallDir);
  std::error_code ec;
  // The marker must be a regular file beside the executable; an error from the check counts as
  // absent.
  if (!fs::is_regular_file(install_dir / kFullInstallMarker, ec)) {
    co_return std::string(kNotFullInstall);
  }
  const fs::path storage = service->state_path().parent_path();
  if (storage.empty()) co_return std::string(kNoStorageDir);
  // A fresh UUID folder per attempt, placed in the directory holding the service's state file, so
  // attempts never share a payload.
  const fs::path payload = storage / ("payload-" + new_uuid_v4());
  if (!platform::ensure_private_dir(payload)) {
    co_return "cannot create " + payload.string() + ": " + platform::os_error_text(errno);
  }
  const fs::path installer = payload / kInstallerFileName;
  // Mode 0700 lets the stored installer be executed; it is written to a temporary name, then
  // renamed into place.
  if (auto w = platform::write_temp_and_rename(payload / ".installer.tmp", *bytes, installer, 0700);
      !w) {
    co_return w.error().text();
  }
  if (auto w = platform::write_temp_and_rename(payload / ".sha256.tmp", sha256_hex(*bytes),
                                               payload / "payload.sha256");
      !w) {
    co_return w.error().text();
  }
  bytes->clear();

  if (!payload_intact(payload))
    co_return std::string("the stored update package does not match its checksum");
  // nullopt means passed; an empty text is a cancel, which removes the payload and ends quietly;
  // any other text is an error that leaves the payload in place.
  if (auto failed = co_await run_compatibility_check(*service, *cancel, installer, install_dir)) {
    if (failed->empty()) {
      remove_payload(payload);
      co_return std::nullopt;
    }
    co_return std::move(*failed);
  }

  // From here the gate mark is set; every later return clears it through the destructor unless the
  // installer started.
  InstallPending pending;
  service->change_and_emit([](UpdateState& s) { s.status.phase = "waiting"; });
  if (!co_await wait_for_agent_work(*service, *cancel)) {
    remove_payload(payload);
    co_return std::nullopt;
  }

  service->change_and_emit([](UpdateState& s) { s.status.phase = "installing"; });
  if (auto failed = co_await stop_agent_runtime(service->app())) co_return std::move(*failed);
  // Shutdown preparation runs only when an AppState exists and a preparation function is set.
  if (service->app().states().get<state::AppState>() && service->prepare_shutdown()) {
    co_await service->prepare_shutdown()();
  }

  // Checked again just before launch, since stopping agents and preparing shutdown took time
  // during which the stored file could change.
  if (!payload_intact(payload))
    co_return std::string("the stored update package does not match its checksum");
  platform::ProcessCommand command;
  command.program = installer.string();
  command.args = installer_args({"/S", "/UPDATE", "/R"}, install_dir);
  // This child is meant to outlive the program, unlike the compatibility run, which is killed when
  // dropped.
  command.outlive_program = true;
  auto started = platform::spawn_process(service->app().runtime(), command);
  if (!started) co_return std::string(kInstallerNotStarted) + started.error().message();
  // keep() comes before the shutdown request, so the destructor keeps the mark as the program
  // exits.
  pending.keep();
  service->app().request_shutdown();
  co_return std::nullopt;
}

async::Task<void> install_update(std::shared_ptr<UpdateService> service,
                                 async::AsyncMutex<>::Guard transaction) {
  std::shared_ptr<UpdateCancel> cancel;
  std::string channel;
  service->change([&](UpdateState& s) {
    cancel = s.cancel;
    channel = s.status.channel;
  });
  InstallEnd end = co_await run_install(service, cancel, channel);
  if (end) {
    log::warn(kUpdaterLogTarget, "Updater install failed: " + *end);
    service->change_and_emit([&](UpdateState& s) {
      s.status.phase = "error";
      s.status.error = std::move(*end);
    });
  } else {
    bool changed = false;
    auto status = service->change([&](UpdateState& s) {
      // A quiet end in "installing" means the installer started and the program is closing, so the
      // status stays; otherwise the phase returns to "available" or "idle" and progress resets.
      if (s.status.phase == "installing") return;
      changed = true;
      s.status.phase = s.status.available ? "available" : "idle";
      s.status.downloaded = 0;
      s.status.total.reset();
    });
    if (changed) service->emit(status);
  }
  // Unlocked last, after the final status, so a new install cannot start while this one is
  // settling.
  transaction.unlock();
}

}  // namespace

async::Task<std::expected<UpdateStatus, UpdateError>> update_install(
    std::string window, std::shared_ptr<UpdateService> service,
    std::optional<UpdateAppearance> appearance) {
  if (auto ok = require_main_window(window); !ok) co_return std::unexpected(ok.error());
  if (auto ok = require_update_owner(*service); !ok) co_return std::unexpected(ok.error());
  // The appearance is saved before the transaction is taken, even if the install is then refused;
  // a failed write is only logged.
  if (appearance) {
    if (auto base = platform::local_data_base()) {
      const fs::path dir = *base / "Velmora" / "Tormalind" / "updates";
      std::error_code ec;
      fs::create_directories(dir, ec);
      auto written =
          ec ? std::expected<void, std::string>(std::unexpected(ec.message()))
             : write_file_atomically(dir / "appearance.json", json::to_text(*appearance));
      if (!written) {
        log::warn(kUpdaterLogTarget, "Cannot persist updater appearance: " + written.error());
      }
    }
  }
  // try_lock refuses instead of waiting: while an install runs, this call fails at once with
  // kTransactionBusy.
  auto transaction = service->transaction.try_lock();
  if (!transaction) co_return std::unexpected(UpdateError(UpdateErrorCode::kTransactionBusy));
  // Each install gets a new cancel token, so an earlier cancel does not carry over.
  service->change([](UpdateState& s) { s.cancel = std::make_shared<UpdateCancel>(); });
  auto status = service->change_and_emit([](UpdateState& s) {
    s.status.phase = "checking";
    s.status.error.reset();
    s.status.downloaded = 0;
    s.status.total.reset();
  });
  // The guard moves into the detached task, which owns it until the install ends; the caller gets
  // the "checking" status at once.
  async::spawn_detached(service->app().runtime(), install_update(service, std::move(*transaction)));
  co_return status;
}

}  // namespace vv::updater
