// The IM messages waiting behind a session's running agent (queue mode), kept in the main
// database until their run's turn has started, so that a killed program runs them after its
// restart.
// The inbound consumer and the session drains are the only writers; callers hold the main
// database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "store/main_connection.hpp"
#include "store/sqlite.hpp"

namespace vv::gateway {

// Stores the message for the session; answers the row's number (its place in arrival order).
[[nodiscard]] store::StoreResult<std::int64_t> db_queue_im_message(store::Connection& conn,
                                                                   const std::string& session_id,
                                                                   const InboundMessage& message);

// Removes the rows (their turn started or their run ended, or a cancel dropped them).
[[nodiscard]] store::StoreResult<void> db_forget_queued_im_messages(
    store::Connection& conn, const std::vector<std::int64_t>& rows);

// Removes every row of the session (a cancel command drops the waiting messages and cuts the
// running one short).
[[nodiscard]] store::StoreResult<void> db_forget_session_queued_im_messages(
    store::Connection& conn, const std::string& session_id);

struct QueuedImMessage {
  std::string session_id;
  InboundMessage message;  // `queued_row` set
};

// Every stored message in arrival order. A row that no longer reads as a message is removed
// and logged.
[[nodiscard]] store::StoreResult<std::vector<QueuedImMessage>> db_queued_im_messages(
    store::Connection& conn);

// The same under the main connection's lock, logging a failure: the row number, or nothing
// when the message could not be stored (it then waits in memory only).
[[nodiscard]] async::Task<std::optional<std::int64_t>> keep_queued_im_message(
    store::MainConnection& db, const std::string& session_id, const InboundMessage& message);
[[nodiscard]] async::Task<void> forget_queued_im_messages(store::MainConnection& db,
                                                          std::vector<std::int64_t> rows);

}  // namespace vv::gateway
