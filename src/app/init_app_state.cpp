#include "app/init_app_state.hpp"

#include "gateway/gateway_manager.hpp"
#include "ide/ide_registries.hpp"
#include "lsp/manager.hpp"
#include "settings/settings_file.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "util/log.hpp"

namespace vv::app {

std::filesystem::path app_data_folder() {
  return store::main_data_folder();
}

std::expected<void, std::string> remove_legacy_bundled_mcp_entry(store::Settings& settings) {
  const auto removed = std::erase_if(
      settings.mcp_servers, [](const store::McpServerConfig& m) { return m.name == "gravlet"; });
  if (removed == 0) return {};
  log::info(kBundledMcpTarget,
            "Removed legacy bundled MCP entry 'gravlet' (replaced by managed automation MCP "
            "servers)");
  auto saved = settings::save_settings_file(settings, settings::SaveReason::kAutomatic);
  if (!saved) return std::unexpected(saved.error().text());
  return {};
}

std::expected<std::shared_ptr<state::AppState>, std::string> init_app_state(host::AppHandle& app) {
  auto scheduler = std::make_shared<platform::CronScheduler>(app.runtime(), app.clock());
  scheduler->start();
  log::info(kSchedulerTarget, "Tormalind cron scheduler started");

  const auto folder = app_data_folder();
  auto conn = store::open_main_database(folder);
  if (!conn) return std::unexpected(conn.error().text());
  if (auto migrated = store::db_migrate_schema(*conn); !migrated) {
    return std::unexpected(migrated.error().text());
  }

  // A settings file that cannot be used never stops the start: defaults, logged.
  auto loaded = settings::load_settings_or_defaults(folder / settings::kSettingsFileName);
  if (auto cleaned = remove_legacy_bundled_mcp_entry(loaded); !cleaned) {
    return std::unexpected(cleaned.error());
  }

  auto state = std::make_shared<state::AppState>();
  state->approval_flags = std::make_shared<state::ApprovalFlags>(
      state::ApprovalFlagValues{loaded.confirm_shell_commands, loaded.confirm_file_writes});
  state->settings = std::make_shared<state::SettingsState>(std::move(loaded));
  state->db = std::make_shared<store::MainConnection>(std::move(*conn));
  state->scheduler = std::move(scheduler);
  state->running_tasks = std::make_shared<state::RunningTasks>();
  state->task_jobs = std::make_shared<state::TaskJobs>();
  state->app_handle = &app;
  state->gateway = std::make_shared<gateway::GatewayManager>();
  state->heartbeat_marks = std::make_shared<state::HeartbeatMarks>();
  state->terminals = std::make_shared<ide::TerminalRegistry>();
  state->watchers = std::make_shared<ide::WatcherRegistry>();
  state->lsp = std::make_shared<lsp::LspManager>("Velmora Vido");
  state->interactive_requests = std::make_shared<state::InteractiveRequests>();
  state->pending_confirmations = std::make_shared<state::PendingConfirmations>();
  return state;
}

}  // namespace vv::app
