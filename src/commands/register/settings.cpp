// Front-end commands of the settings subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_settings_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kSettings;
  r.pending(kAsync, "get_settings", kOwner);
  r.pending(kAsync, "get_default_workspace", kOwner);
  r.pending(kAsync, "save_settings", kOwner);
  r.pending(kAsync, "fetch_provider_models", kOwner);
  r.pending(kAsync, "is_configured", kOwner);
}

}  // namespace vv::commands
