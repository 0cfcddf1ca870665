#include "store/main_db.hpp"

#include "platform/folders.hpp"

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

std::expected<Connection, MainDbOpenError> open_main_database(const std::filesystem::path& folder) {
  using Stage = MainDbOpenError::Stage;
  if (!platform::ensure_private_dir(folder)) {
    return std::unexpected(MainDbOpenError{Stage::kFolder, folder, std::nullopt});
  }
  std::filesystem::path path = folder / kMainDbFileName;
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(MainDbOpenError{Stage::kOpen, path, std::move(conn.error())});
  if (auto r = conn->set_busy_timeout(kMainDbBusyTimeout); !r) {
    return std::unexpected(MainDbOpenError{Stage::kOpen, path, std::move(r.error())});
  }
  if (auto r = conn->execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) {
    return std::unexpected(MainDbOpenError{Stage::kPragmas, path, std::move(r.error())});
  }
  return std::move(*conn);
}

}  // namespace vv::store
