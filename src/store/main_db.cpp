#include "store/main_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"
#include "store/new_database.hpp"

namespace vv::store {

std::filesystem::path main_data_folder() {
  return platform::roaming_data_dir().value_or(std::filesystem::path(".ondrelle"));
}

std::string MainDbOpenError::text() const {
  switch (stage) {
    case Stage::kFolder:
      return "Failed to create data folder " + path.string();
    case Stage::kOpen:
      return "Failed to open database at " + path.string();
    case Stage::kPragmas:
      break;
  }
  return cause ? cause->text() : std::string();
}

// A new file is created 0600 before SQLite opens it (SQLite gives the -wal and -shm files the
// database file's mode); files an earlier version left wider are narrowed.
void make_database_file_private(const std::filesystem::path& db) {
  (void)platform::UniqueFd(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    platform::narrow_private_file(db.string() + suffix);
  }
}

std::expected<Connection, MainDbOpenError> open_main_database(const std::filesystem::path& folder) {
  using Stage = MainDbOpenError::Stage;
  if (!platform::ensure_private_dir(folder)) {
    return std::unexpected(MainDbOpenError{Stage::kFolder, folder, std::nullopt});
  }
  std::filesystem::path path = folder / kMainDbFileName;
  // The database holds every conversation: it and its companion files are this user's only.
  make_database_file_private(path);
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(MainDbOpenError{Stage::kOpen, path, std::move(conn.error())});
  if (auto r = conn->set_busy_timeout(kMainDbBusyTimeout); !r) {
    return std::unexpected(MainDbOpenError{Stage::kOpen, path, std::move(r.error())});
  }
  if (auto r = enable_wal(*conn); !r) {
    return std::unexpected(MainDbOpenError{Stage::kPragmas, path, std::move(r.error())});
  }
  if (auto r = conn->execute_batch("PRAGMA foreign_keys=ON;"); !r) {
    return std::unexpected(MainDbOpenError{Stage::kPragmas, path, std::move(r.error())});
  }
  return std::move(*conn);
}

}  // namespace vv::store
