#include "app/bootstrap.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <type_traits>

#include "account/account_state.hpp"
#include "app/init_app_state.hpp"
#include "app/shutdown.hpp"
#include "app/shutdown_preparation.hpp"
#include "app/startup_registration.hpp"
#include "app/startup_repairs.hpp"
#include "app/startup_tasks.hpp"
#include "app/tray_menu.hpp"
#include "async/runtime.hpp"
#include "codex_runtime/config_home.hpp"
#include "codex_runtime/provider_config.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "creative/velmora_cut_service.hpp"
#include "gateway/startup.hpp"
#include "mobile_bridge/attachment_registry.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "settings/workspace_shortcut.hpp"
#include "state/app_state.hpp"
#include "store/main_db.hpp"
#include "store/scheduled_task_store.hpp"
#include "store/stale_state_store.hpp"
#include "updater/update_service.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace {

// Work of the start that needs nothing the setup makes meanwhile runs beside it on the blocking
// pool; `get()` waits for it and rethrows what it threw.
template <class F>
std::future<std::invoke_result_t<F&>> start_beside(async::Runtime& runtime, F work) {
  auto job = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(work));
  auto result = job->get_future();
  runtime.post_blocking([job] { (*job)(); });
  return result;
}

// Spawned for good: nothing waits for, restarts or cancels it.
void spawn_forever(host::AppHandle& app, async::Task<void> task) {
  async::spawn_detached(app.runtime(), std::move(task));
}

// The stored scheduled tasks, read and registered in one task.
async::Task<void> register_tasks_at_start(state::AppState state, host::AppHandle& app) {
  std::vector<store::ScheduledTask> tasks;
  {
    auto conn = co_await state.db->lock();
    // No run survives a restart; a failed write is only skipped.
    (void)store::db_mark_interrupted_task_runs(*conn);
    // A failed read registers nothing, without a log line.
    tasks = store::db_list_scheduled_tasks(*conn).value_or(std::vector<store::ScheduledTask>{});
  }
  co_await register_stored_tasks(std::move(tasks), app);
}

// The agent runtime handle with its configuration home written. A home or runtime database
// that cannot be prepared does not stop the start: the error stays on the handle and every
// turn answers with it until a later write succeeds.
std::shared_ptr<codex_runtime::CodexRuntime> make_codex_runtime(
    host::AppHandle& app, const std::filesystem::path& data_folder) {
  auto runtime = std::make_shared<codex_runtime::CodexRuntime>(
      codex_runtime::CodexRuntime::create(app.runtime(), app.clock(), data_folder / "codex-home"));
  auto written = codex_runtime::write_codex_config(data_folder);
  if (!written) {
    log::error(kBootstrapTarget, "Failed to prepare the Codex configuration home",
               {{"error", written.error().text()}});
  } else if (written->codex_path) {
    runtime->codex_path = written->codex_path;
  }
  codex_runtime::install_config_home(*runtime, written);
  return runtime;
}

// The provider tables and environment from the loaded settings; a failure only warns.
void configure_codex_providers(async::Runtime& runtime,
                               const std::shared_ptr<codex_runtime::CodexRuntime>& codex,
                               state::AppState& state) {
  store::Settings settings = *state.settings->lock_blocking();
  auto configured = async::block_on(
      runtime, codex_runtime::ensure_codex_provider_config(*codex, std::move(settings)));
  if (!configured) {
    log::warn(kBootstrapTarget, "Failed to configure Codex Responses providers",
              {{"error", configured.error().text()}});
  }
}

// The start-up repairs in their order, in one task: one hand-over to the runtime and back
// instead of one per repair.
async::Task<void> startup_repairs(std::vector<skills::Skill> skills, state::AppState state,
                                  platform::Clock& clock) {
  co_await startup_skill_sync(std::move(skills), state);
  co_await startup_trial_cleanup(state);
  co_await startup_dedup_kois(state);
  co_await seed_starter_kois(state);
  co_await startup_recovery(state, clock);
}

}  // namespace

