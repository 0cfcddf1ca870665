// Helpers for file journal tests: a private workspace folder on disk (with an "outside"
// folder beside it), file writing and reading, `sha256sum` as the independent peer for hashes,
// and the capture steps run straight on the test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_journal/journal_db.hpp"
#include "file_journal/turn_capture.hpp"
#include "platform/clock.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "util/time.hpp"

namespace vv::file_journal::testing {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;

// What `sha256sum` prints for the file: the independent peer for every hash.
inline std::string sha256sum_of(const fs::path& path) {
  std::string cmd = "sha256sum -- '" + path.string() + "'";
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
  char buf[65] = {};
  if (!pipe || std::fread(buf, 1, 64, pipe.get()) != 64) return "";
  return std::string(buf, 64);
}

// Names of the restore temporaries left in a folder.
inline std::vector<std::string> restore_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with(".velmora-restore-")) out.push_back(name);
  }
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() {
    root_ = fs::canonical(profile_.root);
    ws_ = root_ / "ws";
    outside_ = root_ / "outside";
    fs::create_directories(ws_);
    fs::create_directories(outside_);
  }

  std::string ws() const { return ws_.string(); }
  fs::path at(std::string_view rel) const { return ws_ / rel; }

  // A before snapshot under the given key; the error text, if any.
  std::optional<std::string> begin(std::string_view session, std::string_view key) {
    return open_turn_baseline(ws(), session, key, clock_).error;
  }
  std::optional<std::string> finish(std::string_view session, std::string_view key) {
    return store_after_snapshot(ws(), session, key, clock_);
  }

  std::unique_ptr<JournalDb> open() {
    auto db = open_journal_db(ws(), clock_);
    if (!db) {
      ADD_FAILURE() << db.error().text();
      return nullptr;
    }
    return std::move(*db);
  }

  // One value of a query on the journal, as text ("" for none or NULL).
  std::string query_text(std::string_view sql) {
    auto db = open();
    std::string out;
    auto stmt = store::Statement::prepare(db->connection, sql);
    if (stmt && stmt->step().value_or(false)) {
      auto row = stmt->row();
      if (row.type(0) != store::ColumnType::kNull) out = std::string(row.text_bytes(0));
    }
    return out;
  }

  test_support::TempProfile profile_;
  platform::ManualClock clock_{*parse_rfc3339("2026-03-01T10:00:00Z")};
  fs::path root_;
  fs::path ws_;
  fs::path outside_;
};

}  // namespace vv::file_journal::testing
