// The settings as the running application shares them: one record behind the one
// asynchronous lock, a managed state. Users copy what they need under the lock and release it.
#pragma once

#include "async/mutex.hpp"
#include "store/settings/settings.hpp"

namespace vv::store {

using SharedSettings = async::AsyncMutex<Settings>;

}  // namespace vv::store
