#include "app/bootstrap.hpp"

#include <memory>

#include "app/init_app_state.hpp"
#include "net/http_client.hpp"
#include "settings/workspace_shortcut.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"

namespace vv::app {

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
  log::info(kBootstrapTarget, "Velmora Vido started");
  return {};
}

}  // namespace vv::app
