#include "app/bootstrap.hpp"

#include <memory>

#include "app/init_app_state.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "net/http_client.hpp"
#include "settings/workspace_shortcut.hpp"
#include "state/app_state.hpp"
#include "store/main_db.hpp"
#include "util/log.hpp"

namespace vv::app {

namespace {

// The agent runtime handle. Token usage is recorded from the first interactive turn on, so
// the main database goes into its usage slot right here rather than at the first background
// run.
std::shared_ptr<codex_runtime::CodexRuntime> make_codex_runtime(
    host::AppHandle& app, std::shared_ptr<store::MainConnection> db) {
  auto runtime = std::make_shared<codex_runtime::CodexRuntime>(codex_runtime::CodexRuntime::create(
      app.runtime(), app.clock(), store::main_data_folder() / "codex-home"));
  **runtime->usage_db->try_lock() = std::move(db);
  return runtime;
}

}  // namespace

std::expected<void, std::string> app_setup(host::AppHandle& app) {
  // Setup steps go here, in their fixed order, before the start is logged.
  auto state = init_app_state(app);
  if (!state) return std::unexpected(state.error());

  // The desktop shortcut to the workspace; a failure only warns.
  std::string workspace = (*state)->settings->lock_blocking()->workspace_root;
  if (auto shortcut = settings::create_workspace_shortcut(workspace); !shortcut) {
    log::warn(kBootstrapTarget, "Workspace shortcut setup failed: " + shortcut.error());
  }

  // Managed states: the application state, its database connection on its own for the store
  // commands, and the one outbound HTTP client.
  app.states().manage((*state)->db);
  app.states().manage(*state);
  app.states().manage(net::make_http_client());
  app.states().manage(make_codex_runtime(app, (*state)->db));
  log::info(kBootstrapTarget, "Velmora Vido started");
  return {};
}

}  // namespace vv::app
