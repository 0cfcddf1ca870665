/*
 * Implements the session commands over the main database. Each one locks `state->db`, calls one
 * store function or a short read sequence, and wraps a store error in a ChatError. A workspace
 * path is checked and made canonical before the lock is taken. list_sessions reads inline or on
 * the blocking pool depending on the page size, and get_messages hides shared sessions while
 * unpaired. delete_session removes a shared session on the relay before it touches local rows, and
 * holds no database lock during that request. History and artifact limits are clamped here;
 * session and message pages are not.
 */
#include "chat/session_commands.hpp"

#include <algorithm>
#include <filesystem>

#include "account/account_state.hpp"
#include "host/app_handle.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/relay_client.hpp"
#include "store/query.hpp"
#include "store/records/chat_row_json.hpp"
#include "store/session_store.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::chat {

VV_JSON_SCHEMA(SessionPage, "SessionPage", json::field("sessions", &SessionPage::sessions),
               json::field("total", &SessionPage::total))

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultSessionPage = 20;
// Rows a page may walk on the calling thread (see list_sessions).
constexpr int64_t kShortSessionPage = 200;
constexpr int64_t kDefaultMessagePage = 100;
constexpr int64_t kMaxHistory = 500;
constexpr int64_t kDefaultArtifacts = 100;
constexpr int64_t kMaxArtifacts = 1000;

// The absolute, existing folder a session may work in, canonical; or the refusal.
ChatResult<std::string> canonical_workspace(const std::string& given) {
  const fs::path path(given);
  // A NUL byte or a relative path is refused before the file system is touched.
  if (given.find('\0') != std::string::npos || !path.is_absolute()) {
    return chat_fail("工作区路径必须是绝对路径：" + given);
  }
  std::error_code ec;
  // Resolves dot segments and symbolic links; a path that does not exist sets `ec`.
  fs::path canonical = fs::canonical(path, ec);
  // The trailing check catches an error reported by is_directory itself.
  if (ec || !fs::is_directory(canonical, ec) || ec) {
    return chat_fail("工作区文件夹不存在或无法访问：" + given);
  }
  // The resolved path can differ from the given text through a link, so it is checked for valid
  // UTF-8 before it is stored.
  if (!utf8::is_valid(canonical.native())) {
    return chat_fail("工作区路径无法使用：" + given);
  }
  return canonical.native();
}

}  // namespace

bool desktop_is_paired() {
  return mobile_bridge::current_device_identity().has_value();
}

async::Task<ChatResult<store::ChatSession>> create_session(std::shared_ptr<state::AppState> state,
                                                           std::optional<std::string> title,
                                                           std::optional<std::string> source) {
  store::ChatSession session;
  session.id = new_uuid_v4();
  session.title = std::move(title);
  session.status = "idle";
  // The trim only decides; a non-blank source is stored with its surrounding white space, e.g. "
  // app " stays " app ".
  session.source = source && !utf8::trim_white_space(*source).empty() ? std::move(*source) : "chat";
  // Both stamps share one value, so a new session's created and updated times are equal.
  session.created_at = session.updated_at = utc_now();
  {
    // The lock is released at the end of this block; the answer is the in-memory record, not a
    // re-read row.
    auto conn = co_await state->db->lock();
    auto inserted = store::db_insert_session(*conn, session.id, session.title, session.source,
                                             session.created_at);
    if (!inserted) co_return std::unexpected(ChatError(inserted.error()));
  }
  co_return session;
}

async::Task<ChatResult<SessionPage>> list_sessions(std::shared_ptr<state::AppState> state,
                                                   std::optional<int64_t> limit,
                                                   std::optional<int64_t> offset) {
  const int64_t count = limit.value_or(kDefaultSessionPage);
  const int64_t skip = offset.value_or(0);
  // This lock stays held until the task ends, including across the blocking-pool await, since
  // `read` uses `conn` by reference.
  auto conn = co_await state->db->lock();
  // The identity is looked at while the database lock is held: database, then identity.
  auto read = [&] { return store::db_list_sessions_page(*conn, count, skip, desktop_is_paired()); };
  // The page walks an index in its order, so a short one costs a few rows: it is read on the
  // thread that took the lock. A long page (or a far offset) goes to the blocking pool.
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  std::optional<store::StoreResult<std::vector<store::ChatSession>>> rows;
  // Example: limit 20 with offset 180 sums to 200 and reads inline; offset 190 sums to 210 and
  // goes to the pool. A negative limit or offset also goes to the pool and on to the database as
  // given.
  if (count >= 0 && skip >= 0 && count + skip <= kShortSessionPage) {
    rows.emplace(read());
  } else {
    rows.emplace(co_await async::run_blocking(read));
  }
  if (!*rows) co_return std::unexpected(ChatError(rows->error()));
  SessionPage page;
  // The page's own length, e.g. a page of 20 rows gives 20 however many rows the table holds.
  page.total = (*rows)->size();
  page.sessions = std::move(**rows);
  co_return page;
}

async::Task<ChatResult<void>> rename_session(std::shared_ptr<state::AppState> state,
                                             std::string session_id, std::string title) {
  auto conn = co_await state->db->lock();
  auto r = store::update_session_title(*conn, session_id, title);
  if (!r) co_return std::unexpected(ChatError(r.error()));
  co_return ChatResult<void>{};
}

