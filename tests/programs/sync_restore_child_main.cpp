// The program side of the restore kill test: restores the settings backup of the portal user
// "u-1" into the profile folder given (settings file, database file, session and vault key
// found there), and after the given number of row writes to the memory tables prints "x" and
// stops inside that write, to be killed there. Prints "done" if the restore ends first.
// Arguments: portal port, CA file, profile folder, row writes.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <string_view>

#include "account/account_state.hpp"
#include "account/service_urls.hpp"
#include "account/sync_restore.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "net/http_client.hpp"
#include "settings/settings_file.hpp"
#include "state/app_state.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"

namespace {

std::atomic<long> writes_left{0};

void on_row_write(void*, int, const char*, const char* table, sqlite3_int64) {
  const std::string_view name(table);
  if (name != "memories" && name != "memory_tombstones") return;
  if (--writes_left != 0) return;
  std::cout << "x" << std::endl;
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vv_sync_restore_child PORTAL_PORT CA PROFILE_DIR ROW_WRITES\n";
    return 2;
  }
  using namespace vv;
  const std::filesystem::path dir = argv[3];
  writes_left = std::stol(argv[4]);
  net::HttpClientOptions options;
  options.connect_to[std::string(account::kPortalHost) + ":443"] = uint16_t(std::stoi(argv[1]));
  options.ca_file = argv[2];
  static auto* runtime = new async::Runtime({.workers = 2, .blocking_threads = 2});
  auto account = std::make_shared<account::AccountState>(net::make_http_client(options), nullptr,
                                                         [dir] { return dir; });

  auto conn = store::open_main_database(dir);
  if (!conn) {
    std::cerr << conn.error().text() << "\n";
    return 3;
  }
  if (auto migrated = store::db_migrate_schema(*conn); !migrated) {
    std::cerr << migrated.error().text() << "\n";
    return 3;
  }
  sqlite3_update_hook(conn->handle(), on_row_write, nullptr);
  auto loaded = settings::load_settings_file(dir / settings::kSettingsFileName);
  if (!loaded) {
    std::cerr << loaded.error().text() << "\n";
    return 3;
  }
  loaded->settings_path = dir / settings::kSettingsFileName;

  auto app = std::make_shared<state::AppState>();
  app->db = std::make_shared<store::MainConnection>(std::move(*conn));
  app->settings = std::make_shared<state::SettingsState>(std::move(*loaded));
  app->approval_flags = std::make_shared<state::ApprovalFlags>(state::ApprovalFlagValues{});

  account::AccountSettingsSyncUserRequest request{"u-1"};
  auto restored =
      async::block_on(*runtime, account::account_settings_sync_restore(account, app, request));
  if (!restored) {
    std::cerr << restored.error().text() << "\n";
    return 4;
  }
  std::cout << "done" << std::endl;
  return 0;
}
