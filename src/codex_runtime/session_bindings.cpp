/*
 * Keeps session-to-thread bindings in one SQLite table through a single shared connection.
 * open_runtime_db makes the file private, opens it, turns on WAL and applies the schema. Each
 * later operation takes RuntimeDb::lock, whose Guard holds the mutex for one statement and poisons
 * the database if destroyed while an exception unwinds. The load statement is prepared lazily and
 * cached on RuntimeDb, so only a Guard holder may touch it; it is reset after every use.
 */
#include "codex_runtime/session_bindings.hpp"

#include <exception>

#include "store/column_rules.hpp"
#include "store/main_db.hpp"
#include "store/new_database.hpp"
#include "store/query.hpp"
#include "util/time.hpp"

namespace vv::codex_runtime {

namespace {

// Both statements are IF NOT EXISTS, so applying the schema to an existing file changes nothing.
// The unique index lets a thread belong to at most one session.
constexpr std::string_view kSchema = R"(
    CREATE TABLE IF NOT EXISTS codex_session_bindings (
        tormalind_session_id TEXT PRIMARY KEY,
        codex_thread_id TEXT NOT NULL,
        workspace_root TEXT NOT NULL,
        provider TEXT NOT NULL,
        model TEXT NOT NULL,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL
    );
    CREATE UNIQUE INDEX IF NOT EXISTS idx_codex_session_thread
        ON codex_session_bindings(codex_thread_id);
)";

// One layout serves both the SELECT column list and the row reader, so their column orders cannot
// drift apart.
inline constexpr auto kBindingLayout = store::row_layout<SessionBinding>(
    store::column("tormalind_session_id", &SessionBinding::tormalind_session_id, store::rule::text),
    store::column("codex_thread_id", &SessionBinding::codex_thread_id, store::rule::text),
    store::column("workspace_root", &SessionBinding::workspace_root, store::rule::text),
    store::column("provider", &SessionBinding::provider, store::rule::text),
    store::column("model", &SessionBinding::model, store::rule::text),
    store::column("created_at", &SessionBinding::created_at, store::rule::text),
    store::column("updated_at", &SessionBinding::updated_at, store::rule::text));

SessionMapError database_error(const store::StoreError& error) {
  return SessionMapError::database(error.text());
}

}  // namespace

// The number of exceptions in flight is recorded at lock time. The destructor then poisons only
// when a new exception is unwinding, even if the guard was made during another one's unwinding.
RuntimeDb::Guard::Guard(RuntimeDb* db, std::unique_lock<std::mutex> lock)
    : db_(db), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

// A moved-from guard owns no lock, so only the guard that finally holds the lock can poison.
RuntimeDb::Guard::~Guard() {
  // A holder that leaves by an exception may have left the connection mid-statement.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) db_->poisoned_ = true;
}

store::StoreResult<store::Statement*> RuntimeDb::Guard::load_statement() {
  // A failed prepare leaves the cache empty, so the next call prepares again.
  if (!db_->load_) {
    auto prepared = store::Statement::prepare(
        db_->conn_, kBindingLayout.select("FROM codex_session_bindings WHERE "
                                          "tormalind_session_id = ?1"));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    db_->load_.emplace(std::move(*prepared));
  }
  return &*db_->load_;
}

std::expected<RuntimeDb::Guard, SessionMapError> RuntimeDb::lock() {
  // Blocks the thread until the mutex is free; when poisoned, the lock is released as this
  // function returns.
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(SessionMapError::lock_poisoned());
  return Guard(this, std::move(lock));
}

std::expected<RuntimeDb::Guard, SessionMapError> lock_runtime_db(const RuntimeDbHandle& db) {
  return db->lock();
}

