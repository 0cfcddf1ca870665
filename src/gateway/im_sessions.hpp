// What the inbound consumer and the IM runs share per chat session: the busy mark, the queue
// of waiting messages and the cancel count, all under one lock so that "queue behind the
// running drain" and "the drain found nothing more and lets go" can never cross; and the IM
// session lock, one per session, that keeps runs of a session one after another.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "async/keyed_mutex.hpp"
#include "async/mutex.hpp"
#include "gateway/channel.hpp"

namespace vv::gateway {

struct ImSessionWork {
  std::set<std::string> busy;  // a drain task owns the session (queue mode)
  std::map<std::string, std::deque<InboundMessage>> queues;
  // Raised each time a message or a cancel command cuts the session's run short; a run that
  // fails after its count moved was cut off on purpose and sends no error reply.
  std::map<std::string, std::uint64_t> cancels;
};

struct ImSessions {
  async::AsyncMutex<ImSessionWork> work;
  async::KeyedMutex locks;

  // Holds the session's IM session lock.
  [[nodiscard]] async::Task<async::KeyedMutex::Guard> session_lock(const std::string& session_id) {
    return locks.lock(session_id);
  }
};

}  // namespace vv::gateway
