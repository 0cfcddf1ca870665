/*
 * Runs one claimed phone task from claim to result on the relay. It sets up an optional file-share
 * capability, starts the task-event pump and the agent run as separate abortable tasks, keeps the
 * relay's lease alive with heartbeats while the agent runs, then reports the outcome with retries.
 * The capability's folder and token file belong to a HeldCapability, so they are removed at
 * clean-up or when the run's frame is destroyed. The agent's result reaches the run through a
 * shared optional, and its events reach the pump through a channel. A refused heartbeat cancels
 * the agent run and skips the report; the task's permit goes with the run's frame.
 */
#include "mobile_bridge/task_run.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "async/abortable.hpp"
#include "async/channel.hpp"
#include "codex_runtime/background_run.hpp"
#include "codex_runtime/run_cancel.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "mobile_bridge/attachment_registry.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/file_share.hpp"
#include "mobile_bridge/relay_client.hpp"
#include "mobile_bridge/task_events.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::mobile_bridge {

namespace fs = std::filesystem;

namespace {

// Spacing of lease heartbeats while the agent runs.
constexpr auto kHeartbeatPeriod = std::chrono::seconds(30);
// A little longer than the pump's 10-second flush limit, so a pump that is still flushing normally
// ends before the report.
constexpr auto kPumpWait = std::chrono::seconds(11);
constexpr int kCompletionAttempts = 6;
// Characters of the reply or error kept in the report.
constexpr std::size_t kResultChars = 10'000;
// Characters of the prompt used as the agent run's title.
constexpr std::size_t kTitleChars = 40;
// How many token folders are tried before giving up.
constexpr int kTokenAttempts = 4;

struct ShareCapability {
  std::string token;
  fs::path requests;  // "mobile_share_requests"
  fs::path folder;    // its "<token>" folder
};

// Draws 32 random bytes and encodes them as URL-safe base64 without padding, which gives 43
// characters usable as a folder name; the raw bytes are wiped after encoding.
std::optional<std::string> new_capability_token() {
  unsigned char bytes[32];
  if (platform::fill_random(bytes) != 0) return std::nullopt;
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(text);
}

// The requests folder, private to this user: created 0700, or an existing real folder (not a
// link) brought to 0700.
bool ensure_private_folder(const fs::path& folder) {
  // A new folder is created as 0700 directly; only a folder that already exists has its type,
  // owner and mode checked.
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused, and so is a
  // folder owned by another user.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  // The mode is changed only when it differs, and a failed chmod refuses the folder.
  return (st.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// Blocking. The reason is for nobody: a run without a capability simply has no file sharing.
std::expected<ShareCapability, std::string> make_share_capability(const fs::path& data_dir) {
  if (data_dir.empty()) return std::unexpected("no application data folder");
  ShareCapability cap;
  cap.requests = data_dir / kMobileShareRequestsFolder;
  std::error_code ec;
  // Creating the data folder succeeds when it already exists; an error stops before the requests
  // folder is touched.
  fs::create_directories(data_dir, ec);
  if (ec || !ensure_private_folder(cap.requests)) {
    return std::unexpected("Cannot create mobile task request store");
  }
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTokenAttempts)
      return std::unexpected("Cannot allocate mobile task request store");
    auto token = new_capability_token();
    if (!token) return std::unexpected("Cannot create mobile task capability");
    const fs::path folder = cap.requests / *token;
    // mkdir fails when the folder already exists, so a token already in use is never reused; a
    // fresh token is drawn after each failure, up to four times.
    if (::mkdir(folder.c_str(), 0700) == 0) {
      cap.token = std::move(*token);
      cap.folder = folder;
      break;
    }
  }
  // The temp name is random so writers do not collide, and the rename replaces any earlier
  // "active" file in one step, with mode 0600.
  const fs::path temp = cap.requests / (".active-" + new_uuid_v4() + ".tmp");
  if (auto written =
          platform::write_temp_and_rename(temp, cap.token, cap.requests / "active", 0600);
      !written) {
    // Without an active token the new folder is of no use, so it is removed before failing.
    fs::remove(cap.folder, ec);
    return std::unexpected("Cannot activate mobile task file sharing: " + written.error().text());
  }
  return cap;
}

// Blocking. The "active" file goes only while it still names this run.
void drop_share_capability(const ShareCapability& cap) {
  const fs::path active = cap.requests / "active";
  // Reads at most 4096 bytes; the comparison takes the same time however much of the token
  // matches, and a file that now names another run is left in place.
  if (auto held = platform::read_file(active, 4096);
      held && util::equal_constant_time(*held, cap.token)) {
    std::error_code ec;
    fs::remove(active, ec);
  }
  std::error_code ec;
  // The run's own folder and everything in it are removed whoever holds "active".
  fs::remove_all(cap.folder, ec);
}

// A run's capability files, dropped once: by the run's clean-up, or with the run's frame when
// it is destroyed before that (a quit stops the runtime while the run waits). Blocking.
class HeldCapability {
 public:
  HeldCapability() = default;
  // Copying is deleted so that only one owner can remove the files.
  HeldCapability(const HeldCapability&) = delete;
  HeldCapability& operator=(const HeldCapability&) = delete;
  ~HeldCapability() { drop(); }

