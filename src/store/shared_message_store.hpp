// Store operations of messages shared with a phone through the relay: the import of a message
// with the relay's sequence number, the local messages not on the relay yet, the ids of the
// shared sessions, and whether a desktop turn has a shared answer.
//
// `SharedMessageWriter` prepares its three statements once, so that a page of relay messages
// costs no statement preparation per message; the caller groups a batch in one transaction
// (store/query.hpp: `with_transaction`), so a batch is written whole or not at all. Every
// function runs on the caller's locked connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/session_store.hpp"
#include "store/sqlite.hpp"

namespace vv::store {

class SharedMessageWriter {
 public:
  [[nodiscard]] static StoreResult<SharedMessageWriter> prepare(Connection& conn);

  // INSERT OR IGNORE of the message (counted in the session's message count and updated_at
  // when new), then its sequence number and origin set where the stored row has the same
  // session, role and content and no other sequence number. kStored: a new row; kAlreadyStored:
  // the row was there (now marked shared); kConflict: a row with this id differs.
  [[nodiscard]] StoreResult<SharedMessageImport> import(std::string_view session_id,
                                                        std::string_view message_id,
                                                        std::string_view role,
                                                        std::string_view content, int64_t seq,
                                                        std::string_view origin_device_id);

 private:
  SharedMessageWriter(Connection& conn, Statement insert, Statement count, Statement mark)
      : conn_(&conn),
        insert_(std::move(insert)),
        count_(std::move(count)),
        mark_(std::move(mark)) {}
  Connection* conn_;
  Statement insert_;
  Statement count_;
  Statement mark_;
};

struct UnsentMessage {
  std::string id;
  std::string role;
  std::string content;
  int64_t rowid = 0;  // where the next page starts
};

// The session's user and assistant messages without a sequence number stored after the row
// `after_rowid`, oldest first, at most `limit`.
[[nodiscard]] StoreResult<std::vector<UnsentMessage>> db_unsent_shared_messages(
    Connection& conn, std::string_view session_id, int64_t limit, int64_t after_rowid = 0);

// The ids of the sessions whose source is 'mobile', in the database's order.
[[nodiscard]] StoreResult<std::vector<std::string>> db_mobile_session_ids(Connection& conn);

// An assistant message stored after the turn's opening message and already shared.
[[nodiscard]] StoreResult<bool> db_desktop_turn_answered(Connection& conn,
                                                         std::string_view session_id,
                                                         std::string_view initiating_message_id);

}  // namespace vv::store
