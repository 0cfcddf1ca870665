// A migrated main database in a fresh temporary folder for benchmarks; the folder is removed
// at the end. Setup failures abort: a benchmark has nothing to measure without it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"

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
  const std::filesystem::path& folder() const { return folder_; }
  // Runs a batch of SQL that fills the database.
  void fill(const std::string& sql) {
    if (!conn_->execute_batch(sql)) std::abort();
  }

 private:
  std::filesystem::path folder_;
  std::optional<store::Connection> conn_;
};

}  // namespace vv::bench
