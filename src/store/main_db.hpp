// Opening the main database file "tormalind.db".
//
// The start-up opens it once, hands the connection to db_migrate_schema and then keeps it
// behind the application's asynchronous lock. Tests use the same helper on temporary folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "store/sqlite.hpp"

namespace vv::store {

inline constexpr std::string_view kMainDbFileName = "tormalind.db";
inline constexpr std::chrono::milliseconds kMainDbBusyTimeout{5000};

// Creates the database file 0600 when missing (SQLite gives its -wal and -shm files the same
// mode) and narrows the file and its companions when an earlier version left them wider.
void make_database_file_private(const std::filesystem::path& db);

// The roaming application-data folder, or the relative folder ".ondrelle" when it cannot be
// determined. Does not create it.
std::filesystem::path main_data_folder();

struct [[nodiscard]] MainDbOpenError {
  enum class Stage { kFolder, kOpen, kPragmas };
  Stage stage;
  std::filesystem::path path;  // the folder (kFolder) or the database file
  std::optional<StoreError> cause;

  // "Failed to create data folder <path>", "Failed to open database at <path>", or the SQLite
  // error of the pragmas unchanged.
  std::string text() const;
};

// Creates the folder (private, 0700) when missing, opens "tormalind.db" in it with a busy
// timeout of 5000 ms and runs "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;".
[[nodiscard]] std::expected<Connection, MainDbOpenError> open_main_database(
    const std::filesystem::path& folder);

}  // namespace vv::store
