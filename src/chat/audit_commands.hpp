// The audit log commands over the table `audit_log`, whose rows the MCP host process writes:
// a filtered, paged list newest first, and the deletion of all rows or one session's.
//
// Each command holds the main connection's lock for exactly its one statement. Failures are
// the database's own texts. Bodies on the application's runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "state/app_state.hpp"
#include "store/audit_records.hpp"

namespace vv::chat {

inline constexpr std::int64_t kDefaultAuditLimit = 50;

// Rows of the session and tool when given (an empty text is a filter like any other), newest
// first by their timestamp text; `limit` (default 50) and `offset` (default 0) follow the
// database's rules: a negative limit lists every row, a negative offset skips none.
[[nodiscard]] async::Task<ChatResult<std::vector<store::AuditEntry>>> get_audit_log(
    std::shared_ptr<state::AppState> state, std::optional<std::string> session_id,
    std::optional<std::string> tool_name, std::optional<std::int64_t> limit,
    std::optional<std::int64_t> offset);

// Deletes every row, or the rows of the session when given; answers nothing.
[[nodiscard]] async::Task<ChatResult<void>> clear_audit_log(std::shared_ptr<state::AppState> state,
                                                            std::optional<std::string> session_id);

}  // namespace vv::chat
