// The application's own update service, started last by the setup hook.
//
// The update service is not part of this build yet: the call logs that it was skipped
// (debug), registers nothing and starts no loop.
#pragma once

#include "host/app_handle.hpp"

namespace vv::updater {

void start_update_service(host::AppHandle& app);

}  // namespace vv::updater
