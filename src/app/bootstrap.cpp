#include "app/bootstrap.hpp"

#include <memory>

#include "store/main_connection.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace {

// Opens the main database and brings it to the current schema. The connection then waits
// behind its asynchronous lock for the commands and tasks that use it.
[[nodiscard]] std::expected<void, std::string> open_database(host::AppHandle& app) {
  auto conn = store::open_main_database(store::main_data_folder());
  if (!conn) return std::unexpected(conn.error().text());
  if (auto migrated = store::db_migrate_schema(*conn); !migrated) {
    return std::unexpected(migrated.error().text());
  }
  app.states().manage(std::make_shared<store::MainConnection>(std::move(*conn)));
  return {};
}

}  // namespace

std::expected<void, std::string> app_setup(host::AppHandle& app) {
  // Setup steps go here, in their fixed order, before the start is logged.
  if (auto db = open_database(app); !db) return db;
  log::info(kBootstrapTarget, "Velmora Vido started");
  return {};
}

}  // namespace vv::app
