#include "updater/update_service.hpp"

#include "util/log.hpp"

namespace vv::updater {

void start_update_service(host::AppHandle&) {
  log::debug("ondrelle_tormalind_lib::updater",
             "Update service skipped: the update service is not built yet");
}

}  // namespace vv::updater
