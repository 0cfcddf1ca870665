// Front-end commands of the IM gateways subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_gateway_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kGateway;
  r.pending(kAsync, "list_gateway_channels", kOwner);
  r.pending(kAsync, "diagnose_gateway_channels", kOwner);
  r.pending(kAsync, "connect_gateway_channels", kOwner);
  r.pending(kAsync, "disconnect_gateway_channels", kOwner);
  r.pending(kAsync, "start_wechat_login", kOwner);
  r.pending(kAsync, "poll_wechat_login", kOwner);
}

}  // namespace vv::commands