std::expected<RuntimeDbHandle, SessionMapError> open_runtime_db(const std::filesystem::path& path) {
  // The bindings name every conversation's thread: this user's only, like the main database.
  store::make_database_file_private(path);
  auto conn = store::Connection::open(path);
  if (!conn) return std::unexpected(database_error(conn.error()));
  auto db = std::make_shared<RuntimeDb>(std::move(*conn));
  auto guard = lock_runtime_db(db);
  if (!guard) return std::unexpected(guard.error());
  store::Connection& held = guard->conn();
  // WAL and the schema check run under the guard, the same lock that later statements use.
  if (auto wal = store::enable_wal(held); !wal) {
    return std::unexpected(database_error(wal.error()));
  }
  // True only for a file without a schema, and only then is the relaxed sync used.
  auto fresh = store::has_no_schema(held);
  if (!fresh) return std::unexpected(database_error(fresh.error()));
  // A new file is made in one transaction that waits for no disk flush.
  auto applied = store::with_relaxed_sync(held, *fresh, [&] {
    // The whole schema goes in one transaction, so a failing statement leaves no half-made tables.
    return store::with_transaction(held, [&] { return held.execute_batch(kSchema); });
  });
  if (!applied) return std::unexpected(database_error(applied.error()));
  return db;
}

std::expected<std::optional<SessionBinding>, SessionMapError> load_session_binding(
    const RuntimeDbHandle& db, std::string_view session_id) {
  auto guard = lock_runtime_db(db);
  if (!guard) return std::unexpected(guard.error());
  auto stmt = guard->load_statement();
  if (!stmt) return std::unexpected(database_error(stmt.error()));
  store::Statement& load = **stmt;
  auto read = [&]() -> store::StoreResult<std::optional<SessionBinding>> {
    if (auto bound = load.bind({session_id}); !bound) return std::unexpected(bound.error());
    auto row = load.step();
    if (!row) return std::unexpected(row.error());
    // No row means the session was never bound; the primary key allows at most one row, so one
    // step suffices.
    if (!*row) return std::nullopt;
    return store::read_row(load.row(), kBindingLayout);
  };
  auto binding = read();
  // Back into the cache, ready for the next call, whatever this one gave.
  (void)load.reset();
  if (!binding) return std::unexpected(database_error(binding.error()));
  return std::move(*binding);
}

std::expected<void, SessionMapError> save_session_binding(
    const RuntimeDbHandle& db, std::string_view session_id, std::string_view thread_id,
    std::string_view workspace_root, std::string_view provider, std::string_view model) {
  // The timestamp is taken before locking, so the mutex is held only for the statement.
  const std::string now = db_time_text(utc_now());
  auto guard = lock_runtime_db(db);
  if (!guard) return std::unexpected(guard.error());
  // ?6 fills both timestamps on insert. The update list leaves created_at out, so a re-save keeps
  // the first time and moves only updated_at.
  auto saved = store::execute(
      guard->conn(),
      "INSERT INTO codex_session_bindings (tormalind_session_id, codex_thread_id, "
      "workspace_root, provider, model, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?6) ON CONFLICT(tormalind_session_id) DO UPDATE SET codex_thread_id = "
      "excluded.codex_thread_id, workspace_root = excluded.workspace_root, provider = "
      "excluded.provider, model = excluded.model, updated_at = excluded.updated_at",
      {session_id, thread_id, workspace_root, provider, model, now});
  if (!saved) return std::unexpected(database_error(saved.error()));
  return {};
}

std::expected<void, SessionMapError> delete_session_binding(const RuntimeDbHandle& db,
                                                            std::string_view session_id) {
  auto guard = lock_runtime_db(db);
  if (!guard) return std::unexpected(guard.error());
  auto deleted = store::execute(
      guard->conn(), "DELETE FROM codex_session_bindings WHERE tormalind_session_id = ?1",
      {session_id});
  if (!deleted) return std::unexpected(database_error(deleted.error()));
  return {};
}

std::expected<std::int64_t, SessionMapError> count_session_bindings(const RuntimeDbHandle& db) {
  auto guard = lock_runtime_db(db);
  if (!guard) return std::unexpected(guard.error());
  auto count = store::query_one(
      guard->conn(), "SELECT COUNT(*) FROM codex_session_bindings", {},
      [](const store::Row& row) -> store::StoreResult<std::int64_t> { return row.int64(0); });
  if (!count) return std::unexpected(database_error(count.error()));
  // An absent row is read as 0.
  return count->value_or(0);
}

}  // namespace vv::codex_runtime