  void hold(ShareCapability cap) { cap_ = std::move(cap); }
  explicit operator bool() const { return cap_.has_value(); }
  const ShareCapability* operator->() const { return &*cap_; }
  // The capability is reset after dropping, so a later call or the destructor does nothing more.
  void drop() {
    if (cap_) drop_share_capability(*cap_);
    cap_.reset();
  }

 private:
  std::optional<ShareCapability> cap_;
};

nlohmann::json relay_body(const ClaimedTask& task) {
  return nlohmann::json{{"leaseToken", task.lease_token}};
}

void emit(const state::AppState& state, std::string_view name, const nlohmann::json& payload) {
  if (state.app_handle != nullptr) (void)state.app_handle->events().emit(name, payload);
}

using AgentOutcome = std::expected<codex_runtime::AgentRunOutput, codex_runtime::CodexServiceError>;

struct Result {
  std::string status;
  std::string text;
};

// An empty optional means the agent task never stored an outcome, for example because it was
// aborted before finishing.
Result classify(const std::optional<AgentOutcome>& outcome) {
  if (!outcome) return {"failed", "Phone task run stopped unexpectedly"};
  if (!*outcome) return {"failed", outcome->error().text()};
  const auto& output = **outcome;
  // A run that ended without error still fails if its reply or any of its events shows the review
  // channel was unavailable; the scan stops at the first hit.
  bool failed = is_channel_failure(output.text);
  for (const auto& item : output.events) {
    if (failed) break;
    failed =
        is_channel_failure(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return {failed ? "failed" : "succeeded", output.text};
}

}  // namespace

TaskSlot& mobile_task_slot() {
  // A function-local static is created once, on first use, and C++ makes that initialisation
  // thread-safe.
  static TaskSlot slot;
  return slot;
}

bool is_channel_failure(std::string_view text) {
  const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  // Example: "No available channel for model codex-auto-review" counts as a failure by itself, and
  // so does "codex-auto-review returned 503"; "503" without the model name does not.
  if (has("No available channel for model codex-auto-review")) return true;
  return has("codex-auto-review") && (has("503") || has("No available channel"));
}

async::Task<void> run_claimed_task(ClaimedTask task) {
  account::AccountState& account = *task.account;
  state::AppState& state = *task.state;
  platform::Clock& clock = *account.clock;
  async::Runtime& runtime = *async::Runtime::current();
  const std::string task_path = "/tasks/" + encode_path_segment(task.task_id);

  store::Settings settings;
  {
    // The settings are copied and the lock is released at once, so it is not held for the whole
    // run.
    auto locked = co_await state.settings->lock();
    settings = *locked;
  }
  const fs::path data_dir = mobile_data_folder();
  HeldCapability share;
  {
    // The capability needs file work, so it is made on a blocking thread; when it fails, the run
    // goes on without file sharing.
    auto made = co_await async::run_blocking([&] { return make_share_capability(data_dir); });
    if (made) share.hold(std::move(*made));
  }

  async::TaskHandle share_server;
  // Shared with the file-share server; clean-up sets it before the server is aborted.
  auto stop_sharing = std::make_shared<std::atomic<bool>>(false);
  if (share) {
    share_server = async::spawn_abortable(
        runtime,
        serve_file_share_requests(FileShareServer{
            task.account, task.state, data_dir, share->folder, task.task_id, task.lease_token,
            settings.workspace_root, settings.allow_outside_workspace, stop_sharing}));
  }

  // The sender goes to the agent run through its options; the receiver goes to the pump.
  auto [sender, receiver] = async::make_channel<nlohmann::json>();
  async::TaskHandle pump =
      async::spawn_abortable(runtime, pump_task_events(task.account, task.state, task.task_id,
                                                       task.lease_token, std::move(receiver)));

  codex_runtime::BackgroundRunOptions options;
  // The title is the first 40 characters of the prompt, after invalid UTF-8 is repaired.
  options.title = std::string(utf8::take_scalars(utf8::to_valid(task.prompt), kTitleChars));
  options.source = "mobile_executor";
  options.workspace = fs::path(settings.workspace_root);
  if (share) {
    options.background_context = kFileSharingHint;
    // The token reaches the runtime only through this environment variable, with the hint added to
    // the run's background context.
    options.env[kMobileTaskCapabilityVariable] = share->token;
  }
  options.events_sender = std::move(sender);
  // Shared so the agent task can store its outcome apart from this frame; it stays empty if the
  // agent never finishes.
  auto outcome = std::make_shared<std::optional<AgentOutcome>>();
  async::TaskHandle agent = async::spawn_abortable(
      runtime,
      [](std::shared_ptr<state::AppState> s, std::string id, std::string prompt,
         codex_runtime::BackgroundRunOptions o,
         std::shared_ptr<std::optional<AgentOutcome>> out) -> async::Task<void> {
        out->emplace(co_await codex_runtime::run_background_agent(
            std::move(s), std::move(id), std::move(prompt), "mobile", std::move(o)));
      }(task.state, task.task_id, task.prompt, std::move(options), outcome));

  // Heartbeats: one at once, then every period; a beat missed while one was out goes at once.
  bool lease_lost = false;
  // Starting the schedule at the current time sends the first heartbeat at once.
  auto next_beat = clock.steady_now();
  while (!agent.finished()) {
    const auto now = clock.steady_now();
    if (now < next_beat) {
      (void)co_await platform::with_time_limit(clock, next_beat - now, agent.wait());
      continue;
    }
    // The next beat is scheduled from the previous schedule, not from the reply, so after a beat
    // that took longer than 30 seconds the next one is already due.
    next_beat += kHeartbeatPeriod;
    auto beat =
        co_await mobile_relay_request(account, "POST", task_path + "/heartbeat", relay_body(task));
    if (beat) continue;
    // The relay's own refusal of the lease, never a text that happens to hold the digits.
    // Every refusal cancels again: the first may come before the agent run has registered.
    if (beat.error().relay_status_is(409) || beat.error().relay_status_is(403)) {
      (void)co_await codex_runtime::cancel_session_run(state, task.task_id);
      // The loop keeps going until the agent run ends, and each later refusal cancels again.
      lease_lost = true;
      continue;
    }
    // Any other error is only logged, and the next beat tries again.
    std::fprintf(stderr, "Mobile bridge heartbeat will retry: %s\n", beat.error().text().c_str());
  }

  if (share) {
    // The flag is set before the abort; the files are dropped on a blocking thread once the server
    // has stopped.
    stop_sharing->store(true);
    share_server.abort();
    co_await async::run_blocking([&] { share.drop(); });
  }
  // With the lease gone, neither queued events nor the result are sent; returning ends the frame,
  // which releases the task's permit.
  if (lease_lost) {
    pump.abort();
    log::info(kMobileLogTarget, "Phone task stopped: the relay took its lease back",
              {{"task_id", task.task_id}});
    co_return;
  }
  (void)co_await platform::with_time_limit(clock, kPumpWait, pump.wait());

  // The agent task has finished by now, so the outcome is either stored or empty.
  Result result = classify(*outcome);
  nlohmann::json body = relay_body(task);
  body["result"] = std::string(utf8::take_scalars(utf8::to_valid(result.text), kResultChars));
  body["status"] = result.status;
  std::string last_error;
  for (int attempt = 0; attempt < kCompletionAttempts; ++attempt) {
    auto done = co_await mobile_relay_request(account, "POST", task_path + "/complete", body);
    // On success the front end hears the final status, then a general update with a null payload.
    if (done) {
      emit(state, "mobile_task_changed",
           nlohmann::json{{"kind", result.status}, {"taskId", task.task_id}});
      emit(state, "mobile_bridge_updated", nullptr);
      co_return;
    }
    last_error = done.error().text();
    // The wait after attempt n is 2^min(n,4) seconds: 1, 2, 4, 8, 16 and 16 seconds across the six
    // attempts.
    co_await clock.sleep_for(std::chrono::seconds(1 << std::min(attempt, 4)));
  }
  // Nothing is dropped silently: the log and the front end learn that the task failed.
  log::error(kMobileLogTarget, "Phone task could not be completed on the relay: " + last_error,
             {{"task_id", task.task_id}, {"status", result.status}});
  emit(state, "mobile_task_changed", nlohmann::json{{"kind", "failed"}, {"taskId", task.task_id}});
}

void start_claimed_task(ClaimedTask task) {
  // Uses the application's runtime when there is one, so the run does not depend on the runtime of
  // the caller; otherwise it uses the current runtime.
  async::Runtime* runtime = task.state->app_handle != nullptr ? &task.state->app_handle->runtime()
                                                              : async::Runtime::current();
  // Copied before the task is moved into the run, so the error handler can still log the id.
  std::string id = task.task_id;
  async::spawn_detached(*runtime, run_claimed_task(std::move(task)), [id](const std::string& m) {
    log::error(kMobileLogTarget, "Phone task run stopped: " + m, {{"task_id", id}});
  });
}

async::Task<std::expected<nlohmann::json, MobileBridgeError>> mobile_bridge_tasks(
    std::shared_ptr<account::AccountState> account) {
  // Without a device identity nothing is sent to the relay.
  auto identity = current_device_identity();
  if (!identity) co_return std::unexpected(MobileBridgeError("Please reconnect this desktop"));
  // The device id is encoded before it goes into the query.
  co_return co_await mobile_relay_request(
      *account, "GET", "/tasks?desktopDeviceId=" + encode_path_segment(identity->device_id),
      std::nullopt);
}

}  // namespace vv::mobile_bridge
