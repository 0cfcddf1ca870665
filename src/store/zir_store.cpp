#include "store/zir_store.hpp"

#include <fmt/format.h>

#include "store/column_rules.hpp"
#include "store/query.hpp"

namespace vv::store {
namespace {

constexpr std::string_view kZirSelect =
    "SELECT id, name, role, icon, color, system_prompt, description, status, created_at, "
    "updated_at, llm_provider_id, max_iterations, task_timeout_secs FROM kois";

constexpr size_t kMinZirPrefixBytes = 6;

constexpr auto kZirLayout = row_layout<Zir>(
    column(&Zir::id, rule::text), column(&Zir::name, rule::text),
    column(&Zir::role, rule::text_or("")), column(&Zir::icon, rule::text),
    column(&Zir::color, rule::text), column(&Zir::system_prompt, rule::text),
    column(&Zir::description, rule::text), column(&Zir::status, rule::text),
    column(&Zir::created_at, rule::timestamp), column(&Zir::updated_at, rule::timestamp),
    column(&Zir::llm_provider_id, rule::optional_text),
    column(&Zir::max_iterations, rule::count_or_zero),
    column(&Zir::task_timeout_secs, rule::count_or_zero));

constexpr auto kZirTodoLayout = row_layout<ZirTodo>(
    column(&ZirTodo::id, rule::text), column(&ZirTodo::owner_id, rule::text),
    column(&ZirTodo::title, rule::text), column(&ZirTodo::description, rule::text),
    column(&ZirTodo::status, rule::text), column(&ZirTodo::priority, rule::text),
    column(&ZirTodo::assigned_by, rule::text),
    column(&ZirTodo::pool_session_id, rule::optional_text),
    column(&ZirTodo::claimed_by, rule::optional_text),
    column(&ZirTodo::claimed_at, rule::optional_timestamp),
    column(&ZirTodo::depends_on, rule::optional_text),
    column(&ZirTodo::blocked_reason, rule::optional_text),
    column(&ZirTodo::result_message_id, rule::optional_integer),
    column(&ZirTodo::source_type, rule::text_or("user")),
    column(&ZirTodo::task_timeout_secs, rule::count_or_zero),
    column(&ZirTodo::git_branch, rule::lenient_optional_text),
    column(&ZirTodo::integration_status, rule::lenient_optional_text),
    column(&ZirTodo::created_at, rule::timestamp), column(&ZirTodo::updated_at, rule::timestamp));

constexpr auto kPoolSessionLayout = row_layout<PoolSession>(
    column(&PoolSession::id, rule::text), column(&PoolSession::name, rule::text),
    column(&PoolSession::org_spec, rule::text_or("")),
    column(&PoolSession::status, rule::text_or("active")),
    column(&PoolSession::project_dir, rule::optional_text),
    column(&PoolSession::task_timeout_secs, rule::count_or_zero),
    column(&PoolSession::origin_im_binding_key, rule::lenient_optional_text),
    column(&PoolSession::last_active_at, rule::optional_timestamp),
    column(&PoolSession::created_at, rule::timestamp),
    column(&PoolSession::updated_at, rule::timestamp),
    column(&PoolSession::team_id, rule::lenient_optional_text),
    column(&PoolSession::workflow_run_id, rule::lenient_optional_text));

constexpr auto kPoolMessageLayout = row_layout<PoolMessage>(
    column(&PoolMessage::id, rule::integer), column(&PoolMessage::pool_session_id, rule::text),
    column(&PoolMessage::sender_id, rule::text), column(&PoolMessage::content, rule::text),
    column(&PoolMessage::msg_type, rule::text), column(&PoolMessage::metadata, rule::text),
    column(&PoolMessage::todo_id, rule::optional_text),
    column(&PoolMessage::reply_to_message_id, rule::optional_integer),
    column(&PoolMessage::event_type, rule::optional_text),
    column(&PoolMessage::created_at, rule::timestamp));

}  // namespace

StoreResult<Zir> map_zir_row(const Row& row) {
  return read_row(row, kZirLayout);
}

StoreResult<ZirTodo> map_zir_todo_row(const Row& row) {
  return read_row(row, kZirTodoLayout);
}

StoreResult<PoolSession> map_pool_session_row(const Row& row) {
  return read_row(row, kPoolSessionLayout);
}

StoreResult<PoolMessage> map_pool_message_row(const Row& row) {
  return read_row(row, kPoolMessageLayout);
}

StoreResult<std::string> next_text_column_row(const Row& row) {
  return rule::text.read(row, 0);
}

StoreResult<std::vector<Zir>> db_list_kois(Connection& conn) {
  return query_all(conn, fmt::format("{} ORDER BY created_at ASC", kZirSelect), {}, map_zir_row);
}

StoreResult<std::optional<Zir>> db_find_zir(Connection& conn, std::string_view id) {
  auto exact = query_one(conn, fmt::format("{} WHERE id = ?1", kZirSelect), {id}, map_zir_row);
  if (!exact || *exact || id.size() < kMinZirPrefixBytes) return exact;

  // Prefix search: rows that cannot be read, and a failing step, only end the search.
  auto stmt = Statement::prepare(conn, fmt::format("{} WHERE id LIKE ?1 ESCAPE '\\'", kZirSelect));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::string pattern = like_prefix_pattern(id);
  if (auto bound = stmt->bind({pattern}); !bound) return std::unexpected(std::move(bound.error()));
  std::optional<Zir> found;
  size_t matches = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    auto zir = map_zir_row(stmt->row());
    if (!zir) continue;
    if (++matches > 1) break;
    found = std::move(*zir);
  }
  if (matches != 1) return std::nullopt;
  return found;
}

