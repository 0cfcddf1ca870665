#include "app/bootstrap.hpp"

#include "util/log.hpp"

namespace vv::app {

std::expected<void, std::string> app_setup(host::AppHandle& /*app*/) {
  // Setup steps go here, in their fixed order, before the start is logged.
  log::info(kBootstrapTarget, "Velmora Vido started");
  return {};
}

}  // namespace vv::app
