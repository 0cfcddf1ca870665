// A phone task that this desktop claimed, run from the claim to its result on the relay.
//
// The sync run claims at most one actionable task and only while `mobile_task_slot` is free;
// the claimed task carries the slot's permit and the run holds it to its very end, so at most
// one phone task runs at a time in the process. Every way a run ends gives the permit back:
// completion, failure, a lease lost to the relay, and a runtime that stops (the run's frame
// and its permit are destroyed with it, as on a quit). The capability's folder and "active"
// file go on the same ways.
//
// A run: makes a file-share capability when it can (a random token, its request folder
// "mobile_share_requests/<token>" (0700) in the application data folder (`mobile_data_folder`,
// where the MCP host looks), the token in the file "active" (0600) there; the token goes to the
// runtime as TORMALIND_MOBILE_TASK_CAPABILITY and is never logged or sent to the relay),
// starts the task-event pump, runs the prompt as a background agent run in the local session
// named by the task id (source "mobile_executor"), and sends a lease heartbeat at once and
// every 30 seconds until the agent run ends. A heartbeat refused with 409 or 403 means the
// lease is gone: the agent run is cancelled (again at every later refusal, in case it had not
// registered yet) and nothing more is reported. Otherwise the run waits up to 11 seconds for
// the pump, then reports "succeeded" or "failed" with the first 10,000 characters of the reply
// or error, trying up to 6 times 1, 2, 4, 8, 16 and 16 seconds apart; when every try fails the
// run is logged and announced as failed ("mobile_task_changed" {"kind": "failed", "taskId"}).
// Time is the account's clock.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"
#include "state/app_state.hpp"

namespace vv::mobile_bridge {

// One permit, taken without waiting or not at all. Thread-safe.
class TaskSlot {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() noexcept {
      if (auto* s = std::exchange(slot_, nullptr)) s->held_.store(false);
    }
    explicit operator bool() const noexcept { return slot_ != nullptr; }

   private:
    friend class TaskSlot;
    explicit Permit(TaskSlot* slot) : slot_(slot) {}
    TaskSlot* slot_ = nullptr;
  };

  // The permit, or an empty one while somebody holds it.
  [[nodiscard]] Permit try_take() { return held_.exchange(true) ? Permit() : Permit(this); }
  bool held() const { return held_.load(); }

 private:
  std::atomic<bool> held_{false};
};

// The process-wide slot of phone task runs.
TaskSlot& mobile_task_slot();

inline constexpr const char* kMobileShareRequestsFolder = "mobile_share_requests";
inline constexpr const char* kMobileTaskCapabilityVariable = "TORMALIND_MOBILE_TASK_CAPABILITY";
inline constexpr const char* kFileSharingHint =
    "当用户需要获取电脑中的文件时，使用 share_file 工具将文件作为附件发到当前手机会话；工具只需要"
    "绝对路径和显示名。";

struct ClaimedTask {
  std::shared_ptr<account::AccountState> account;
  std::shared_ptr<state::AppState> state;
  std::string task_id;
  std::string lease_token;
  std::string prompt;
  TaskSlot::Permit permit;
};

// A reply that shows the runtime's review channel was unavailable, so the run failed although
// the agent run itself ended without error.
bool is_channel_failure(std::string_view text);

// The whole run; returns when its result is on the relay, given up, or the lease is lost.
[[nodiscard]] async::Task<void> run_claimed_task(ClaimedTask task);

// Starts `run_claimed_task` as a task of its own on the application's runtime.
void start_claimed_task(ClaimedTask task);

// Body of `mobile_bridge_tasks`: every task of this desktop on the relay, as it answers.
[[nodiscard]] async::Task<std::expected<nlohmann::json, MobileBridgeError>> mobile_bridge_tasks(
    std::shared_ptr<account::AccountState> account);

}  // namespace vv::mobile_bridge
