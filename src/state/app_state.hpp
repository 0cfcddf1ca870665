// `AppState`: the one shared application state that every command and background task
// receives.
//
// Built once by the setup hook (`init_app_state`, app/init_app_state.hpp) and registered as a
// managed state; never replaced afterwards. Each entry is a shared handle: the database
// connection, the live settings and the registries each sit behind their own `AsyncMutex`,
// taken for one operation at a time (never across an emit, a runtime call or another wait).
// The registry of running agent runs hides its lock behind its calls (state/running_tasks.hpp).
// `approval_flags` is read by synchronous code and uses a plain reader-writer lock instead.
// The scheduler and the application handle do their own locking.
//
// The IM gateway manager, the IDE registries and the language-server manager are declared by
// their subsystems and held here by shared handle only. Entries of subsystems not built yet
// (the pending approval requests) join this record when they land.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>

#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "host/app_handle.hpp"
#include "platform/cron_scheduler.hpp"
#include "state/running_tasks.hpp"
#include "store/main_connection.hpp"
#include "store/settings/settings.hpp"

namespace vv::gateway {
class GatewayManager;
}
namespace vv::ide {
struct TerminalRegistry;
struct WatcherRegistry;
}  // namespace vv::ide
namespace vv::lsp {
class LspManager;
}

namespace vv::state {

// The two confirmation switches, readable without awaiting.
struct ApprovalFlagValues {
  bool confirm_shell_commands = false;
  bool confirm_file_writes = true;
  bool operator==(const ApprovalFlagValues&) const = default;
};

class ApprovalFlags {
 public:
  explicit ApprovalFlags(ApprovalFlagValues values) : values_(values) {}
  ApprovalFlagValues get() const {
    std::shared_lock lock(mutex_);
    return values_;
  }
  void set(ApprovalFlagValues values) {
    std::unique_lock lock(mutex_);
    values_ = values;
  }

 private:
  mutable std::shared_mutex mutex_;
  ApprovalFlagValues values_;
};

using SettingsState = async::AsyncMutex<store::Settings>;
// Scheduled task id -> the cron job that carries it.
using TaskJobs = async::AsyncMutex<std::map<std::string, platform::CronJobId>>;
// Request id -> the sending end of the one-shot channel its requester waits on for the user's
// answer (desktop/interactive_requests.hpp).
using InteractiveRequests = async::AsyncMutex<std::map<std::string, async::Sender<nlohmann::json>>>;
// Request id -> the one-shot channel on which a confirmation the application keeps waiting
// receives the user's yes or no (`respond_permission` answers these before runtime requests).
using PendingConfirmations = async::AsyncMutex<std::map<std::string, async::Sender<bool>>>;

struct AppState {
  std::shared_ptr<store::MainConnection> db;
  std::shared_ptr<SettingsState> settings;
  std::shared_ptr<RunningTasks> running_tasks = std::make_shared<RunningTasks>();
  std::shared_ptr<platform::CronScheduler> scheduler;
  std::shared_ptr<TaskJobs> task_jobs;
  host::AppHandle* app_handle = nullptr;
  std::shared_ptr<gateway::GatewayManager> gateway;
  std::shared_ptr<ide::TerminalRegistry> terminals;
  std::shared_ptr<ide::WatcherRegistry> watchers;
  std::shared_ptr<lsp::LspManager> lsp;
  std::shared_ptr<ApprovalFlags> approval_flags;
  std::shared_ptr<InteractiveRequests> interactive_requests;
  std::shared_ptr<PendingConfirmations> pending_confirmations;
};

// Writes the two switches; called after every settings save or restore.
void sync_approval_flags(ApprovalFlags& flags, bool confirm_shell_commands,
                         bool confirm_file_writes);

}  // namespace vv::state
