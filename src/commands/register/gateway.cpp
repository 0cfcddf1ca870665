// Front-end commands of the IM gateways subsystem.
#include "commands/register/registrations.hpp"
#include "gateway/gateway_commands.hpp"
#include "gateway/wechat/wechat_login.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"

namespace vv::commands {

// Adds the gateway rows; every row is asynchronous and tagged with the gateway owner. The four
// channel commands take only the shared application state and no front-end arguments.
void register_gateway_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kGateway;
  r.add(kAsync, "list_gateway_channels", kOwner, gateway::list_gateway_channels,
        state<state::AppState>("state"));
  r.add(kAsync, "diagnose_gateway_channels", kOwner, gateway::diagnose_gateway_channels,
        state<state::AppState>("state"));
  r.add(kAsync, "connect_gateway_channels", kOwner, gateway::connect_gateway_channels,
        state<state::AppState>("state"));
  r.add(kAsync, "disconnect_gateway_channels", kOwner, gateway::disconnect_gateway_channels,
        state<state::AppState>("state"));
  // Starting the login binds only the HTTP client. Polling also takes the application state and a
  // qrcodeToken string, which the start row does not take.
  r.add(kAsync, "start_wechat_login", kOwner, gateway::wechat::start_wechat_login,
        state<net::HttpClient>("http"));
  r.add(kAsync, "poll_wechat_login", kOwner, gateway::wechat::poll_wechat_login,
        state<state::AppState>("state"), state<net::HttpClient>("http"),
        arg<std::string>("qrcodeToken"));
}

}  // namespace vv::commands
