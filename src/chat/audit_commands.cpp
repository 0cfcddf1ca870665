/*
 * Thin command bodies over the audit store. Each takes the main database lock, runs one store call
 * and releases the lock. A store failure becomes a kDatabase ChatError carrying the store's text.
 * A missing limit falls back to kDefaultAuditLimit and a missing offset to zero.
 */
#include "chat/audit_commands.hpp"

#include "store/audit_store.hpp"

namespace vv::chat {

async::Task<ChatResult<std::vector<store::AuditEntry>>> get_audit_log(
    std::shared_ptr<state::AppState> state, std::optional<std::string> session_id,
    std::optional<std::string> tool_name, std::optional<std::int64_t> limit,
    std::optional<std::int64_t> offset) {
  auto conn = co_await state->db->lock();
  auto rows = store::query_audit_log(*conn, session_id, tool_name,
                                     limit.value_or(kDefaultAuditLimit), offset.value_or(0));
  // Released before the result is examined, so building the answer holds no lock.
  conn.unlock();
  if (!rows) co_return std::unexpected(ChatError(rows.error()));
  co_return std::move(*rows);
}

async::Task<ChatResult<void>> clear_audit_log(std::shared_ptr<state::AppState> state,
                                              std::optional<std::string> session_id) {
  auto conn = co_await state->db->lock();
  auto cleared = store::db_clear_audit_log(*conn, session_id);
  conn.unlock();
  if (!cleared) co_return std::unexpected(ChatError(cleared.error()));
  co_return ChatResult<void>{};
}

}  // namespace vv::chat
