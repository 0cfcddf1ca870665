// A migrated main database in a fresh temporary folder for benchmarks; the folder is removed
// at the end. Setup failures abort: a benchmark has nothing to measure without it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/new_database_schema.hpp"
#include "platform/folders.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/query.hpp"

namespace vv::bench {

class BenchDb {
 public:
  explicit BenchDb(const char* name) {
    std::string tmpl = (platform::temp_dir() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    folder_ = tmpl;
    auto conn = store::open_main_database(folder_);
    if (!conn) std::abort();
    conn_.emplace(std::move(*conn));
    if (!store::db_migrate_schema(*conn_)) std::abort();
  }
  ~BenchDb() {
    conn_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  BenchDb(const BenchDb&) = delete;
  BenchDb& operator=(const BenchDb&) = delete;

  store::Connection& conn() { return *conn_; }
  // Closes the connection (for example before the file is copied).
  void close() { conn_.reset(); }
  const std::filesystem::path& folder() const { return folder_; }
  // Runs a batch of SQL that fills the database.
  void fill(const std::string& sql) {
    if (!conn_->execute_batch(sql)) std::abort();
  }

 private:
  std::filesystem::path folder_;
  std::optional<store::Connection> conn_;
};

// Fills the database with `messages` chat messages spread over 100 idle sessions (ids
// s000..s099), each message a sentence of about 170 bytes.
inline void fill_messages(BenchDb& db, int messages) {
  constexpr int kSessions = 100;
  db.fill(std::string(R"SQL(
      BEGIN;
      INSERT INTO sessions (id, title, status, created_at, updated_at, message_count)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )SQL") +
          std::to_string(kSessions) + R"SQL()
        SELECT printf('s%03d', i), 'chat', 'idle', '2024-01-01T00:00:00+00:00',
               '2024-01-01T00:00:00+00:00', 0 FROM n;
      INSERT INTO messages (id, session_id, role, content, created_at)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )SQL" +
          std::to_string(messages) + R"SQL()
        SELECT printf('m%08d', i), printf('s%03d', i / )SQL" +
          std::to_string(std::max(1, messages / kSessions)) + R"SQL(),
               CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
               printf('message %d: %s', i, 'Please look at the build log and tell me why the link step fails on the second run; the first run was fine and nothing changed in between except the cache.'),
               printf('2024-01-01T00:00:00.%06d+00:00', i) FROM n;
      COMMIT;
    )SQL");
}

// Fills the database with `sessions` idle chat sessions (ids x00000..), each updated a second
// after the one before, every hundredth one pinned.
inline void fill_sessions(BenchDb& db, int sessions) {
  db.fill(std::string(R"SQL(
      INSERT INTO sessions (id, title, status, created_at, updated_at, pinned_at, message_count)
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )SQL") +
          std::to_string(sessions) + R"SQL()
        SELECT printf('x%05d', i), 'chat', 'idle', '2024-01-01T00:00:00+00:00',
               strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-01-01', printf('+%d seconds', i)),
               CASE WHEN i % 100 = 0 THEN '2024-06-01T00:00:00+00:00' END, 0 FROM n;
    )SQL");
}

// The program's schema as one SQLite script: WAL, then the schema the start-up steps leave in a
// new database (dumped at build time; the full-text index's own tables come with its CREATE
// VIRTUAL TABLE, SQLite's own with the first AUTOINCREMENT table), in one transaction.
inline std::string schema_script() {
  return "PRAGMA journal_mode=WAL; BEGIN;" + std::string(app::kNewDatabaseSchema) + "COMMIT;";
}

}  // namespace vv::bench
