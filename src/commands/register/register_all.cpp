/*
 * Builds the full command table by calling each owner's registration function in the order
 * VV_COMMAND_OWNERS lists the owners.
 */
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_all_commands(CommandRegistry& r) {
// The macro pastes each entry's rows field into a function name, so every owner entry needs a
// matching register function.
#define VV_REGISTER_ROWS(e, number, name, rows) register_##rows##_commands(r);
  VV_COMMAND_OWNERS(VV_REGISTER_ROWS)
#undef VV_REGISTER_ROWS
}

std::unique_ptr<CommandRegistry> build_command_registry() {
  auto registry = std::make_unique<CommandRegistry>();
  register_all_commands(*registry);
  return registry;
}

}  // namespace vv::commands
