// The IM message ids the inbound consumer accepted, kept in the main database so that a peer
// that posts a message again after a restart (its earlier post's answer never came) does not
// get it run twice. Only the newest `kRememberedImMessages` ids are kept, the oldest going
// first. The inbound consumer is the only writer; callers hold the main database lock.
#pragma once

#include <cstddef>
#include <string>

#include "gateway/channel.hpp"
#include "store/sqlite.hpp"

namespace vv::gateway {

inline constexpr std::size_t kRememberedImMessages = 4096;

// Whether the message's id was accepted before on its channel; a message without an id never
// was.
[[nodiscard]] store::StoreResult<bool> db_im_message_seen(store::Connection& conn,
                                                          const InboundMessage& message);

// Records the message's id (nothing for a message without one) and forgets the oldest beyond
// the bound.
[[nodiscard]] store::StoreResult<void> db_remember_im_message(store::Connection& conn,
                                                              const InboundMessage& message);

}  // namespace vv::gateway