async::Task<ChatResult<void>> set_session_workspace(std::shared_ptr<state::AppState> state,
                                                    std::string session_id,
                                                    std::optional<std::string> workspace_root) {
  // Stays empty when no root is given, and the store then receives that empty optional.
  std::optional<std::string> stored;
  if (workspace_root) {
    auto canonical = canonical_workspace(*workspace_root);
    // canonical_workspace already yields a ChatError, so it is passed on unwrapped; no lock has
    // been taken yet.
    if (!canonical) co_return std::unexpected(std::move(canonical.error()));
    stored = std::move(*canonical);
  }
  auto conn = co_await state->db->lock();
  auto r = store::db_set_session_workspace(*conn, session_id, stored);
  if (!r) co_return std::unexpected(ChatError(r.error()));
  co_return ChatResult<void>{};
}

async::Task<ChatResult<void>> delete_session(std::shared_ptr<state::AppState> state,
                                             std::string session_id) {
  std::optional<store::ChatSession> session;
  {
    auto conn = co_await state->db->lock();
    // An unknown id yields no row, so no relay request is made and only the local delete runs.
    auto row = store::db_get_session(*conn, session_id);
    if (!row) co_return std::unexpected(ChatError(row.error()));
    session = std::move(*row);
  }
  if (session && session->source == "mobile") {
    // The id is checked before it is put into the relay path.
    auto id = mobile_bridge::validate_bridge_identifier(session_id);
    if (!id) co_return chat_fail(id.error().text());
    // The relay's copy goes first: a failed request deletes nothing here, so the session is
    // never gone on the desktop while the phone still shows it.
    auto account =
        state->app_handle ? state->app_handle->states().get<account::AccountState>() : nullptr;
    if (!account) co_return chat_fail("Mobile relay unavailable");
    // Sent with no database lock held; the id is encoded as one path segment.
    auto removed = co_await mobile_bridge::mobile_relay_request(
        *account, "DELETE", "/sessions/" + mobile_bridge::encode_path_segment(session_id),
        std::nullopt);
    if (!removed) co_return chat_fail(removed.error().text());
  }
  {
    // The lock is taken again only after the relay answered, for the local delete.
    auto conn = co_await state->db->lock();
    auto deleted = store::db_delete_chat_session(*conn, session_id);
    if (!deleted) co_return std::unexpected(ChatError(deleted.error()));
  }
  co_return ChatResult<void>{};
}

async::Task<ChatResult<std::vector<store::ChatMessage>>> get_messages(
    std::shared_ptr<state::AppState> state, std::string session_id, std::optional<int64_t> limit,
    std::optional<int64_t> offset) {
  const int64_t count = limit.value_or(kDefaultMessagePage);
  // `read` must return a store result, so the unpaired case is flagged here and turned into
  // kMobileSessionLocked after the lock is released.
  bool locked = false;
  auto conn = co_await state->db->lock();
  auto read = [&]() -> store::StoreResult<std::vector<store::ChatMessage>> {
    // Only the source matters here: no mapping of the whole session row.
    auto source = store::db_session_source(*conn, session_id);
    if (!source) return std::unexpected(std::move(source.error()));
    if (*source == "mobile" && !desktop_is_paired()) {
      locked = true;
      return std::vector<store::ChatMessage>{};
    }
    // Offset zero takes the newest `count` messages; any other offset, a negative one included,
    // asks for a page.
    return offset.value_or(0) != 0 ? store::db_messages_page(*conn, session_id, count, *offset)
                                   : store::db_recent_messages(*conn, session_id, count);
  };
  // Both reads in one read transaction: the database's read locks are taken once, not twice.
  auto rows = conn->in_transaction() ? read() : store::with_read_transaction(*conn, read);
  // Released before the results are mapped, which need no database access.
  conn.unlock();
  if (!rows) co_return std::unexpected(ChatError(rows.error()));
  // Checked after the store error, so a failed source lookup reports the store's text rather than
  // the lock text.
  if (locked) co_return chat_fail(std::string(kMobileSessionLocked));
  co_return std::move(*rows);
}

async::Task<ChatResult<std::vector<store::TurnExecutionEvent>>> get_turn_execution_history(
    std::shared_ptr<state::AppState> state, std::string session_id, std::optional<int64_t> limit) {
  // Example: limit 0 becomes 1, limit 2000 becomes 500, no limit gives 500.
  const int64_t count = std::clamp<int64_t>(limit.value_or(kMaxHistory), 1, kMaxHistory);
  auto conn = co_await state->db->lock();
  auto rows = store::db_recent_execution_events(*conn, session_id, count);
  if (!rows) co_return std::unexpected(ChatError(rows.error()));
  co_return std::move(*rows);
}

async::Task<ChatResult<std::vector<store::SessionArtifact>>> list_session_artifacts(
    std::shared_ptr<state::AppState> state, std::string session_id, std::optional<int64_t> limit) {
  // Example: limit 0 becomes 1, 5000 becomes 1000, no limit gives 100.
  const int64_t count = std::clamp<int64_t>(limit.value_or(kDefaultArtifacts), 1, kMaxArtifacts);
  auto conn = co_await state->db->lock();
  auto rows = store::db_list_session_artifacts(*conn, session_id, count);
  if (!rows) co_return std::unexpected(ChatError(rows.error()));
  co_return std::move(*rows);
}

}  // namespace vv::chat
