// The main database connection as the application shares it: behind the one asynchronous
// lock, held for one store operation at a time (see docs/ARCHITECTURE.md, the lock rule).
#pragma once

#include "async/mutex.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

// Taken for one short store operation by nearly every command and task: a waiter woken for
// a freed lock may be overtaken by a running task for up to a millisecond, so that the
// connection does not stand idle while a thread wakes up.
class MainConnection : public async::AsyncMutex<Connection> {
 public:
  explicit MainConnection(Connection conn)
      : AsyncMutex(async::BoundedOvertaking{}, std::move(conn)) {}
};

}  // namespace vv::store