std::expected<void, std::string> app_setup(host::AppHandle& app) {
  auto& runtime = app.runtime();
  auto& clock = app.clock();
  const auto data_folder = app_data_folder();

  // The agent runtime's configuration home and the skills folder are files of their own: they
  // are prepared while this thread opens the main database.
  auto codex_made =
      start_beside(runtime, [&app, data_folder] { return make_codex_runtime(app, data_folder); });
  auto skills_loaded =
      start_beside(runtime, [data_folder] { return load_startup_skills(data_folder); });
  auto built = init_app_state(app);
  auto skills = skills_loaded.get();
  if (!built) {
    codex_made.wait();
    return std::unexpected(built.error());
  }
  state::AppState state = **built;
  // The repairs need only the database: they run while the configuration home is finished.
  auto repaired =
      start_beside(runtime, [&runtime, &clock, state, skills = std::move(skills)]() mutable {
        async::block_on(runtime, startup_repairs(std::move(skills), state, clock));
      });
  auto codex = codex_made.get();
  // Token usage is recorded from the first interactive turn on, so the main database goes
  // into the runtime's usage slot right here rather than at the first background run.
  (void)codex_runtime::set_usage_db_at_start(*codex, state.db);

  // The provider tables go into the configuration home while the repairs run; everything that
  // may start a turn starts after they are in place.
  auto providers_configured = start_beside(runtime, [&runtime, codex, state]() mutable {
    configure_codex_providers(runtime, codex, state);
  });

  // The desktop shortcut to the workspace; a failure only warns, no desktop folder says nothing.
  std::string workspace = state.settings->lock_blocking()->workspace_root;
  if (auto shortcut = settings::create_workspace_shortcut(workspace); !shortcut) {
    log::warn(kBootstrapTarget, "Workspace shortcut setup failed: " + shortcut.error());
  }

  // Managed states: the application state, its database connection on its own for the store
  // commands, the one outbound HTTP client, and the account subsystem's state (portal
  // session, library login, uploads). From here on a shutdown prepares.
  app.states().manage(state.db);
  app.states().manage(*built);
  auto http = net::make_http_client();
  app.states().manage(http);
  auto account = std::make_shared<account::AccountState>(http, nullptr);
  app.states().manage(account);
  // The paired phone's relay identity, sealed beside the portal session by the pairing commands.
  mobile_bridge::restore_device_identity(account->data_dir());
  // Attachment records of versions that kept them beside the identity move to their folder.
  (void)mobile_bridge::adopt_old_attachment_records(account->data_dir(), data_folder);
  app.states().manage(std::make_shared<creative::VelmoraCutState>(http));
  app.states().manage(codex);
  set_shutdown_preparation(
      [state, &clock, codex] { return prepare_shutdown(state, clock, codex); });

  // The update service keeps to its own folder: it starts while the tasks are registered and
  // the repairs run, and the start ends once it has.
  updater::UpdateServiceOptions update_options;
  update_options.feed = updater::configured_update_feed(http);
  update_options.prepare_shutdown = [state, &clock, codex] {
    return prepare_shutdown(state, clock, codex);
  };
  auto updater_started =
      start_beside(runtime, [&app, options = std::move(update_options)]() mutable {
        updater::start_update_service(app, std::move(options));
      });

  repaired.get();
  providers_configured.get();

  async::block_on(runtime, register_tasks_at_start(state, app));
  gateway::spawn_gateway_start(state, data_folder);

  if (startup_heartbeat_enabled(std::getenv(kDisableHeartbeatVariable.data()))) {
    spawn_forever(app, heartbeat_trigger_task(state, clock));
  }
  spawn_forever(app, curator_check_loop(state, clock));
  spawn_forever(app, zir_patrol_task(state, clock));

  install_tray_menu(app);
  log::info(kBootstrapTarget, "Velmora Vido started");
  updater_started.get();
  return {};
}

}  // namespace vv::app
