// The runtime's own database "codex-runtime.db" and the session bindings kept in it: for each
// chat session, the runtime thread that holds its conversation and the workspace, provider and
// model the thread was last used with.
//
// One connection, shared by every task through a `RuntimeDb` handle, behind a blocking mutex
// held for exactly one statement (never across a suspension point): each statement is a
// single-row operation on the primary key of a small local table. A holder that leaves by an
// exception poisons the lock; from then on every operation fails with `LockPoisoned` until the
// program restarts. The load statement is prepared once per connection and reused.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "codex_runtime/codex_runtime_error.hpp"
#include "store/sqlite.hpp"

namespace vv::codex_runtime {

struct SessionBinding {
  std::string tormalind_session_id;
  std::string codex_thread_id;
  std::string workspace_root;
  std::string provider;
  std::string model;
  std::string created_at;
  std::string updated_at;
  bool operator==(const SessionBinding&) const = default;
};

class RuntimeDb {
 public:
  explicit RuntimeDb(store::Connection conn) : conn_(std::move(conn)) {}

  // The connection, held for one statement.
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard();
    store::Connection& conn() { return db_->conn_; }
    // The load statement, prepared at its first use on this connection.
    [[nodiscard]] store::StoreResult<store::Statement*> load_statement();

   private:
    friend class RuntimeDb;
    Guard(RuntimeDb* db, std::unique_lock<std::mutex> lock);
    RuntimeDb* db_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  // Fails with `LockPoisoned` once a holder left by an exception.
  [[nodiscard]] std::expected<Guard, SessionMapError> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  store::Connection conn_;
  std::optional<store::Statement> load_;
};

using RuntimeDbHandle = std::shared_ptr<RuntimeDb>;

// Opens (creating) the database file and applies its schema under the lock. Errors are
// `Database` with SQLite's text.
[[nodiscard]] std::expected<RuntimeDbHandle, SessionMapError> open_runtime_db(
    const std::filesystem::path& path);

[[nodiscard]] std::expected<RuntimeDb::Guard, SessionMapError> lock_runtime_db(
    const RuntimeDbHandle& db);

// Nothing when the session was never bound.
[[nodiscard]] std::expected<std::optional<SessionBinding>, SessionMapError> load_session_binding(
    const RuntimeDbHandle& db, std::string_view session_id);

// Inserts the binding, or updates everything but `created_at` of the session's row. A thread
// id already bound to another session fails (unique index) and changes nothing.
[[nodiscard]] std::expected<void, SessionMapError> save_session_binding(
    const RuntimeDbHandle& db, std::string_view session_id, std::string_view thread_id,
    std::string_view workspace_root, std::string_view provider, std::string_view model);

// Removing a session that has no row is no error.
[[nodiscard]] std::expected<void, SessionMapError> delete_session_binding(
    const RuntimeDbHandle& db, std::string_view session_id);

// The number of bound sessions (the runtime diagnostic's `mappedSessions`).
[[nodiscard]] std::expected<std::int64_t, SessionMapError> count_session_bindings(
    const RuntimeDbHandle& db);

}  // namespace vv::codex_runtime
