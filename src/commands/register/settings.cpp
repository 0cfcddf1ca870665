// Front-end commands of the settings subsystem: one row each.
#include "commands/register/registrations.hpp"
#include "net/http_client.hpp"
#include "settings/provider_models.hpp"
#include "settings/settings_commands.hpp"
#include "state/app_state.hpp"

namespace vv::commands {

// Adds the settings rows, all asynchronous. Only save_settings takes the state, the HTTP client
// and the app handle together, and its updates arrive as raw JSON.
void register_settings_commands(CommandRegistry& r) {
  using state::AppState;
  constexpr Owner kOwner = Owner::kSettings;
  r.add(kAsync, "get_settings", kOwner, settings::get_settings, state<AppState>("state"));
  r.add(kAsync, "get_default_workspace", kOwner, settings::get_default_workspace);
  r.add(kAsync, "save_settings", kOwner, settings::save_settings, state<AppState>("state"),
        state<net::HttpClient>("http"), app_handle(), arg<nlohmann::json>("updates"));
  // Fetching models needs no application state, only the HTTP client, provider and apiKey, with an
  // optional baseUrl.
  r.add(kAsync, "fetch_provider_models", kOwner, settings::fetch_provider_models,
        state<net::HttpClient>("http"), arg<std::string>("provider"), arg<std::string>("apiKey"),
        arg<std::optional<std::string>>("baseUrl"));
  r.add(kAsync, "is_configured", kOwner, settings::is_configured, state<AppState>("state"));
}

}  // namespace vv::commands