StoreResult<std::vector<PoolMessage>> db_list_pool_messages_page(Connection& conn,
                                                                 std::string_view pool_id,
                                                                 int64_t limit, int64_t offset) {
  return query_all(
      conn,
      "SELECT id, pool_session_id, sender_id, content, msg_type, metadata, todo_id, "
      "reply_to_message_id, event_type, created_at FROM ( SELECT id, pool_session_id, sender_id, "
      "content, msg_type, metadata, todo_id, reply_to_message_id, event_type, created_at FROM "
      "pool_messages WHERE pool_session_id = ?1 ORDER BY created_at DESC LIMIT ?2 OFFSET ?3 ) "
      "ORDER BY created_at ASC",
      {pool_id, limit, offset}, map_pool_message_row);
}

StoreResult<PoolMessage> db_insert_pool_message(Connection& conn, std::string_view pool_session_id,
                                                std::string_view sender_id,
                                                std::string_view content, std::string_view msg_type,
                                                std::string_view metadata,
                                                const std::optional<std::string>& todo_id,
                                                std::optional<int64_t> reply_to_message_id,
                                                const std::optional<std::string>& event_type) {
  UtcTime now = utc_now();
  std::string now_text = db_time_text(now);
  auto inserted = execute(conn,
                          "INSERT INTO pool_messages (pool_session_id, sender_id, content, "
                          "msg_type, metadata, todo_id, reply_to_message_id, event_type, "
                          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                          {pool_session_id, sender_id, content, msg_type, metadata, todo_id,
                           reply_to_message_id, event_type, now_text});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  int64_t id = conn.last_insert_rowid();
  auto touched =
      execute(conn, "UPDATE pool_sessions SET updated_at = ?1, last_active_at = ?1 WHERE id = ?2",
              {now_text, pool_session_id});
  if (!touched) return std::unexpected(std::move(touched.error()));
  return PoolMessage{.id = id,
                     .pool_session_id = std::string(pool_session_id),
                     .sender_id = std::string(sender_id),
                     .content = std::string(content),
                     .msg_type = std::string(msg_type),
                     .metadata = std::string(metadata),
                     .todo_id = todo_id,
                     .reply_to_message_id = reply_to_message_id,
                     .event_type = event_type,
                     .created_at = now};
}

}  // namespace vv::store
