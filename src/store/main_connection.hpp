// The main database connection as the application shares it: behind the one asynchronous
// lock, held for one store operation at a time (see docs/ARCHITECTURE.md, the lock rule).
#pragma once

#include "async/mutex.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

using MainConnection = async::AsyncMutex<Connection>;

}  // namespace vv::store
