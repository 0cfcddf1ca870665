// Helpers for store tests: a private temporary folder with HOME and the XDG folders pointed
// into it, a migrated main database on disk, SQL fixtures, and a log recorder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/query.hpp"
#include "support/temp_profile.hpp"
#include "support/test_paths.hpp"
#include "util/log.hpp"

namespace vv::store::testing {

// A private profile for one test (see support/temp_profile.hpp) with a folder for the main
// database.
class TempHome {
 public:
  const std::filesystem::path& root() const { return profile_.root; }
  std::filesystem::path db_folder() const { return profile_.root / "db"; }

 private:
  test_support::TempProfile profile_;
};

inline Connection open_db(const std::filesystem::path& folder) {
  auto conn = open_main_database(folder);
  if (!conn) {
    ADD_FAILURE() << "open failed: " << conn.error().text();
    std::abort();
  }
  return std::move(*conn);
}

// A database file a running program shares: statements wait up to 10 s for its write lock
// instead of failing with "database is locked".
inline StoreResult<Connection> open_shared(const std::filesystem::path& file) {
  auto conn = Connection::open(file);
  if (conn) (void)conn->set_busy_timeout(std::chrono::seconds(10));
  return conn;
}

inline Connection migrated_db(const std::filesystem::path& folder) {
  Connection conn = open_db(folder);
  auto r = db_migrate_schema(conn);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return conn;
}

inline void exec(Connection& conn, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
}

inline std::optional<std::string> text_of(Connection& conn, std::string_view sql,
                                          const Params& params = {}) {
  auto r = query_one(conn, sql, params, [](const Row& row) -> StoreResult<std::string> {
    if (row.type(0) == ColumnType::kNull) return std::string("<NULL>");
    return std::string(row.text_bytes(0));
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : std::nullopt;
}

inline int64_t int_of(Connection& conn, std::string_view sql, const Params& params = {}) {
  auto r = query_one(conn, sql, params,
                     [](const Row& row) -> StoreResult<int64_t> { return row.int64(0); });
  EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().text());
  return r && *r ? **r : -1;
}

// Each row as its columns' text joined by '|' (NULL as <NULL>).
inline std::vector<std::string> rows_of(Connection& conn, std::string_view sql,
                                        const Params& params = {}) {
  auto r = query_all(conn, sql, params, [](const Row& row) -> StoreResult<std::string> {
    std::string line;
    for (int i = 0; i < row.column_count(); ++i) {
      if (i > 0) line += '|';
      line +=
          row.type(i) == ColumnType::kNull ? std::string("<NULL>") : std::string(row.text_bytes(i));
    }
    return line;
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : std::vector<std::string>{};
}

inline std::string read_fixture(std::string_view name) {
  std::filesystem::path path =
      std::filesystem::path(vv::test_support::test_data_dir()) / "store" / name;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "missing fixture " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records every log event while installed.
class LogRecorder : public log::Sink {
 public:
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
  };

  static std::shared_ptr<LogRecorder> install() {
    auto recorder = std::make_shared<LogRecorder>();
    log::set_sink(recorder);
    return recorder;
  }
  ~LogRecorder() override = default;

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({event.level, std::string(event.target), event.message, event.fields});
    }
    changed_.notify_all();
  }

  // Waits until `done(entries)` holds, for events logged by other threads; false after `limit`.
  template <class Done>
  bool wait_for(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(entries_); });
  }

  std::vector<Entry> at_least(log::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_)
      if (e.level >= level) out.push_back(e);
    return out;
  }
  std::vector<Entry> with_level(log::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_)
      if (e.level == level) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Removes the recorder at scope end.
struct LogScope {
  std::shared_ptr<LogRecorder> recorder = LogRecorder::install();
  ~LogScope() { log::set_sink(nullptr); }
};

// A migrated main database in a private home, for store tests.
class MigratedDb : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = std::make_unique<Connection>(migrated_db(home_.db_folder())); }
  Connection& conn() { return *conn_; }

  TempHome home_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace vv::store::testing
